// pelorin-fetch URL TARGET [options]: downloads URL into TARGET with the installer's downloader,
// in the machine that PELORIN_MACHINE names. TARGET is a host path (made Windows-form as Z:\...
// or under the drive that holds it) or a Windows-form path of the machine. Prints the result
// name on stdout and exits with its value; a failure also gets one line of cause on stderr. A
// usage error exits with 64, a machine that cannot be opened with 65. SIGINT and SIGTERM stop
// the download so that a later run resumes it. `--help` lists the options and exit codes.

#include "net/curl.h"
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "download/downloader.h"
#include "platform/current_machine.h"

namespace {

constexpr int kUsageExit = 64;
constexpr int kMachineExit = 65;

const char kUsage[] =
    "Usage: pelorin-fetch URL TARGET [--threads N] [--hash-type md5|crc32|sha1|sha256 --hash HEX]"
    " [--slice-save-policy 0|1|2] [--verbose]\n";

const char kOptions[] =
    "\n"
    "Downloads URL into TARGET (a host path, or a Windows-form path of the machine that\n"
    "PELORIN_MACHINE names), beside it TARGET.temp and TARGET.dlindex while it runs.\n"
    "\n"
    "Options:\n"
    "  --threads N              transfers at once, 1 to 100 (default 1)\n"
    "  --hash-type TYPE         md5, crc32, sha1 or sha256; with --hash\n"
    "  --hash HEX               expected digest: the download fails when it differs, and a\n"
    "                           TARGET that already has it is not fetched again\n"
    "  --slice-save-policy P    what a stopped run keeps of the slices in flight:\n"
    "                           0 nothing (the installer's choice), 1 what has arrived except\n"
    "                           from failed transfers (default), 2 everything that has arrived\n"
    "  --verbose                the downloader's diagnostic lines on stderr\n"
    "  --help                   this text\n"
    "\n"
    "Environment: PELORIN_MACHINE (the machine), PELORIN_CA_FILE (extra trusted CAs, PEM).\n"
    "Ctrl-C (SIGINT) and SIGTERM stop the download; running the same command again resumes it.\n"
    "\n"
    "Exit codes: the result printed on stdout, by value:\n";

bool IsWindowsPath(std::string_view path) {
  return path.size() >= 3 && std::isalpha(static_cast<unsigned char>(path[0])) && path[1] == ':' &&
         (path[2] == '\\' || path[2] == '/');
}

void PrintHelp() {
  std::fputs(kUsage, stdout);
  std::fputs(kOptions, stdout);
  for (int32_t value = 0; value < download::kResultCount; ++value) {
    std::printf("  %2d %s\n", value, download::ResultName(static_cast<download::Result>(value)));
  }
  std::printf("  %2d usage error\n  %2d the machine cannot be opened\n", kUsageExit, kMachineExit);
}

// One line saying why the download failed: the failure the downloader met on the wire, or what
// the result itself means when nothing on the wire went wrong.
void PrintCause(download::Result result, const download::FailureCause& cause) {
  if (result == download::Result::SUCCESSED || result == download::Result::CANCELED) return;
  if (cause.text.empty()) {
    const char* meaning = nullptr;
    switch (result) {
      case download::Result::HASH_VERIFY_NOT_PASS:
        meaning = "the downloaded file's digest differs from --hash; its .temp and .dlindex were "
                  "removed, so the next run starts over";
        break;
      case download::Result::INVALID_TARGET_FILE_PATH:
        meaning = "TARGET must name a file: it ends in a separator or its name holds one of "
                  "\\ / : * ? \" < > |";
        break;
      default:
        break;
    }
    if (meaning != nullptr) {
      std::fprintf(stderr, "pelorin-fetch: %s: %s\n", download::ResultName(result), meaning);
    }
    return;
  }
  std::fprintf(stderr, "pelorin-fetch: %s: %s", download::ResultName(result), cause.text.c_str());
  switch (cause.curl_code) {
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
    case CURLE_SSL_ISSUER_ERROR:
      std::fputs(" (is the server's CA trusted? PELORIN_CA_FILE names a PEM file of extra CAs)",
                 stderr);
      break;
    default:
      break;
  }
  std::fputs("\n", stderr);
}

std::string MiB(int64_t bytes) {
  char text[32];
  std::snprintf(text, sizeof(text), "%.1f MiB", static_cast<double>(bytes) / (1024.0 * 1024.0));
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string url;
  std::string target;
  int threads = 1;
  int hash_type = -1;
  std::string hash;
  bool verbose = false;
  // A stopped run keeps what has arrived, so Ctrl-C loses no more than kill -9 would.
  int save_policy = 1;
  int positional = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--verbose") {
      verbose = true;
    } else if (arg == "--threads") {
      const char* text = value();
      char* end = nullptr;
      long number = text != nullptr ? std::strtol(text, &end, 10) : 0;
      if (text == nullptr || *end != '\0' || number < 1 || number > 100) {
        std::fputs("pelorin-fetch: --threads wants a number from 1 to 100\n", stderr);
        return kUsageExit;
      }
      threads = static_cast<int>(number);
    } else if (arg == "--hash-type") {
      const char* text = value();
      std::string_view name = text != nullptr ? text : "";
      if (name == "md5") {
        hash_type = download::kHashTypeMd5;
      } else if (name == "crc32") {
        hash_type = download::kHashTypeCrc32;
      } else if (name == "sha1") {
        hash_type = download::kHashTypeSha1;
      } else if (name == "sha256") {
        hash_type = download::kHashTypeSha256;
      } else {
        std::fputs("pelorin-fetch: --hash-type wants md5, crc32, sha1 or sha256\n", stderr);
        return kUsageExit;
      }
    } else if (arg == "--hash") {
      const char* text = value();
      if (text == nullptr || *text == '\0') {
        std::fputs("pelorin-fetch: --hash wants the expected digest in hexadecimal\n", stderr);
        return kUsageExit;
      }
      hash = text;
    } else if (arg == "--slice-save-policy") {
      const char* text = value();
      std::string_view policy = text != nullptr ? text : "";
      if (policy != "0" && policy != "1" && policy != "2") {
        std::fputs("pelorin-fetch: --slice-save-policy wants 0, 1 or 2\n", stderr);
        return kUsageExit;
      }
      save_policy = policy[0] - '0';
    } else if (arg == "--help" || arg == "-h") {
      PrintHelp();
      return 0;
    } else if (!arg.empty() && arg[0] == '-' && arg.size() > 1) {
      std::fprintf(stderr, "pelorin-fetch: unknown option %s\n%s", argv[i], kUsage);
      return kUsageExit;
    } else if (positional == 0) {
      url = argv[i];
      ++positional;
    } else if (positional == 1) {
      target = argv[i];
      ++positional;
    } else {
      std::fputs(kUsage, stderr);
      return kUsageExit;
    }
  }
  if (positional != 2) {
    std::fputs(kUsage, stderr);
    return kUsageExit;
  }
  if ((hash_type >= 0) != !hash.empty()) {
    std::fprintf(stderr, "pelorin-fetch: %s\n",
                 hash.empty() ? "--hash-type needs --hash HEX, the expected digest"
                              : "--hash needs --hash-type md5|crc32|sha1|sha256");
    return kUsageExit;
  }

  std::string error;
  if (!platform::OpenCurrentFromEnvironment(&error)) {
    std::fprintf(stderr, "pelorin-fetch: %s\n", error.c_str());
    return kMachineExit;
  }
  if (!IsWindowsPath(target)) {
    // "dir/" names a directory: the separator must survive the conversion (which drops it) so
    // that the downloader refuses the path instead of writing dir.temp.
    const bool directory = !target.empty() && target.back() == '/';
    target = platform::Current().ToWindowsPath(target);
    if (directory && !target.empty() && target.back() != '\\') target += '\\';
  }

  // SIGINT and SIGTERM are taken by a thread of their own, which stops the download in order.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  download::Downloader downloader;
  downloader.set_thread_num(threads);
  downloader.set_slice_save_policy(save_policy);
  if (hash_type >= 0) downloader.set_hash(hash_type, hash);
  if (verbose) {
    downloader.set_verbose_callback(
        [](const std::string& line) { std::fwrite(line.data(), 1, line.size(), stderr); });
  }
  // The signal thread outlives main's locals, so it reaches the downloader only through these.
  static std::mutex stop_mutex;
  static download::Downloader* stop_target = nullptr;
  stop_target = &downloader;
  std::thread([stop_signals] {
    int signal_number = 0;
    if (sigwait(&stop_signals, &signal_number) != 0) return;
    std::lock_guard<std::mutex> lock(stop_mutex);
    if (stop_target != nullptr) stop_target->stop();
  }).detach();

  const bool show_progress = isatty(STDERR_FILENO) == 1;
  std::atomic<int64_t> total{-1};
  std::atomic<int64_t> received{0};
  download::ProgressCallback on_progress;
  download::SpeedCallback on_speed;
  if (show_progress) {
    on_progress = [&](int64_t file_size, int64_t bytes) {
      total = file_size;
      received = bytes;
    };
    on_speed = [&](int64_t bytes_per_second) {
      int64_t size = total.load();
      int64_t have = received.load();
      if (size > 0) {
        std::fprintf(stderr, "\r%5.1f%%  %s / %s  %s/s   ", 100.0 * have / size, MiB(have).c_str(),
                     MiB(size).c_str(), MiB(bytes_per_second).c_str());
      } else {
        std::fprintf(stderr, "\r%s  %s/s   ", MiB(have).c_str(), MiB(bytes_per_second).c_str());
      }
    };
  }
  download::Result result = downloader.start(url, target, nullptr, on_progress, on_speed).get();
  {
    std::lock_guard<std::mutex> lock(stop_mutex);
    stop_target = nullptr;
  }
  if (show_progress) std::fputs("\n", stderr);
  if (result == download::Result::HASH_VERIFY_NOT_PASS) {
    // The downloader keeps a failed run's files for a resume, but a resume of bytes whose digest
    // is wrong ends the same way every time: start the next run from nothing.
    platform::Current().RemoveFile(target + ".temp");
    platform::Current().RemoveFile(target + ".dlindex");
  }
  std::printf("%s\n", download::ResultName(result));
  std::fflush(stdout);
  PrintCause(result, downloader.last_failure_cause());
  return static_cast<int>(result);
}
