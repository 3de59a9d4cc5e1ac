// pelorin-backend: the local stand-in for the installer's back-end. See options.cc for the
// behaviour it promises (--help).

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "analytics_key.h"
#include "analytics_port.h"
#include "analytics_print.h"
#include "content.h"
#include "http_front.h"
#include "journal.h"
#include "options.h"
#include "state.h"
#include "tls_material.h"
#include "update_signer.h"

namespace {

namespace fs = std::filesystem;

// Uses $XDG_STATE_HOME/pelorin/backend when that variable is set and non-empty. Otherwise it uses
// ~/.local/state under HOME, or under the current directory when HOME is unset.
std::string DefaultStateDir() {
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg != nullptr && *xdg != '\0') return std::string(xdg) + "/pelorin/backend";
  const char* home = std::getenv("HOME");
  return std::string(home != nullptr ? home : ".") + "/.local/state/pelorin/backend";
}

// When the path cannot be made absolute, it is returned as given instead of failing.
std::string Absolute(const std::string& path) {
  std::error_code ec;
  fs::path p = fs::absolute(path, ec);
  return ec ? path : p.lexically_normal().string();
}

// Startup failures use exit code 2, the same as command-line errors.
int Fail(const std::string& message) {
  std::fprintf(stderr, "pelorin-backend: %s\n", message.c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  backend::Options options;
  std::string error;
  switch (backend::ParseOptions(argc, argv, &options, &error)) {
    case backend::ParseOutcome::kHelp:
      std::fputs(backend::HelpText(), stdout);
      return 0;
    case backend::ParseOutcome::kError:
      std::fprintf(stderr, "pelorin-backend: %s (see --help)\n", error.c_str());
      return 2;
    case backend::ParseOutcome::kRun:
      break;
  }
  // Printing a journal returns before any signal mask, directory, key or port is set up.
  if (!options.print_analytics.empty())
    return backend::PrintAnalyticsJournal(options.print_analytics, stdout);

  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGHUP);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  // Blocking has to happen before HttpFront and AnalyticsPort start their threads. Otherwise a
  // signal could reach a worker thread and take its default action there instead of reaching the
  // sigwait loop.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);  // a client that hangs up must not end the server

  const std::string state_dir =
      Absolute(options.state_dir.empty() ? DefaultStateDir() : options.state_dir);
  const std::string uploads_dir = state_dir + "/uploads";
  std::error_code ec;
  fs::create_directories(uploads_dir, ec);
  if (ec) return Fail("cannot create " + uploads_dir + ": " + ec.message());

  // Certificates come from the first of these that applies: the given --cert/--key files, a
  // generated faulty certificate, or the state directory's own CA and server certificate. With
  // --cert, ca_cert stays empty unless --ca is given.
  backend::TlsFiles tls;
  if (!options.cert_file.empty()) {
    tls.server_cert = Absolute(options.cert_file);
    tls.server_key = Absolute(options.key_file);
    tls.ca_cert = options.ca_file.empty() ? "" : Absolute(options.ca_file);
  } else if (!options.cert_fault.empty()) {
    if (!backend::MakeFaultyServerCert(state_dir, options.cert_fault, &tls, &error)) {
      return Fail(error);
    }
  } else if (!backend::EnsureTlsFiles(state_dir, &tls, &error)) {
    return Fail(error);
  }

  backend::Journal journal;
  const std::string journal_path =
      Absolute(options.journal_file.empty() ? state_dir + "/journal.jsonl" : options.journal_file);
  // Open empties the file, so each run's journal starts with no lines.
  if (!journal.Open(journal_path, &error)) return Fail(error);

  // An empty content_dir is allowed; only a directory that is given but missing stops startup.
  if (!options.content_dir.empty() && !fs::is_directory(options.content_dir)) {
    return Fail("content directory " + options.content_dir + " does not exist");
  }
  backend::ContentDir content(options.content_dir);

  backend::State state(options.scenario_file.empty() ? "" : Absolute(options.scenario_file));
  // The scenario is first loaded here, before any port listens, so a bad scenario file ends
  // startup instead of being served.
  if (!state.Reload(&error)) return Fail(error);

  std::string update_key = backend::kDevelopmentUpdateKey;
  if (!options.update_key_file.empty()) {
    std::ifstream key_file(options.update_key_file);
    if (!key_file) return Fail("cannot read " + options.update_key_file);
    // The whole file replaces the development key; Load then decides whether the text is a usable
    // key.
    update_key.assign(std::istreambuf_iterator<char>(key_file), {});
  }
  backend::UpdateSigner signer;
  if (!signer.Load(update_key, &error)) return Fail(error);

  backend::HttpFront front(options, &state, &content, &journal, &signer, uploads_dir);
  // Start returns only after the ports are bound, so the ready line below never announces a port
  // that refuses connections.
  if (!front.Start(tls, &error)) return Fail(error);
  std::string analytics_key = backend::kDevelopmentAnalyticsKey;
  if (!options.analytics_key_file.empty()) {
    std::ifstream key_file(options.analytics_key_file);
    if (!key_file) return Fail("cannot read " + options.analytics_key_file);
    analytics_key.assign(std::istreambuf_iterator<char>(key_file), {});
  }
  backend::AnalyticsPort analytics(&state, &journal, analytics_key);
  if (!analytics.Start(options.host, options.analytics_port, &error)) return Fail(error);

  // ordered_json keeps the members in the order written here when the line is printed.
  nlohmann::ordered_json ready = {{"event", "ready"},
                                  {"pid", static_cast<int>(getpid())},
                                  {"host", options.host},
                                  {"https_port", front.https_port()},
                                  {"http_port", front.http_port()},
                                  {"analytics_port", analytics.port()},
                                  {"admin_port", front.admin_port()},
                                  {"ca_file", tls.ca_cert},
                                  {"state_dir", state_dir},
                                  {"journal", journal_path},
                                  {"content_dir", content.root()}};
  std::fprintf(stderr, "pelorin-backend: CA certificate at %s\n", tls.ca_cert.c_str());
  // This is the only line written to stdout; every diagnostic goes to stderr.
  std::printf("%s\n", ready.dump().c_str());
  std::fflush(stdout);

  for (;;) {
    int sig = 0;
    // sigwait takes the blocked signals on this thread; a failed wait is simply retried.
    if (sigwait(&signals, &sig) != 0) continue;
    if (sig == SIGHUP) {
      if (state.Reload(&error)) {
        std::fprintf(stderr, "pelorin-backend: scenario reloaded\n");
      } else {
        std::fprintf(stderr, "pelorin-backend: reload failed, keeping the old scenario: %s\n",
                     error.c_str());
      }
      continue;
    }
    // Any signal other than SIGHUP, that is SIGINT or SIGTERM, leaves the loop and shuts down.
    break;
  }
  // A transfer stuck in a slow client's socket must not keep the process alive for long.
  std::thread([] {
    // If the Stop calls below are still blocked three seconds after shutdown begins, this detached
    // thread ends the process with code 0 and runs no destructors.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::_Exit(0);
  }).detach();
  analytics.Stop();
  front.Stop();
  return 0;
}
