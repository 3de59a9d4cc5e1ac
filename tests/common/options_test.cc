#include "common/options.h"

#include <gtest/gtest.h>

namespace {

OptionParser Parse(std::vector<std::string> arguments) {
  OptionParser parser;
  parser.Add("mode", OptionParser::Type::kInt32);
  parser.Add("force-channel", OptionParser::Type::kUint64);
  parser.Add("app-id", OptionParser::Type::kText);
  arguments.insert(arguments.begin(), "PelorinInstaller.exe");
  parser.Parse(arguments);
  return parser;
}

TEST(OptionParserTest, ValuesAndConversions) {
  struct Case {
    std::vector<std::string> arguments;
    std::optional<int32_t> mode;
    std::optional<uint64_t> channel;
    std::optional<std::string> app_id;
  } cases[] = {
      {{"--mode=2", "--force-channel", "2300200001", "--app-id", "com.x"}, 2, 2300200001u, "com.x"},
      {{"--mode", "-1"}, -1, {}, {}},
      {{"--mode=2x"}, {}, {}, {}},  // does not convert
      {{"--mode= 2"}, {}, {}, {}},
      {{"--mode=2147483648"}, {}, {}, {}},   // out of range
      {{"--force-channel=-5"}, {}, {}, {}},  // unsigned
      {{"--force-channel=18446744073709551615"}, {}, 18446744073709551615u, {}},
      {{"--mode"}, {}, {}, {}},                   // value missing at the end
      {{"--app-id="}, {}, {}, ""},                // an empty text is a value
      {{"--unknown", "--mode", "1"}, 1, {}, {}},  // undeclared does not swallow
      {{"-mode", "1", "mode=1", "/mode"}, {}, {}, {}},
      {{"--mode=1", "--mode=3"}, 3, {}, {}},            // last wins
      {{"--mode=1", "--mode=bad"}, 1, {}, {}},          // a bad repeat keeps the good value
      {{"--app-id", "--mode", "4"}, {}, {}, "--mode"},  // a value may look like an option
  };
  for (const Case& c : cases) {
    OptionParser parser = Parse(c.arguments);
    std::string what = ::testing::PrintToString(c.arguments);
    EXPECT_EQ(parser.Int32("mode"), c.mode) << what;
    EXPECT_EQ(parser.Uint64("force-channel"), c.channel) << what;
    EXPECT_EQ(parser.Text("app-id"), c.app_id) << what;
    EXPECT_EQ(parser.Has("mode"), c.mode.has_value()) << what;
  }
}

}  // namespace
