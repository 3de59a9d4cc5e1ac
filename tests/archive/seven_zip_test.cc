/*
 * Tests the SevenZip layer end to end. The engine library is taken from the executable's "CUSTOM"
 * 103 resource, written into a test machine's C:\res and loaded through Load. Archives are then
 * created and extracted through Windows paths, and the results are checked on the host side
 * through the machine's path mapping. The 7z command-line program runs through the shell to check
 * archives the layer writes and to build archives the layer itself would never write, such as
 * members with parent, absolute or drive paths and symbolic links. Tree snapshots a host
 * directory, so a whole result, including "nothing was written", compares in one expectation.
 */
#include "archive/seven_zip.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <random>
#include <sstream>

#include "archive/engine_abi.h"
#include "platform/current_machine.h"
#include "platform/machine_wrapper.h"
#include "platform/resources.h"
#include "support/test_machine.h"

namespace archive {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives an empty string, since streaming the rdbuf of a failed stream
// inserts nothing.
std::string ReadHostFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream data;
  data << in.rdbuf();
  return data.str();
}

// Missing parent directories are created first, so callers can write "src/sub/deeper/x" into an
// empty work directory. An existing file is truncated and rewritten in binary mode.
void WriteHostFile(const fs::path& path, std::string_view data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary)
      .write(data.data(), static_cast<std::streamsize>(data.size()));
}

// Contents up to 64 bytes are shown as they are. Larger ones become their size and std::hash in
// hex, so a mismatch on a 5 MiB file prints one short line. Two large files then compare equal
// here when their sizes and hashes agree.
std::string Summary(const std::string& data) {
  if (data.size() <= 64) return data;
  return fmt::format("<{} bytes, hash {:x}>", data.size(), std::hash<std::string>()(data));
}

// Compressible but not trivial: runs of random bytes between runs of repeated text.
std::string MixedData(size_t size, uint32_t seed) {
  // The fixed seed gives the same bytes on every run, so a failing size or offset reproduces.
  std::mt19937 random(seed);
  std::string data;
  data.reserve(size);
  while (data.size() < size) {
    // Each round appends either 4096 random bytes or 64 formatted text lines, chosen by the
    // generator. The last round usually overshoots `size`.
    if (random() % 2 == 0) {
      for (int i = 0; i < 4096; ++i) data.push_back(static_cast<char>(random()));
    } else {
      for (int i = 0; i < 64; ++i) data += fmt::format("line {} of seed {}\n", i, seed);
    }
  }
  // The overshoot is cut so the result is exactly `size` bytes. With size 0 the loop never runs
  // and the result is empty.
  data.resize(size);
  return data;
}

// Every entry below `root`, relative path → "<dir>", "<link>" or the file's contents (a large
// file as its size and a hash of its bytes, so that a failure prints readably).
std::map<std::string, std::string> Tree(const fs::path& root) {
  std::map<std::string, std::string> tree;
  // A missing root reads as an empty map, which lets tests state that an extraction created
  // nothing at all.
  if (!fs::exists(root)) return tree;
  // The iterator does not follow directory symlinks, so a link inside the tree is listed once and
  // never descended into.
  for (const auto& entry : fs::recursive_directory_iterator(root)) {
    const std::string name = fs::relative(entry.path(), root).generic_string();
    // Checked before is_directory, because is_directory follows the link. A link to a file or
    // directory reads as "<link>" and its target is never read.
    if (entry.is_symlink()) {
      tree[name] = "<link>";
    } else if (entry.is_directory()) {
      tree[name] = "<dir>";
    } else {
      tree[name] = Summary(ReadHostFile(entry.path()));
    }
  }
  return tree;
}

