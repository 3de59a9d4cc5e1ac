/*
 * Builds the archive content once per test program in a temporary directory and starts one
 * loopback back-end per suite, exporting its address and CA file through environment variables. It
 * gives each test a fresh TestMachine and a work directory beside it. Start packs a configured
 * installer copy and launches it as a Process, and Run waits for it with a bound. The queries read
 * results from outside: the users' log files, the peers' JSONL journal, the back-end's journal
 * counted from journal_mark_, the registry and the machine's files. All queries go through
 * machine_ and work_, so SetUp must have run first.
 */
#include "e2e_fixture.h"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "common/registry.h"
#include "platform/current_machine.h"
#include "support/archive_builder.h"
#include "support/test_util.h"

extern char** environ;

namespace e2e {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Set only by ContentDir from mkdtemp; while it is still empty the cleanup below removes nothing.
std::string content_root;  // holds content/, stage/ and outside/ (never created)

// The archives serve every suite of the test program; they go when the program ends.
struct ContentCleanup {
  // Runs during static destruction; content_root is defined earlier in this file, so it is
  // destroyed later and is still valid here.
  ~ContentCleanup() {
    if (!content_root.empty()) fs::remove_all(content_root);
  }
} content_cleanup;

void WriteFile(const fs::path& path, const std::string& data) {
  pelorin_test::ArchiveBuilder::WriteFile(path, data);
}

// Wraps the text in single quotes so /bin/sh keeps paths with spaces as one word.
std::string Quote(const std::string& text) { return "'" + text + "'"; }

// std::system runs the command through /bin/sh; any non-zero status, including a shell that could
// not start, throws and stops content building.
void Shell(const std::string& command) {
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
}

// The demo archives and the common variants come first, because every named variant below is
// derived from the staged demo content.
void BuildContent(const fs::path& root) {
  pelorin_test::ArchiveBuilder archives(root);
  archives.StageDemoArchives();
  archives.CommonVariants();
  archives.Variant("Hanging", [](const fs::path& dir) {
    // 600000 ms is 10 minutes, far beyond any run's bound, so the setup never finishes by itself.
    pelorin_test::ArchiveBuilder::PatchSetup(dir, {{"sleep_ms", 600000}});
  });
  archives.Variant("NoSetup", [](const fs::path& dir) { fs::remove(dir / "Setup.exe"); });
  archives.Variant("Big", [](const fs::path& dir) {
    // A fixed seed makes the payload identical on every run, so its MD5 stays stable. The random
    // bytes do not compress, so the archive stays above 8 MiB (8u << 20).
    std::mt19937_64 random(42);
    std::string payload(8u << 20, '\0');
    // The size is a multiple of 8, so the loop fills every byte, 8 bytes per step.
    for (size_t i = 0; i + 8 <= payload.size(); i += 8) {
      uint64_t v = random();
      std::memcpy(&payload[i], &v, 8);
    }
    WriteFile(dir / "payload.bin", payload);
  });

  const fs::path content = archives.content();
  const std::string outside = (root / "outside").string();
  // The member is first written as bad.txt and then renamed inside the archive with 7z rn. A file
  // system entry could not carry names like "../../evil" or an absolute path.
  auto renamed = [&](const std::string& name, const std::string& member) {
    archives.Variant(name, [](const fs::path& dir) { WriteFile(dir / "bad.txt", "evil"); });
    Shell("7z rn -bso0 -bsp0 " + Quote((content / (name + ".7z")).string()) + " bad.txt " +
          Quote(member));
  };
  renamed("EvilParent", "../../evil");
  renamed("EvilAbsolute", outside + "/evil");
  // "-snl" makes 7z store the symbolic link as a link, not as the file it points to; the target
  // under outside/ is never created.
  archives.Variant(
      "EvilLink",
      [&](const fs::path& dir) { fs::create_symlink(outside + "/linked", dir / "link"); }, "-snl");
}

// Strips a leading "HKCR\" (5 characters) from the key in place and picks the hive. For example,
// "HKCR\Pelorin\shell" becomes "Pelorin\shell" in classes root, and any other key stays unchanged
// in local machine.
platform::Hive HiveOf(std::string* key) {
  if (key->rfind("HKCR\\", 0) == 0) {
    key->erase(0, 5);
    return platform::Hive::kClassesRoot;
  }
  return platform::Hive::kLocalMachine;
}

bool EndsWith(const std::string& text, const std::string& tail) {
  // The size check comes first so that size() - tail.size() cannot wrap around.
  return text.size() >= tail.size() &&
         text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

// --- Process ------------------------------------------------------------------------------------

namespace {

std::vector<std::string> Argv(const std::string& program,
                              const std::vector<std::string>& arguments) {
  // The program path becomes argv[0], followed by the arguments unchanged.
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return argv;
}

}  // namespace

Process::Process(const std::string& program, const std::vector<std::string>& arguments,
                 const std::string& output_file)
    : child_(Argv(program, arguments), {.stdin_pipe = false, .output_file = output_file}) {}

// child_.Wait returns -1 when the limit passes. The process is then sent SIGKILL and reaped for up
// to 30 s, so exit_code reflects the kill. elapsed counts from the child's start and includes that
// extra wait.
RunResult Process::Wait(std::chrono::milliseconds limit) {
  RunResult result;
  result.exit_code = child_.Wait(limit);
  if (result.exit_code == -1) {
    result.timed_out = true;
    child_.Kill(SIGKILL);
    result.exit_code = child_.Wait(std::chrono::seconds(30));
  }
  result.elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - child_.started());
  return result;
}

// --- Fixture ------------------------------------------------------------------------------------

pelorin_test::Backend* E2eTest::backend_ = nullptr;

const std::string& E2eTest::ContentDir() {
  // Built lazily on the first call; dir is assigned only after BuildContent returns, so an empty
  // dir means nothing is built yet.
  static std::string dir;
  if (dir.empty()) {
    // mkdtemp rewrites the Xs in place, so the pattern must be a writable array, not a literal.
    char pattern[] = "/tmp/pelorin-e2e-XXXXXX";
    content_root = mkdtemp(pattern);
    BuildContent(content_root);
    dir = content_root + "/content";
  }
  return dir;
}

std::string E2eTest::EvilTarget() {
  // Called for its side effect: it makes sure content_root is set before it is read.
  ContentDir();
  return content_root + "/outside";
}

void E2eTest::SetUpTestSuite() {
  // One back-end serves the whole suite, starting with an empty scenario and serving ContentDir().
  // Every installer run finds it through the variables set below.
  backend_ = new pelorin_test::Backend(json::object(), ContentDir());
  setenv("PELORIN_CA_FILE", backend_->ca_file().c_str(), 1);
  setenv("PELORIN_API_HOST", ("127.0.0.1:" + std::to_string(backend_->https_port())).c_str(), 1);
  setenv("PELORIN_ANALYTICS_HOST",
         ("127.0.0.1:" + std::to_string(backend_->analytics_port())).c_str(), 1);
  // Dropped so that values from the surrounding environment cannot change how the peers journal or
  // linger.
  unsetenv("PELORIN_PEER_JOURNAL");
  unsetenv("PELORIN_PEER_LINGER_MS");
}

// Unsetting the variables keeps a later suite from pointing at this deleted back-end.
void E2eTest::TearDownTestSuite() {
  delete backend_;
  backend_ = nullptr;
  unsetenv("PELORIN_CA_FILE");
  unsetenv("PELORIN_API_HOST");
  unsetenv("PELORIN_ANALYTICS_HOST");
}

void E2eTest::SetUp() {
  // SetUp is also called again inside tests that loop over cases, after TearDown, so every step
  // here must work on repeated calls.
  machine_ = std::make_unique<pelorin_test::TestMachine>();
  work_ = machine_->root() + "/../e2e-work";
  fs::create_directories(work_);
  // canonical resolves the "/.." so that later paths and shell arguments hold no relative parts.
  work_ = fs::canonical(work_).string();
  // Peers the installer starts and does not wait for end at once.
  WriteFile(machine_->root() + "/peers.json", R"({"*": {"linger_ms": 0}})");
  // Faults, the catalog and the journal mark are reset so that nothing from an earlier test or
  // case leaks in.
  backend_->ClearFaults();
  ServeCatalog(DemoComponents());
  MarkJournal();
}

void E2eTest::TearDown() {
  // The dump must happen before machine_ is reset, because Log and PeerJournal read through
  // machine_.
  if (HasFailure()) {
    std::cerr << "--- installer log ---\n"
              << Log() << "--- installer output ---\n"
              << pelorin_test::ReadWholeFile(work_ + "/output.txt") << "--- peers ---\n";
    for (const json& e : PeerJournal()) std::cerr << e.dump() << "\n";
  }
  machine_.reset();
}

void E2eTest::ServeCatalog(std::vector<json> components) {
  // The policy reports no update needed (need_update 0), so the run goes on to the catalog.
  backend_->SetScenario(
      {{"catalog", {{"version", "2.1.0.5"}, {"exp_id", "demo"}, {"components", components}}},
       {"policy", {{"msg", "SUCCESS"}, {"need_update", 0}, {"download_url", ""}}}});
}

std::unique_ptr<Process> E2eTest::Start(const json& config, const std::vector<std::string>& args) {
  json full = {
      {"channel_id", 2300200001u}, {"version", "3.1.0.8"}, {"install_mode", 2}, {"pullup_type", 0}};
  // update is shallow: a top-level key in config replaces the default key as a whole.
  if (config.is_object()) full.update(config);  // a braced {} arrives as null
  const std::string config_file = work_ + "/config.json";
  WriteFile(config_file, full.dump());
  // packed_ numbers each copy, so a new pack never overwrites the executable of an earlier Start
  // in the same test.
  const std::string copy = work_ + "/PelorinInstaller-" + std::to_string(packed_++) + ".exe";
  Shell(std::string(PELORIN_BIN_DIR) + "/pelorin-pack --config " + Quote(config_file) + " --out " +
        Quote(copy) + " --in " + Quote(std::string(PELORIN_BIN_DIR) + "/" + installer_) +
        " >/dev/null");
  // Every component of the catalog, whatever the engine: the demo catalog installs all three.
  std::vector<std::string> all = args;
  // The search covers every element, so "--full-install" given anywhere, even as a value,
  // suppresses the default pair.
  if (std::find(all.begin(), all.end(), "--full-install") == all.end()) {
    all.insert(all.begin(), {"--full-install", "1"});
  }
  return std::make_unique<Process>(copy, all, work_ + "/output.txt");
}

RunResult E2eTest::Run(const json& config, const std::vector<std::string>& arguments) {
  // The Process is a temporary destroyed at the end of this statement, after Wait has reaped or
  // killed it.
  RunResult result = Start(config, arguments)->Wait(std::chrono::minutes(4));
  EXPECT_FALSE(result.timed_out) << "the installer did not end within 4 minutes";
  return result;
}

std::string E2eTest::Log() const {
  const fs::path users = fs::path(machine_->root()) / "drives/c/Users";
  std::string text;
  // Before any run there is no Users directory, and the result is empty.
  if (!fs::exists(users)) return text;
  for (const auto& user : fs::directory_iterator(users)) {
    // Logs of every user directory are concatenated in directory-iteration order.
    const fs::path log = user.path() / "AppData/Local/Temp/Veltrix/Pelorin/pelorin_install.log";
    if (fs::exists(log)) text += pelorin_test::ReadWholeFile(log);
  }
  return text;
}

std::vector<std::string> E2eTest::LogLines(const std::vector<std::string>& needles) const {
  std::vector<std::string> found;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    // Drops a trailing CR so that lines written with CRLF still match by their ending.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    for (const std::string& needle : needles) {
      // Matching is by line ending, not containment. The needle itself is recorded, and only the
      // first needle that matches, so for example a line ending in "extract file success" yields
      // exactly that text once.
      if (EndsWith(line, needle)) {
        found.push_back(needle);
        break;
      }
    }
  }
  return found;
}

