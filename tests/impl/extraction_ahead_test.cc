// Extraction ahead of the install stage on its own: outcomes handed over per component, and
// nothing left behind that the install stage did not take.
#include "impl/extraction_ahead.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "pipeline_fixture.h"
#include "platform/current_machine.h"

namespace pipeline_test {
namespace {

constexpr char kEngine[] = "C:\\res\\7za-ahead.dll";

class ExtractionAheadTest : public PipelineTest {
 protected:
  // Puts the content archive `file` on the machine as C:\archives\<file>.
  std::string Archive(const std::string& file) {
    std::ifstream in(ContentDir() + "/" + file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    platform::Current().CreateDirectories("C:\\archives");
    const std::string path = "C:\\archives\\" + file;
    EXPECT_EQ(platform::Current().WriteFile(path, bytes), 0u);
    return path;
  }
  static bool Exists(const std::string& path) {
    return platform::Current().GetAttributes(path) != platform::kInvalidFileAttributes;
  }
};

TEST_F(ExtractionAheadTest, EachOutcomeIsHandedOverForItsComponentAndDirectory) {
  ExtractionAhead ahead(kEngine, 2);
  ahead.Add("Good", Archive("Pelorin.7z"), "C:\\out\\Good");
  ahead.Add("Bad", Archive("Corrupt.7z"), "C:\\out\\Bad");
  ahead.Add("Moved", Archive("Pelorin.7z"), "C:\\out\\Moved");

  std::optional<ExtractionOutcome> good = ahead.Take("Good", "C:\\out\\Good");
  ASSERT_TRUE(good.has_value());
  EXPECT_TRUE(good->ok);
  EXPECT_TRUE(good->failures.empty());
  EXPECT_TRUE(Exists("C:\\out\\Good\\Setup.exe"));
  EXPECT_TRUE(Exists("C:\\out\\Good\\resources\\icon\\apk.ico"));

  // Three attempts, each recorded, and nothing of them on the disk.
  std::optional<ExtractionOutcome> bad = ahead.Take("Bad", "C:\\out\\Bad");
  ASSERT_TRUE(bad.has_value());
  EXPECT_FALSE(bad->ok);
  ASSERT_EQ(bad->failures.size(), 3u);
  EXPECT_NE(bad->failures.back().code, 0);
  EXPECT_FALSE(Exists("C:\\out\\Bad"));

  // Extracted where the install stage does not look: removed, and the caller extracts itself.
  EXPECT_FALSE(ahead.Take("Moved", "C:\\elsewhere\\Moved").has_value());
  EXPECT_FALSE(Exists("C:\\out\\Moved"));
  // Nothing queued, or already taken.
  EXPECT_FALSE(ahead.Take("Unknown", "C:\\out\\Unknown").has_value());
  EXPECT_FALSE(ahead.Take("Good", "C:\\out\\Good").has_value());
  // The worker's engine is a copy of its own.
  EXPECT_TRUE(Exists(kEngine));
}

TEST_F(ExtractionAheadTest, DiscardRemovesWhatWasNotTakenAndEndsTheWork) {
  {
    ExtractionAhead ahead(kEngine, 2);
    ahead.Add("Taken", Archive("Pelorin.7z"), "C:\\out\\Taken");
    ahead.Add("Left", Archive("Pelorin.7z"), "C:\\out\\Left");
    ASSERT_TRUE(ahead.Take("Taken", "C:\\out\\Taken").has_value());
    ahead.Discard();
    EXPECT_TRUE(Exists("C:\\out\\Taken\\Setup.exe"));
    EXPECT_FALSE(Exists("C:\\out\\Left"));
    EXPECT_FALSE(ahead.Take("Left", "C:\\out\\Left").has_value());
    ahead.Add("Late", Archive("Pelorin.7z"), "C:\\out\\Late");
    EXPECT_FALSE(ahead.Take("Late", "C:\\out\\Late").has_value());
    EXPECT_FALSE(Exists("C:\\out\\Late"));
  }
  // The destructor discards too.
  {
    ExtractionAhead ahead(kEngine, 2);
    ahead.Add("Dropped", Archive("Pelorin.7z"), "C:\\out\\Dropped");
  }
  EXPECT_FALSE(Exists("C:\\out\\Dropped"));
}

TEST_F(ExtractionAheadTest, WithoutAnEngineEverythingIsLeftToTheInstallStage) {
  ASSERT_EQ(platform::Current().WriteFile("C:\\not-a-folder", "x"), 0u);
  ExtractionAhead ahead("C:\\not-a-folder\\7za-ahead.dll", 1);
  platform::Current().CreateDirectories("C:\\out\\Kept");
  ASSERT_EQ(platform::Current().WriteFile("C:\\out\\Kept\\earlier.txt", "x"), 0u);
  ahead.Add("Kept", Archive("Pelorin.7z"), "C:\\out\\Kept");
  EXPECT_FALSE(ahead.Take("Kept", "C:\\out\\Kept").has_value());
  EXPECT_TRUE(Exists("C:\\out\\Kept\\earlier.txt"));
}

}  // namespace
}  // namespace pipeline_test