class SevenZipTest : public ::testing::Test {
 protected:
  // Runs before every test on a new fixture, so each test gets its own machine, engine copy and
  // empty work directory.
  void SetUp() override {
    // The engine as the installer releases it: the resource bytes written to a file of the machine.
    const std::optional<std::string_view> engine = platform::FindResource("CUSTOM", 103);
    ASSERT_TRUE(engine.has_value());
    // The engine is written through the machine rather than the host filesystem. Load therefore
    // resolves C:\res\7za.dll through the same mapping and file calls the installer uses.
    ASSERT_EQ(machine_.machine().CreateDirectories("C:\\res"), 0u);
    ASSERT_EQ(machine_.machine().WriteFile(kEngine, *engine), 0u);
    Error error;
    // If Load fails, the test stops here with the layer's message. Every test below uses
    // seven_zip_ without checking it.
    seven_zip_ = SevenZip::Load(kEngine, &error);
    ASSERT_NE(seven_zip_, nullptr) << error.message;
    // work_ is the host side of C:\work. Tests write sources and 7z-built archives there directly,
    // then give the layer the matching Windows path.
    work_ = machine_.HostPath("C:\\work");
    fs::create_directories(work_);
  }

  // Runs the 7z program in `directory` (a host path); the archive tricks of the hostile cases
  // need its command line.
  static void Run7z(const fs::path& directory, const std::string& arguments) {
    // Only the exit status is checked, because all output is discarded. On failure the assertion
    // prints the whole command, and it aborts only the helper, not the calling test.
    const std::string command =
        fmt::format("cd '{}' && 7z {} >/dev/null 2>&1", directory.string(), arguments);
    ASSERT_EQ(std::system(command.c_str()), 0) << command;
  }

  std::string Host(std::string_view windows_path) { return machine_.HostPath(windows_path); }

  // Windows path on the test machine where SetUp releases the engine resource.
  static constexpr const char* kEngine = "C:\\res\\7za.dll";
  pelorin_test::TestMachine machine_;
  std::unique_ptr<SevenZip> seven_zip_;
  fs::path work_;
};

// The embedded resource must be byte for byte the library the build names in PELORIN_7Z_LIBRARY,
// so a stale embedded copy fails here rather than in the archive tests.
TEST_F(SevenZipTest, ResourceHoldsTheEngineLibrary) {
  const std::optional<std::string_view> engine = platform::FindResource("CUSTOM", 103);
  ASSERT_TRUE(engine.has_value());
  EXPECT_EQ(*engine, ReadHostFile(PELORIN_7Z_LIBRARY));
}

// The engine build for Windows exports no interface ids, so the layer uses the published ones; the
// Linux engine exports its own as data, and they must be the same.
TEST_F(SevenZipTest, PublishedInterfaceIdsAreTheEngines) {
  platform::WinError e = 0;
  std::string detail;
  // Loaded from the copy SetUp released, not the build tree, so the ids are read from the very
  // file the layer runs.
  std::unique_ptr<platform::Library> library = machine_.machine().LoadLibrary(kEngine, &e, &detail);
  ASSERT_NE(library, nullptr) << detail;
  // Each exported symbol name is paired with the layer's own id for that interface. Every exported
  // name must exist.
  const engine::Iids& ids = engine::kPublishedIids;
  const std::pair<const char*, const engine::Guid*> table[] = {
      {"IID_IUnknown", &ids.unknown},
      {"IID_ISequentialInStream", &ids.sequential_in},
      {"IID_ISequentialOutStream", &ids.sequential_out},
      {"IID_IInStream", &ids.in_stream},
      {"IID_IOutStream", &ids.out_stream},
      {"IID_IProgress", &ids.progress},
      {"IID_IArchiveOpenCallback", &ids.open_callback},
      {"IID_IArchiveExtractCallback", &ids.extract_callback},
      {"IID_IInArchive", &ids.in_archive},
      {"IID_IArchiveUpdateCallback", &ids.update_callback},
      {"IID_IOutArchive", &ids.out_archive},
      {"IID_ISetProperties", &ids.set_properties},
  };
  for (const auto& [name, published] : table) {
    const void* exported = library->Symbol(name);
    ASSERT_NE(exported, nullptr) << name;
    // memcmp compares sizeof(engine::Guid) raw bytes, so the field layout must match the engine's
    // data as well as the values.
    EXPECT_EQ(std::memcmp(exported, published, sizeof(engine::Guid)), 0) << name;
  }
}

