// The downloader's pure pieces: the index file format, slice planning, header parsing, target
// path rules, digests and result names.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "download/digest.h"
#include "download/file_info.h"
#include "download/index_file.h"
#include "download/options.h"
#include "download/result.h"
#include "download/slice_manager.h"
#include "download/target_file.h"
#include "download/target_path.h"
#include "download/verbose.h"
#include "support/test_machine.h"

namespace download {
namespace {

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(PELORIN_SOURCE_DIR) + "/tests/download/testdata/" + name,
                   std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

void Replace(std::string* text, const std::string& from, const std::string& to) {
  size_t at = text->find(from);
  ASSERT_NE(at, std::string::npos) << from;
  text->replace(at, from.size(), to);
}

// --- index file -------------------------------------------------------------------------------

TEST(IndexFileTest, GoldenBytesDecodeAndEncodeBack) {
  const std::string golden = Fixture("three_slices.dlindex");
  ASSERT_FALSE(golden.empty());
  IndexRecord record;
  std::string error;
  ASSERT_EQ(DecodeIndex(golden, &record, &error), Result::SUCCESSED) << error;
  // Decoding and then encoding must give back the fixture byte for byte, so the encoder's output
  // is fully determined by the record. The corruption strings below show the golden's keys in
  // alphabetical order (begin, capacity, end, index in each slice, with url last).
  EXPECT_EQ(record.content_md5, "9e107d9d372bb6826bd81d3542a419d6");
  EXPECT_EQ(record.file_size, 26214400);
  EXPECT_EQ(record.url, "https://127.0.0.1:8443/files/Pelorin.7z");
  EXPECT_EQ(record.target_tmp_file_path, "C:\\Users\\user\\AppData\\Local\\Temp\\Pelorin.7z.temp");
  EXPECT_EQ(record.update_time, 1700000000);
  ASSERT_EQ(record.slices.size(), 3u);
  // Slice indexes start at 1, so slices[1] is the second slice, covering 10 MiB to 20 MiB - 1
  // (10485760..20971519). Its capacity of 4096 is far below that slice's 10485760-byte length.
  EXPECT_EQ(record.slices[1].index, 2);
  EXPECT_EQ(record.slices[1].begin, 10485760);
  EXPECT_EQ(record.slices[1].end, 20971519);
  EXPECT_EQ(record.slices[1].capacity, 4096);
  EXPECT_EQ(EncodeIndex(record), golden);
}

TEST(IndexFileTest, EncodesFromFieldsToGoldenBytes) {
  IndexRecord record;
  record.file_size = -1;
  record.redirect_url = "https://127.0.0.1:8443/files/stream.bin";
  // With file_size -1 this matches the shape PlanSlices gives for an unknown size: one slice
  // starting at 0 whose end is -1. content_md5 stays unset while redirect_url is filled.
  record.slices = {IndexSlice{0, 0, -1, 5000}};
  record.target_tmp_file_path = "C:\\下载\\stream.bin.temp";  // UTF-8 stays as it is
  record.update_time = 1700000123;
  record.url = "https://127.0.0.1:8443/files/stream.bin";
  EXPECT_EQ(EncodeIndex(record), Fixture("open_ended.dlindex"));
}

TEST(IndexFileTest, EveryTruncationIsRefused) {
  const std::string golden = Fixture("three_slices.dlindex");
  // Every proper prefix, including the empty string, must be refused; the loop stops one short of
  // the full length.
  for (size_t length = 0; length < golden.size(); ++length) {
    IndexRecord record;
    std::string error;
    EXPECT_EQ(DecodeIndex(golden.substr(0, length), &record, &error), Result::INVALID_INDEX_FORMAT)
        << "length " << length;
  }
}

TEST(IndexFileTest, CorruptedCopiesAreRefused) {
  struct Case {
    const char* what;
    std::string from;
    std::string to;
    // An empty error after a magic fault is required too, because the check below compares error
    // emptiness with this flag in both directions.
    bool names_error;  // a magic fault carries no parser message
  };
  // Worked cases: capacity 10485761 is one byte more than the first slice's 10485760-byte length.
  // "gap" moves the second slice's begin to 10485761, so byte 10485760 belongs to no slice.
  // "overlap" starts the third slice on the second's last byte. "short of size" makes file_size
  // 26214401 while the last slice still ends at 26214399. 18446744073709551615 does not fit an
  // int64.
  const std::vector<Case> cases = {
      {"magic byte", "SLICE:", "SLICe:", false},
      {"magic version", "(2.0)", "(2.1)", false},
      {"trailing bytes", "Pelorin.7z\"}", "Pelorin.7z\"}x", true},
      {"second object", "Pelorin.7z\"}", "Pelorin.7z\"}{}", true},
      {"size as text", "\"file_size\":26214400", "\"file_size\":\"26214400\"", true},
      {"size as real", "\"file_size\":26214400", "\"file_size\":26214400.5", true},
      {"missing url", ",\"url\":\"https://127.0.0.1:8443/files/Pelorin.7z\"", "", true},
      {"slices not array", "\"slices\":[", "\"slices\":{\"a\":[", true},
      {"capacity past range", "\"capacity\":4096", "\"capacity\":10485761", true},
      {"negative capacity", "\"capacity\":4096", "\"capacity\":-1", true},
      {"gap", "{\"begin\":10485760,", "{\"begin\":10485761,", true},
      {"overlap", "{\"begin\":20971520,", "{\"begin\":20971519,", true},
      {"short of size", "\"file_size\":26214400", "\"file_size\":26214401", true},
      {"end at the largest offset", "\"end\":26214399", "\"end\":9223372036854775807", true},
      {"slice not object", "{\"begin\":0,\"capacity\":10485760,\"end\":10485759,\"index\":1}", "7",
       true},
      {"path as number",
       "\"target_tmp_file_path\":\"C:", "\"target_tmp_file_path\":1,\"x\":\"C:", true},
      {"huge integer", "\"update_time\":1700000000", "\"update_time\":18446744073709551615", true},
  };
  const std::string golden = Fixture("three_slices.dlindex");
  for (const Case& c : cases) {
    std::string bytes = golden;
    // Replace changes only the first match; if `from` is missing, its fatal assertion fails the
    // test but leaves only the helper, so this loop goes on with the unchanged copy.
    Replace(&bytes, c.from, c.to);
    IndexRecord record;
    std::string error;
    EXPECT_EQ(DecodeIndex(bytes, &record, &error), Result::INVALID_INDEX_FORMAT) << c.what;
    EXPECT_EQ(!error.empty(), c.names_error) << c.what << ": " << error;
  }
  // The JSON part alone, and the object of another program.
  IndexRecord record;
  std::string error;
  // A bare JSON object without the index magic is refused, and so is the magic followed by a JSON
  // array instead of an object.
  EXPECT_EQ(DecodeIndex("{}", &record, &error), Result::INVALID_INDEX_FORMAT);
  EXPECT_EQ(DecodeIndex(std::string(kIndexMagic) + "[]", &record, &error),
            Result::INVALID_INDEX_FORMAT);
  EXPECT_FALSE(error.empty());
}

// --- slice planning ---------------------------------------------------------------------------

struct PlanCase {
  const char* what;
  int64_t size;
  bool ranges;
  // From the table below: 0 picks the default sizes, 1 gives slices of `value` bytes, 2 gives
  // `value` slices, and any other policy gives an empty plan.
  int32_t policy;
  int64_t value;
  std::vector<std::pair<int64_t, int64_t>> expected;  // (begin, end) per slice
};

TEST(SlicePlanTest, Table) {
  constexpr int64_t kMiB = 1024 * 1024;
  // Default slices are 10 MiB, but a file of up to 15 MiB stays whole. At 15 MiB + 1 the second
  // slice runs from 10 MiB to 15 MiB inclusive, i.e. 5 MiB + 1 bytes. With a fixed count of 3 over
  // 10 bytes, each slice gets 10 / 3 = 3 bytes and the last takes 6..9. An unknown size or refused
  // ranges give the single open slice {0, -1}.
  const std::vector<PlanCase> cases = {
      {"12 MiB is one slice", 12 * kMiB, true, 0, 0, {{0, 12 * kMiB - 1}}},
      {"15 MiB is still one", 15 * kMiB, true, 0, 0, {{0, 15 * kMiB - 1}}},
      {"a byte more is two",
       15 * kMiB + 1,
       true,
       0,
       0,
       {{0, 10 * kMiB - 1}, {10 * kMiB, 15 * kMiB}}},
      {"25 MiB",
       25 * kMiB,
       true,
       0,
       0,
       {{0, 10 * kMiB - 1}, {10 * kMiB, 20 * kMiB - 1}, {20 * kMiB, 25 * kMiB - 1}}},
      {"unknown size", -1, true, 0, 0, {{0, -1}}},
      {"ranges refused", 100 * kMiB, false, 0, 0, {{0, -1}}},
      {"fixed size", 10, true, 1, 4, {{0, 3}, {4, 7}, {8, 9}}},
      {"fixed count, last takes the rest", 10, true, 2, 3, {{0, 2}, {3, 5}, {6, 9}}},
      {"fixed count of one", 10, true, 2, 1, {{0, 9}}},
      {"fixed count 0", 10, true, 2, 0, {}},
      {"more slices than bytes", 10, true, 2, 20, {}},
      {"fixed size 0", 10, true, 1, 0, {}},
      {"unknown policy", 10, true, 7, 1, {}},
  };
  for (const PlanCase& c : cases) {
    std::vector<IndexSlice> plan = SliceManager::PlanSlices(c.size, c.ranges, c.policy, c.value);
    ASSERT_EQ(plan.size(), c.expected.size()) << c.what;
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].begin, c.expected[i].first) << c.what << " slice " << i;
      EXPECT_EQ(plan[i].end, c.expected[i].second) << c.what << " slice " << i;
      EXPECT_EQ(plan[i].capacity, 0);
      // An open-ended slice (end -1) has index 0; planned slices are otherwise numbered from 1.
      EXPECT_EQ(plan[i].index, c.expected[i].second == -1 ? 0 : static_cast<int32_t>(i + 1));
    }
  }
  // 100 MiB at the default 10 MiB gives exactly 10 slices.
  EXPECT_EQ(SliceManager::PlanSlices(100 * kMiB, true, 0, 0).size(), 10u);
}