size_t E2eTest::LogCount(const std::string& text) const {
  size_t count = 0;
  std::istringstream in(Log());
  for (std::string line; std::getline(in, line);) {
    // Counts lines, not occurrences: a line that holds the text twice counts once.
    if (line.find(text) != std::string::npos) ++count;
  }
  return count;
}

std::vector<json> E2eTest::PeerJournal() const {
  std::vector<json> entries;
  // A missing journal file gives an empty result. json::parse throws on a line that is not JSON.
  std::ifstream in(machine_->root() + "/peers.jsonl");
  for (std::string line; std::getline(in, line);) {
    if (!line.empty()) entries.push_back(json::parse(line));
  }
  return entries;
}

std::vector<json> E2eTest::PeerEvents(const std::string& program, const std::string& event) const {
  std::vector<json> found;
  for (const json& e : PeerJournal()) {
    // value with a default skips entries that lack either key instead of throwing.
    if (e.value("program", "") == program && e.value("event", "") == event) found.push_back(e);
  }
  return found;
}

size_t E2eTest::FileGets(const std::string& name) const {
  std::vector<json> all = backend_->Journal();
  size_t count = 0;
  // Only entries after journal_mark_ count, so MarkJournal limits the count to the run that
  // follows it.
  for (size_t i = journal_mark_; i < all.size(); ++i) {
    // The path must equal "/files/" + name exactly; query strings or other methods are not
    // counted.
    if (all[i].value("path", "") == "/files/" + name && all[i].value("method", "") == "GET") {
      ++count;
    }
  }
  return count;
}