TEST_F(SevenZipTest, CreateThenExtractRoundTrips) {
  // The set covers an empty file, a 5 MiB file, a member two levels deep and a name with spaces
  // and a non-ASCII letter.
  const std::map<std::string, std::string> files = {
      {"top.txt", "top level\n"},
      {"empty.bin", ""},
      {"sub/deeper/big.bin", MixedData(5u << 20, 1)},  // larger than the write buffer
      {"sub/small.txt", MixedData(1000, 2)},
      {"sub/deeper/name with spaces é.txt", "unicode name"},
  };
  std::vector<SourceFile> sources;
  for (const auto& [name, data] : files) {
    WriteHostFile(work_ / "src" / name, data);
    // The source path is Windows style with backslashes, while the member name keeps forward
    // slashes as the archive stores it.
    std::string windows = "C:\\work\\src\\" + name;
    std::replace(windows.begin(), windows.end(), '/', '\\');
    sources.push_back({windows, name});
  }
  // An older archive at the target is replaced.
  WriteHostFile(work_ / "out.7z", "old");
  Error error;
  ASSERT_TRUE(seven_zip_->Create("C:\\work\\out.7z", sources, nullptr, &error)) << error.message;
  // Create writes "<target>.tmp" and renames it into place, so no temporary may remain after a
  // success.
  EXPECT_FALSE(fs::exists(work_ / "out.7z.tmp"));
  // The 7z program reads what we wrote and finds LZMA2 in it.
  Run7z(work_, "t out.7z");
  // `7z l -slt` prints one "Method = ..." line per member. grep -q exits 0 only if at least one
  // line is exactly LZMA2.
  EXPECT_EQ(std::system(fmt::format("7z l -slt '{}' | grep -q '^Method = LZMA2'",
                                    (work_ / "out.7z").string())
                            .c_str()),
            0);

  // The target does not exist yet and contains a space, so Extract must create the whole chain
  // C:\Program Files\Round\Trip.
  ASSERT_TRUE(
      seven_zip_->Extract("C:\\work\\out.7z", "C:\\Program Files\\Round\\Trip", nullptr, &error))
      << error.message;
  std::map<std::string, std::string> expected;
  for (const auto& [name, data] : files) expected[name] = Summary(data);
  // Tree lists directories as entries of their own, so the expected map adds "sub" and
  // "sub/deeper". Top-level files need no such entry.
  expected["sub"] = "<dir>";
  expected["sub/deeper"] = "<dir>";
  EXPECT_EQ(Tree(Host("C:\\Program Files\\Round\\Trip")), expected);

  // We never write an archive that our own extraction would refuse.
  EXPECT_FALSE(
      seven_zip_->Create("C:\\work\\bad.7z", {{sources[0].path, "../up.txt"}}, nullptr, &error));
  EXPECT_EQ(error.code, 123);
  EXPECT_FALSE(fs::exists(work_ / "bad.7z"));
}

TEST_F(SevenZipTest, ExtractedProgramsKeepTheirExecuteMode) {
  // /bin/false is copied in as Setup.exe with mode 0755, so the archive 7z builds records an
  // executable Unix mode beside a plain readme.
  fs::create_directories(work_ / "pkg");
  fs::copy_file("/bin/false", work_ / "pkg" / "Setup.exe");
  WriteHostFile(work_ / "pkg" / "resources" / "readme.txt", "not a program");
  fs::permissions(work_ / "pkg" / "Setup.exe", fs::perms(0755));
  Run7z(work_ / "pkg", "a ../pkg.7z Setup.exe resources");

  Error error;
  ASSERT_TRUE(seven_zip_->Extract("C:\\work\\pkg.7z", "C:\\Comp", nullptr, &error))
      << error.message;
  // Execute permission is given only where the archive stored it. The readme must come out without
  // owner execute.
  EXPECT_EQ(
      fs::status(Host("C:\\Comp\\resources\\readme.txt")).permissions() & fs::perms::owner_exec,
      fs::perms::none);
  // wait makes StartProcess block until the program ends and fill exit_code. A return of 0 means
  // the machine started it.
  platform::StartOptions options;
  options.file = "C:\\Comp\\Setup.exe";
  options.wait = true;
  uint32_t exit_code = 0;
  // Started for real: /bin/false answers 1, a file the machine cannot start gives an error.
  EXPECT_EQ(machine_.machine().StartProcess(options, &exit_code), 0u);
  EXPECT_EQ(exit_code, 1u);
}