TEST(SlicePlanTest, HugeFilesGetLargerSlicesNotMoreOfThem) {
  constexpr int64_t kMiB = 1024 * 1024;
  struct Case {
    int64_t size;
    int32_t policy;
    int64_t value;
    size_t count;
  };
  // The count is capped at 1024. 10 GiB / 10 MiB is exactly 1024, but 16 TiB at 10 MiB would be
  // 1677721 slices, so slices grow instead. Requests for one-byte slices or a million slices are
  // capped the same way.
  const std::vector<Case> cases = {
      {10240 * kMiB, 0, 0, 1024},           // 10 GiB: still 10 MiB slices
      {int64_t{16} << 40, 0, 0, 1024},      // 16 TiB
      {int64_t{1} << 62, 0, 0, 1024},       // what a lying server may claim
      {int64_t{1} << 40, 1, 1, 1024},       // one-byte slices asked for
      {int64_t{1} << 40, 2, 1000000, 1024}  // a million slices asked for
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size);
    std::vector<IndexSlice> plan = SliceManager::PlanSlices(c.size, true, c.policy, c.value);
    ASSERT_EQ(plan.size(), c.count);
    // Contiguous, numbered from 1, covering the file exactly.
    int64_t next = 0;
    for (size_t i = 0; i < plan.size(); ++i) {
      EXPECT_EQ(plan[i].index, static_cast<int32_t>(i + 1));
      ASSERT_EQ(plan[i].begin, next);
      ASSERT_GE(plan[i].end, plan[i].begin);
      next = plan[i].end + 1;
    }
    // next == size proves the last end is size - 1, with no byte lost or added by the rounding of
    // the larger slice sizes.
    EXPECT_EQ(next, c.size);
  }
}

