/*
 * Checks that resources linked into the test program are found by type name, in any letter case,
 * and numeric id, and that each matches its testdata file byte for byte. An id or type that was
 * never linked gives nullopt.
 */
#include "platform/resources.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace platform {
namespace {

// Reads the file whole in binary mode so its bytes compare exactly with the resource. A file that
// cannot be opened yields an empty string, which then fails the comparison.
std::string SourceFile(const std::string& name) {
  std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/tests/platform/testdata/" + name,
                   std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ResourcesTest, FindsLinkedResourcesByTypeAndId) {
  const std::optional<std::string_view> first = FindResource("TESTRES", 7);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, SourceFile("test_resource.bin"));
  const std::optional<std::string_view> second = FindResource("testres", 8);  // any case
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, SourceFile("second_resource.bin"));
  EXPECT_EQ(FindResource("TESTRES", 9), std::nullopt);
  EXPECT_EQ(FindResource("ZIPRES", 7), std::nullopt);
}

}  // namespace
}  // namespace platform