size_t E2eTest::CatalogRequests() const {
  std::vector<json> all = backend_->Journal();
  size_t count = 0;
  for (size_t i = journal_mark_; i < all.size(); ++i) {
    if (all[i].value("service", "") == "catalog") ++count;
  }
  return count;
}

std::vector<json> E2eTest::AnalyticsEvents(const std::string& code, const std::string& state,
                                           size_t want) const {
  std::vector<json> found;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Every pass rebuilds found from all requests the back-end holds, without regard to
  // journal_mark_. With want 0 it returns after the first pass; otherwise it polls every 100 ms
  // for up to 20 s.
  do {
    found.clear();
    std::vector<json> all = backend_->Requests("");
    for (const json& e : all) {
      // Only requests the back-end answered with "accept" count.
      if (e.value("event_code", "") != code || e.value("reply", "") != "accept") continue;
      if (!state.empty() && e["params"].value("state", "") != state) continue;
      found.push_back(e);
    }
    if (found.size() >= want) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  } while (std::chrono::steady_clock::now() < deadline);
  return found;
}

void E2eTest::MarkJournal() { journal_mark_ = backend_->Journal().size(); }

std::string E2eTest::RegText(const std::string& key, const std::string& name) const {
  std::string k = key;
  platform::Hive hive = HiveOf(&k);
  // An absent value reads as "<missing>", which lets ExpectNothingRegistered tell absent apart
  // from empty.
  return registry::ReadText(hive, k, name, "<missing>");
}