TEST(SlicePlanTest, NewSlicesPreallocateTheTemporaryFileAndPrintTheTable) {
  pelorin_test::TestMachine machine;
  auto options = std::make_shared<Options>();
  options->url = "https://127.0.0.1/files/x.bin";
  options->target_file_path = "C:\\Downloads\\deep\\x.bin";
  std::vector<std::string> lines;
  options->verbose_callback = [&](const std::string& line) { lines.push_back(line); };
  SliceManager manager(options, "", nullptr);
  manager.SetFileInfo(25 * 1024 * 1024, "");
  // MakeNewSlices(true) is expected to size the target's ".temp" file to the whole file length, as
  // checked after the table.
  ASSERT_EQ(manager.MakeNewSlices(true), Result::SUCCESSED);
  ASSERT_EQ(manager.slices().size(), 3u);
  ASSERT_EQ(lines.size(), 1u);
  // All rows arrive in one verbose call, each ending in "\r\n". The length in parentheses is end -
  // begin + 1, e.g. 26214399 - 20971520 + 1 = 5242880. Disk and Buffer are 0 for new slices; an
  // open-ended slice prints "*" as its length.
  EXPECT_EQ(lines[0],
            "<1> [0~10485759] (10485760), Disk: 0, Buffer: 0\r\n"
            "<2> [10485760~20971519] (10485760), Disk: 0, Buffer: 0\r\n"
            "<3> [20971520~26214399] (5242880), Disk: 0, Buffer: 0\r\n");
  EXPECT_EQ(std::filesystem::file_size(machine.HostPath("C:\\Downloads\\deep\\x.bin.temp")),
            25u * 1024 * 1024);

  SliceManager open(options, "", nullptr);
  lines.clear();
  open.SetFileInfo(-1, "");
  ASSERT_EQ(open.MakeNewSlices(true), Result::SUCCESSED);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "<0> [0~-1] (*), Disk: 0, Buffer: 0\r\n");
}