TEST_F(SevenZipTest, DamagedArchivesFailWithTheEngineCode) {
  // 3 MiB of mixed data, so the compressed stream extends well past the byte range damaged below.
  const std::string data = MixedData(3u << 20, 3);
  WriteHostFile(work_ / "in" / "payload.bin", data);
  Run7z(work_ / "in", "a ../good.7z payload.bin");
  const std::string good = ReadHostFile(work_ / "good.7z");

  std::string flipped = good;
  // Bytes 1000 to 1099 are XORed with 0x5A. The start of the file is untouched, so the archive is
  // still recognised and the expected failure message names payload.bin.
  for (size_t i = 1000; i < 1100; ++i) flipped[i] = static_cast<char>(flipped[i] ^ 0x5A);
  struct Case {
    std::string label;
    std::string bytes;
    int64_t code;
    std::string message_part;
  };
  // A code of 0 accepts any non-zero code, because the code differs by damage. An empty
  // message_part matches any message, since find("") returns 0.
  const std::vector<Case> cases = {
      {"flipped data", flipped, 0, "payload.bin"},
      {"truncated", good.substr(0, good.size() / 2), 0, ""},
      {"not an archive", "just some text, no signature", 7, "not a 7z archive"},
      {"empty file", "", 7, "not a 7z archive"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    WriteHostFile(work_ / "bad.7z", c.bytes);
    Error error;
    EXPECT_FALSE(seven_zip_->Extract("C:\\work\\bad.7z", "C:\\bad", nullptr, &error));
    EXPECT_NE(error.code, 0);
    if (c.code != 0) {
      EXPECT_EQ(error.code, c.code);
    }
    EXPECT_FALSE(error.message.empty());
    EXPECT_NE(error.message.find(c.message_part), std::string::npos) << error.message;
    // Removes whatever a failed case left in C:\bad, so the next case starts from an empty target.
    fs::remove_all(Host("C:\\bad"));
  }

  Error error;
  // A missing archive fails before any extraction, with code 2.
  EXPECT_FALSE(seven_zip_->Extract("C:\\work\\missing.7z", "C:\\bad", nullptr, &error));
  EXPECT_EQ(error.code, 2);
}

TEST_F(SevenZipTest, LoadFailsForAMissingOrForeignLibrary) {
  Error error;
  // A missing library fails with code 2, and the message names the file.
  EXPECT_EQ(SevenZip::Load("C:\\res\\missing\\7za.dll", &error), nullptr);
  EXPECT_EQ(error.code, 2);
  EXPECT_NE(error.message.find("7za.dll"), std::string::npos);

  // A loadable library that is no engine.
  ASSERT_EQ(
      machine_.machine().WriteFile("C:\\res\\zlib.dll",
                                   ReadHostFile(fs::canonical("/lib/x86_64-linux-gnu/libz.so.1"))),
      0u);
  EXPECT_EQ(SevenZip::Load("C:\\res\\zlib.dll", &error), nullptr);
  EXPECT_EQ(error.code, 127);
  EXPECT_NE(error.message.find("CreateObject"), std::string::npos) << error.message;

  // Bytes that are no library at all. The test pins no particular code, only that the code is
  // non-zero.
  ASSERT_EQ(machine_.machine().WriteFile("C:\\res\\text.dll", "not a library"), 0u);
  EXPECT_EQ(SevenZip::Load("C:\\res\\text.dll", &error), nullptr);
  EXPECT_NE(error.code, 0);
}

// Members that would land outside the extraction directory: each archive also holds a harmless
// member, and nothing at all may be written — not the hostile member, not the harmless one.
TEST_F(SevenZipTest, MembersLeavingTheDirectoryAreRefused) {
  // For the "absolute" case the stored name is a host path below work_. Checking that `outside`
  // never appears catches a write that escaped the drive mapping.
  const fs::path outside = work_ / "outside";  // where an absolute member would go
  struct Case {
    std::string label;
    std::string member;  // the stored name, as the refusal message must show it
    int64_t code;
    std::function<void(const fs::path& dir)> make;  // builds dir/hostile.7z
  };
  // Builds a normal two-file archive and then renames bad.txt inside it with `7z rn`, because the
  // layer's Create refuses these names. `to` is copied into the returned lambda because the lambda
  // is called after renamed returns.
  auto renamed = [this](std::string to) {
    return [this, to](const fs::path& dir) {
      WriteHostFile(dir / "good.txt", "good");
      WriteHostFile(dir / "bad.txt", "evil");
      Run7z(dir, "a hostile.7z good.txt bad.txt");
      Run7z(dir, fmt::format("rn hostile.7z bad.txt '{}'", to));
    };
  };
  // The names mix slash and backslash forms, parent segments hidden behind a directory, a "..."
  // segment with a trailing space, and drive forms. The `-snl` cases store real symbolic links,
  // and both are refused with 50, even the link that stays inside.
  const std::vector<Case> cases = {
      {"parent", "../../evil", 123, renamed("../../evil")},
      {"parent inside a path", "sub\\..\\..\\..\\evil", 123, renamed("sub\\..\\..\\..\\evil")},
      {"dots and spaces", "sub/... /evil", 123, renamed("sub/... /evil")},
      {"absolute", (outside / "x").string(), 123, renamed((outside / "x").string())},
      {"drive letter", "C:\\x", 123, renamed("C:\\x")},
      {"drive relative", "C:x", 123, renamed("C:x")},
      {"link pointing out", "link", 50,
       [](const fs::path& dir) {
         WriteHostFile(dir / "good.txt", "good");
         // Stored by -snl as a link whose target is an absolute host path outside any extraction
         // directory.
         fs::create_symlink("/etc/passwd", dir / "link");
         Run7z(dir, "a -snl hostile.7z good.txt link");
       }},
      {"link pointing in", "link", 50,
       [](const fs::path& dir) {
         WriteHostFile(dir / "good.txt", "good");
         fs::create_symlink("good.txt", dir / "link");
         Run7z(dir, "a -snl hostile.7z good.txt link");
       }},
  };
  // Each case gets its own build directory and extraction parent, so one case's leftovers cannot
  // hide another case's writes.
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    const fs::path dir = work_ / fmt::format("case{}", n);
    fs::create_directories(dir);
    c.make(dir);
    // Extraction goes two levels below an empty parent, so "../../evil" would land in the parent.
    const std::string parent = fmt::format("C:\\extract{}", n);
    ASSERT_EQ(machine_.machine().CreateDirectories(parent), 0u);
    // Taken after the archive is built, so only writes made by Extract can change the snapshot of
    // the whole drive.
    const std::map<std::string, std::string> drive_before = Tree(Host("C:\\"));
    Error error;
    EXPECT_FALSE(seven_zip_->Extract(fmt::format("C:\\work\\case{}\\hostile.7z", n),
                                     parent + "\\a\\b", nullptr, &error));
    EXPECT_EQ(error.code, c.code);
    // The refusal must quote the member exactly as stored, for example "\"../../evil\"", in double
    // quotes.
    EXPECT_NE(error.message.find("\"" + c.member + "\""), std::string::npos) << error.message;
    // An empty map means that neither a\b nor the harmless good.txt was created. The check runs
    // before any member is written.
    EXPECT_EQ(Tree(Host(parent)), (std::map<std::string, std::string>{}));
    EXPECT_EQ(Tree(Host("C:\\")), drive_before);
    EXPECT_FALSE(fs::exists(outside));
    ++n;
  }
}