bool E2eTest::RegKey(const std::string& key) const {
  std::string k = key;
  platform::Hive hive = HiveOf(&k);
  return platform::Current().RegKeyExists(hive, k);
}

std::optional<uint64_t> E2eTest::RegQword(const std::string& key, const std::string& name) const {
  std::string k = key;
  platform::Hive hive = HiveOf(&k);
  return registry::ReadQword(hive, k, name);
}

std::string E2eTest::Host(const std::string& windows_path) const {
  return machine_->HostPath(windows_path);
}

bool E2eTest::Exists(const std::string& windows_path) const {
  const std::string host = Host(windows_path);
  // A Windows path the machine cannot map gives an empty host path and counts as not existing.
  return !host.empty() && fs::exists(host);
}

std::string E2eTest::Md5OfContent(const std::string& file) const {
  return Md5OfFile(ContentDir() + "/" + file);
}

std::string E2eTest::Md5OfFile(const std::string& host_path) const {
  return pelorin_test::Md5Hex(pelorin_test::ReadWholeFile(host_path));
}

bool E2eTest::WaitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    // done is checked once more after the deadline, so a condition that became true during the
    // last sleep still counts.
    if (std::chrono::steady_clock::now() > deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

void E2eTest::ExpectCompleteDemoInstall(const std::string& pelorin_file) {
  const std::string install_dir = "C:\\Program Files\\Veltrix\\Pelorin";
  const std::string app = install_dir + "\\Application";
  EXPECT_EQ(RegText(kProductKey, "InstallPath"), install_dir);
  EXPECT_EQ(RegText(kProductKey, "PelorinData"), "C:\\PelorinData");
  EXPECT_EQ(RegText(kProductKey, "Version"), "2.1.0.5");
  // The catalog's exp_id is carried along but never becomes the configuration's: written empty.
  EXPECT_EQ(RegText(kProductKey, "ExperimentId"), "");
  EXPECT_EQ(RegQword(kProductKey, "InstallPending"), std::nullopt);
  const std::string settings = std::string(kProductKey) + "\\Settings\\PelorinStore";
  EXPECT_EQ(RegQword(settings, "PelorinAutoStartSwitch"), 1u);
  EXPECT_EQ(RegQword(settings, "AppStoreAutoStartSwitch"), 1u);

  // The entry of the list of installed programs; its command is the quoted uninstaller path (a
  // command line), its icon the plain one.
  EXPECT_EQ(RegText(kUninstallKey, "DisplayName"), "Quorva");
  EXPECT_EQ(RegText(kUninstallKey, "Publisher"), "Veltrix");
  EXPECT_EQ(RegText(kUninstallKey, "DisplayVersion"), "2.1.0.5");
  EXPECT_EQ(RegText(kUninstallKey, "UninstallString"), "\"" + app + "\\Uninstall.exe\"");
  EXPECT_EQ(RegText(kUninstallKey, "DisplayIcon"), app + "\\Uninstall.exe");
  EXPECT_TRUE(Exists(app + "\\Uninstall.exe"));

  const std::string launcher = app + "\\PelorinLauncher.exe";
  EXPECT_EQ(RegText("HKCR\\Pelorin", ""), "Pelorin class");
  EXPECT_EQ(RegText("HKCR\\Pelorin", "URL Protocol"), launcher);
  EXPECT_EQ(RegText("HKCR\\Pelorin\\DefaultIcon", ""), launcher + ",1");
  EXPECT_EQ(RegText("HKCR\\Pelorin\\shell", ""), "");
  EXPECT_EQ(RegText("HKCR\\Pelorin\\shell\\open", ""), "");
  const std::string command = RegText("HKCR\\Pelorin\\shell\\open\\command", "");
  EXPECT_EQ(command, "\"" + launcher + "\" \"%1\"");

  // The protocol works: its command starts the installed launcher with the whole link.
  const std::string link = "pelorin://app/com.veltrix.demo";
  platform::StartOptions open;
  open.file = launcher;
  open.parameters = "\"" + link + "\"";
  open.wait = true;
  open.wait_ms = 60000;
  // Starts at 99 so that an exit code never written by StartProcess fails the check.
  uint32_t exit_code = 99;
  EXPECT_EQ(platform::Current().StartProcess(open, &exit_code), 0u);
  EXPECT_EQ(exit_code, 0u);
  bool launched = false;
  for (const json& start : PeerEvents("PelorinLauncher.exe", "start")) {
    // The positional arguments must be exactly the one link, with no extra arguments.
    if (start.value("positional", json::array()) == json::array({link})) launched = true;
  }
  EXPECT_TRUE(launched) << "the launcher did not journal the link";

  // What the three setups placed, and the files the product needs to count as installed.
  for (const char* file :
       {"C:\\Program Files\\Veltrix\\Pelorin\\Application\\2.1.0.5\\PelorinStore.exe",
        "C:\\Program Files\\Veltrix\\Pelorin\\Application\\2.1.0.5\\Pelorin.exe",
        "C:\\Program Files\\Veltrix\\Pelorin\\Application\\resources\\icon\\apk.ico",
        "C:\\Program Files\\PelorinBox\\runtime.txt",
        "C:\\Program Files\\Veltrix\\Pelorin\\PlexaRuntime\\3.2.0.0\\plexa.txt"}) {
    EXPECT_TRUE(Exists(file)) << file;
  }
  std::set<int> set_up;
  for (const json& setup : PeerEvents("Setup.exe", "setup")) {
    // Only setups that exited with 0 count toward the component types and their files.
    if (setup.value("exit_code", -1) != 0) continue;
    set_up.insert(setup.value("type", -1));
    for (const json& file : setup.value("files", json::array())) {
      // A file entry is either a plain path or an object whose "to" field holds the destination.
      const std::string path = file.is_string() ? file.get<std::string>() : file.value("to", "");
      EXPECT_TRUE(Exists(path)) << path;
    }
  }
  // One successful setup of each component type 1, 2 and 4 is expected.
  EXPECT_EQ(set_up, (std::set<int>{1, 2, 4}));
  // The shortcuts of a complete install: the desktop's and the Start menu's.
  std::vector<std::string> links = ShellLinks();
  // ASSERT ends only this helper, so the archive checks below are skipped when the shortcut count
  // is wrong.
  ASSERT_EQ(links.size(), 2u) << ::testing::PrintToString(links);
  for (const std::string& link : links) {
    EXPECT_EQ(link.substr(link.rfind('\\') + 1), "Quorva.lnk") << link;
  }
  // The archives stay for a later run, intact.
  for (const char* name : {"Pelorin", "PelorinBox", "PlexaRuntime"}) {
    const std::string archive = Host(std::string("C:\\PelorinData\\Component\\") + name + ".7z");
    // Only the Pelorin component may be served from another archive; the others are compared with
    // their own .7z.
    const std::string served =
        name == std::string("Pelorin") ? pelorin_file : std::string(name) + ".7z";
    EXPECT_EQ(Md5OfFile(archive), Md5OfContent(served)) << name;
  }
}

std::vector<std::string> E2eTest::CachedCatalogKeys() const {
  std::vector<std::string> keys;
  std::error_code ec;
  // Walks the whole machine root, so keys from every OTable.db found are appended. An iteration
  // error ends the walk with what was found so far.
  for (auto it = fs::recursive_directory_iterator(machine_->root(), ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().filename() != "OTable.db") continue;
    SQLite::Database db(it->path().string(), SQLite::OPEN_READONLY);
    SQLite::Statement query(
        db,
        "SELECT key FROM configs WHERE key LIKE 'oem.channel.client_update_info.%' ORDER BY key");
    while (query.executeStep()) keys.push_back(query.getColumn(0).getString());
  }
  return keys;
}

std::vector<std::string> E2eTest::ShellLinks() const {
  std::vector<std::string> links;
  const fs::path drive = fs::path(machine_->root()) / "drives/c";
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(drive, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (it->path().extension() == ".lnk") {
      // Host paths are turned back into machine paths, so the results compare with Windows paths
      // like "C:\...".
      links.push_back(machine_->machine().ToWindowsPath(it->path().string()));
    }
  }
  std::sort(links.begin(), links.end());
  return links;
}

void E2eTest::ExpectNothingRegistered(bool product_key_deleted) {
  // Start-up keeps values of its own under the product key; a failed install deletes the key.
  if (product_key_deleted) {
    // The key's absence is checked only on request, because start-up alone keeps its own values
    // under the product key.
    EXPECT_FALSE(RegKey(kProductKey));
  }
  EXPECT_EQ(RegText(kProductKey, "InstallPath"), "<missing>");
  EXPECT_EQ(RegText(kProductKey, "Version"), "<missing>");
  EXPECT_FALSE(RegKey(kUninstallKey));
  EXPECT_FALSE(RegKey("HKCR\\Pelorin"));
  // A shortcut would point at a launcher that is not there.
  EXPECT_THAT(ShellLinks(), ::testing::IsEmpty());
}

}  // namespace e2e