// --- headers ----------------------------------------------------------------------------------

TEST(FileInfoTest, HeaderLines) {
  FileInfo info;
  // Lines are fed one at a time with their CRLF. The Content-MD5 value is kept exactly as sent
  // (upper case), and unknown headers such as X-Other change nothing.
  for (const char* line : {"HTTP/1.1 200 OK\r\n", "Content-Length: 12345\r\n",
                           "Content-MD5: 9E107D9D372BB6826BD81D3542A419D6\r\n",
                           "Accept-Ranges: bytes\r\n", "X-Other: 1\r\n", "\r\n"}) {
    ParseHeaderLine(line, &info);
  }
  EXPECT_EQ(info.file_size, 12345);
  EXPECT_EQ(info.content_md5, "9E107D9D372BB6826BD81D3542A419D6");
  EXPECT_TRUE(info.accept_ranges);

  FileInfo none;
  // Header names match regardless of case, and "None" turns ranges off. A line without a space
  // after the colon, or a length with trailing non-digits, leaves file_size at -1.
  ParseHeaderLine("ACCEPT-RANGES: None\r\n", &none);
  EXPECT_FALSE(none.accept_ranges);
  ParseHeaderLine("content-length:77\r\n", &none);  // no space after the colon: not split
  EXPECT_EQ(none.file_size, -1);
  ParseHeaderLine("Content-Length: 12x\r\n", &none);
  EXPECT_EQ(none.file_size, -1);
}