TEST_F(SevenZipTest, ProgressGrowsToTheTotalAndCancelStops) {
  std::vector<SourceFile> sources;
  uint64_t total_size = 0;
  for (int i = 0; i < 4; ++i) {
    // 3 << 19 is 1,572,864 bytes per file, so four files give a total_size of 6,291,456.
    const std::string data = MixedData(3u << 19, 10 + i);
    total_size += data.size();
    WriteHostFile(work_ / "p" / fmt::format("f{}.bin", i), data);
    sources.push_back({fmt::format("C:\\work\\p\\f{}.bin", i), fmt::format("f{}.bin", i)});
  }
  Error error;
  std::vector<std::pair<uint64_t, uint64_t>> calls;
  // Returning true lets the operation go on. Each call records the pair (bytes done, total).
  auto record = [&calls](uint64_t done, uint64_t total) {
    calls.emplace_back(done, total);
    return true;
  };
  ASSERT_TRUE(seven_zip_->Create("C:\\work\\p.7z", sources, record, &error)) << error.message;
  ASSERT_FALSE(calls.empty());
  // The last report of Create must be (total, total), with the total counted as uncompressed
  // source bytes.
  EXPECT_EQ(calls.back(), std::make_pair(total_size, total_size));

  calls.clear();
  ASSERT_TRUE(seven_zip_->Extract("C:\\work\\p.7z", "C:\\p", record, &error)) << error.message;
  ASSERT_GE(calls.size(), 2u);
  // Reports during extraction never go backwards, and the last one again reaches the full
  // uncompressed total.
  for (size_t i = 1; i < calls.size(); ++i) EXPECT_GE(calls[i].first, calls[i - 1].first);
  EXPECT_EQ(calls.back(), std::make_pair(total_size, total_size));

  // Cancel once some data has been written: the operation fails with the engine's abort code.
  auto cancel = [](uint64_t done, uint64_t) { return done == 0; };
  EXPECT_FALSE(seven_zip_->Extract("C:\\work\\p.7z", "C:\\q", cancel, &error));
  // The engine's abort code, 0x80004004, together with the exact message "cancelled".
  EXPECT_EQ(error.code, 0x80004004);
  EXPECT_EQ(error.message, "cancelled");
  EXPECT_FALSE(seven_zip_->Create("C:\\work\\c.7z", sources, cancel, &error));
  EXPECT_EQ(error.code, 0x80004004);
  // A cancelled Create leaves neither the archive nor its temporary file.
  EXPECT_FALSE(fs::exists(work_ / "c.7z"));
  EXPECT_FALSE(fs::exists(work_ / "c.7z.tmp"));
}

// A member the machine refuses to create fails the extraction with the machine's error and the
// member's name.
TEST_F(SevenZipTest, WriteFailureNamesTheMember) {
  WriteHostFile(work_ / "w" / "keep.txt", "keep");
  WriteHostFile(work_ / "w" / "denied.txt", "denied");
  Run7z(work_ / "w", "a ../w.7z keep.txt denied.txt");
  // Wraps the test machine and passes every call through, except OpenFile on any path containing
  // "denied", which fails with kErrorAccessDenied.
  class Refusing : public platform::MachineWrapper {
   public:
    using MachineWrapper::MachineWrapper;
    std::unique_ptr<platform::File> OpenFile(std::string_view path, platform::OpenMode mode,
                                             platform::WinError* error) override {
      if (path.find("denied") != std::string_view::npos) {
        *error = platform::kErrorAccessDenied;
        return nullptr;
      }
      return MachineWrapper::OpenFile(path, mode, error);
    }
  };
  // For the rest of this test Refusing stands in front of the test machine, so the extraction's
  // file opens meet the refusal.
  platform::ScopedMachine scoped(std::make_unique<Refusing>(&machine_.machine()));
  Error error;
  EXPECT_FALSE(seven_zip_->Extract("C:\\work\\w.7z", "C:\\w", nullptr, &error));
  // 5 is the value of kErrorAccessDenied set by Refusing. The message must quote the member that
  // failed.
  EXPECT_EQ(error.code, 5);
  EXPECT_NE(error.message.find("\"denied.txt\""), std::string::npos) << error.message;
}

}  // namespace
}  // namespace archive