TEST(FileInfoTest, OnlyTheLastResponseOfARedirectCounts) {
  FileInfo info;
  for (const char* line :
       {"HTTP/1.1 302 Found\r\n", "Content-Length: 0\r\n", "Accept-Ranges: none\r\n",
        "Location: /b\r\n", "\r\n", "HTTP/1.1 200 OK\r\n", "Content-MD5: abc\r\n", "\r\n"}) {
    // Each status line starts a new response, so the 302's Content-Length 0 and Accept-Ranges none
    // are dropped. accept_ranges ends true even though the 200 response sent no Accept-Ranges
    // header.
    ParseHeaderLine(line, &info);
  }
  // The redirect's empty body says nothing about the file: its size stays unknown.
  EXPECT_EQ(info.file_size, -1);
  EXPECT_TRUE(info.accept_ranges);
  EXPECT_EQ(info.content_md5, "abc");
}

TEST(FileInfoTest, ContentRange) {
  int64_t first = 0;
  int64_t last = 0;
  // A leading space and a capitalised "Bytes" unit are accepted, as is "*" for an unknown total.
  // Refused forms are: a missing range, first after last, another unit, no total, non-digits, and
  // a negative first.
  EXPECT_TRUE(ParseContentRange(" bytes 10-19/100", &first, &last));
  EXPECT_EQ(first, 10);
  EXPECT_EQ(last, 19);
  EXPECT_TRUE(ParseContentRange("Bytes 0-0/*", &first, &last));
  EXPECT_EQ(last, 0);
  for (const char* bad : {"", "bytes */100", "bytes 5-4/100", "items 0-1/2", "bytes 1-2",
                          "bytes a-2/3", "bytes -1-2/3"}) {
    EXPECT_FALSE(ParseContentRange(bad, &first, &last)) << bad;
  }
}

// --- target paths -----------------------------------------------------------------------------

TEST(TargetPathTest, Rules) {
  pelorin_test::TestMachine machine;
  struct Case {
    const char* path;
    const char* expected;  // null: refused
  };
  // Relative paths resolve against the working directory "C:\work". Forward slashes become
  // backslashes and "." and ".." are folded. A trailing separator, a bare drive, a path that folds
  // to the drive root, and any of ? * : < > | " inside a name are refused.
  const std::vector<Case> cases = {
      {"C:\\Downloads\\Pelorin.7z", "C:\\Downloads\\Pelorin.7z"},
      {"C:/Downloads/Pelorin.7z", "C:\\Downloads\\Pelorin.7z"},
      {"C:\\Downloads\\.\\sub\\..\\Pelorin.7z", "C:\\Downloads\\Pelorin.7z"},
      {"Pelorin.7z", "C:\\work\\Pelorin.7z"},
      {"C:\\Downloads\\", nullptr},
      {"C:\\Downloads/", nullptr},
      {"", nullptr},
      {"C:\\Downloads\\what?.7z", nullptr},
      {"C:\\Downloads\\a*b", nullptr},
      {"C:\\Downloads\\a:b", nullptr},
      {"C:\\Downloads\\a<b", nullptr},
      {"C:\\Downloads\\a>b", nullptr},
      {"C:\\Downloads\\a|b", nullptr},
      {"C:\\Downloads\\a\"b", nullptr},
      {"C:", nullptr},
      {"C:\\Downloads\\..", nullptr},
  };
  for (const Case& c : cases) {
    std::string absolute = "unchanged";
    bool accepted = NormalizeTargetPath(c.path, "C:\\work", &absolute);
    EXPECT_EQ(accepted, c.expected != nullptr) << c.path;
    // A refused path must leave the output string untouched.
    EXPECT_EQ(absolute, c.expected != nullptr ? c.expected : "unchanged") << c.path;
  }
}

// --- digests ----------------------------------------------------------------------------------

TEST(DigestTest, KnownVectors) {
  const std::string fox = "The quick brown fox jumps over the lazy dog";
  struct Case {
    int32_t type;
    const char* empty;
    const char* fox;
  };
  // Standard digest vectors for the empty input and the fox sentence; CRC32 prints as eight
  // lower-case hex digits.
  const std::vector<Case> cases = {
      {kHashTypeMd5, "d41d8cd98f00b204e9800998ecf8427e", "9e107d9d372bb6826bd81d3542a419d6"},
      {kHashTypeCrc32, "00000000", "414fa339"},
      {kHashTypeSha1, "da39a3ee5e6b4b0d3255bfef95601890afd80709",
       "2fd4e1c67a2d28fced849ee1bb76e7391b93eb12"},
      {kHashTypeSha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "d7a8fbb307d7809469ca9abcb0082e4f8d5651e46d3cdb762d02d0bf37c9e592"},
  };
  for (const Case& c : cases) {
    auto empty = Digest::Create(c.type);
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(empty->FinalHex(), c.empty);
    auto whole = Digest::Create(c.type);
    // Two Update calls (10 bytes, then the rest) must give the same digest as the whole sentence
    // at once.
    whole->Update(fox.data(), 10);  // in pieces, as a file is read
    whole->Update(fox.data() + 10, fox.size() - 10);
    EXPECT_EQ(whole->FinalHex(), c.fox);
  }
  // Type values 4 and -1 are not hash types, so Create returns null.
  EXPECT_EQ(Digest::Create(4), nullptr);
  EXPECT_EQ(Digest::Create(-1), nullptr);
}

TEST(DigestTest, FileDigestStopsWhenAsked) {
  pelorin_test::TestMachine machine;
  ASSERT_EQ(
      machine.machine().WriteFile("C:\\fox.txt", "The quick brown fox jumps over the lazy dog"),
      0u);
  TargetFile file("C:\\fox.txt");
  ASSERT_EQ(file.Open(), 0u);
  std::string hex = "unchanged";
  // A null stop callback means the digest runs to the end.
  EXPECT_TRUE(file.ComputeDigest(kHashTypeCrc32, nullptr, &hex));
  EXPECT_EQ(hex, "414fa339");
  hex = "unchanged";
  // A stop callback that returns true makes ComputeDigest fail. hex is not reset before the next
  // call, so the check after it shows that neither the stopped call nor the unknown type 9 wrote
  // hex.
  EXPECT_FALSE(file.ComputeDigest(
      kHashTypeSha1, [] { return true; }, &hex));
  EXPECT_FALSE(file.ComputeDigest(9, nullptr, &hex));
  EXPECT_EQ(hex, "unchanged");
}

// --- names and messages -----------------------------------------------------------------------

TEST(ResultTest, Names) {
  EXPECT_STREQ(ResultName(Result::SUCCESSED), "SUCCESSED");
  EXPECT_STREQ(ResultName(Result::CANCELED), "CANCELED");
  EXPECT_STREQ(ResultName(Result::INVALID_FETCH_FILE_INFO_RETRY_TIMES),
               "INVALID_FETCH_FILE_INFO_RETRY_TIMES");
  EXPECT_STREQ(ResultName(Result::FETCH_FILE_INFO_FAILED), "FETCH_FILE_INFO_FAILED");
  EXPECT_STREQ(ResultName(Result::NOT_CLEARLY_RESULT), "NOT_CLEARLY_RESULT");
  // Values outside the enum, above or below it, map to "UNKNOWN_ERROR".
  EXPECT_STREQ(ResultName(static_cast<Result>(34)), "UNKNOWN_ERROR");
  EXPECT_STREQ(ResultName(static_cast<Result>(-1)), "UNKNOWN_ERROR");
}

TEST(VerboseTest, LongMessagesArriveWhole) {
  Options options;
  std::string got;
  options.verbose_callback = [&](const std::string& line) { got = line; };
  const std::string long_url(3000, 'u');
  // A 3000-character argument must reach the callback uncut, with the format's own trailing
  // newline kept.
  Verbose(options, "URL: %s.\n", long_url.c_str());
  EXPECT_EQ(got, "URL: " + long_url + ".\n");
  Verbose(options, "Thread number: %d.\n", 8);
  EXPECT_EQ(got, "Thread number: 8.\n");
}

}  // namespace
}  // namespace download
