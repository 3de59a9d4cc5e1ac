/*
 * Implements the routines every peer shares: the option-line parser, the journal writer, settings
 * lookup with an environment override, and the start, linger and exit sequence of peers without
 * IPC. Both the journal and peers.json resolve under MachineRoot(), unless $PELORIN_PEER_JOURNAL
 * names the journal.
 */
#include "peer_common.h"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "peer_host.h"
#include "platform/machine.h"
#include "shared/utc_time.h"

namespace peers {

using tools::UtcNow;

// Bare arguments are positional only until the first option and errors after it: "url --from x y"
// gives positional [url], options {from: x} and an error for "y".
OptionLine ReadOptionLine(int argc, char** argv, const std::vector<std::string>& known) {
  OptionLine line;
  for (int i = 1; i < argc; ++i) line.argv.emplace_back(argv[i]);
  for (size_t i = 0; i < line.argv.size(); ++i) {
    const std::string& arg = line.argv[i];
    if (arg.rfind("--", 0) != 0) {
      if (line.options.empty()) {
        line.positional.push_back(arg);
      } else {
        line.errors.push_back("stray argument \"" + arg + "\"");
      }
      continue;
    }
    const std::string name = arg.substr(2);
    // A trailing "--name" with nothing after it records an error and ends parsing.
    if (i + 1 >= line.argv.size()) {
      line.errors.push_back("option --" + name + " has no value");
      break;
    }
    // Unknown names are still stored, so the start entry shows what was passed.
    if (!known.empty() && std::find(known.begin(), known.end(), name) == known.end()) {
      line.errors.push_back("unknown option --" + name);
    }
    // The value is consumed either way; emplace keeps the first value of a repeated option and the
    // repeat is reported.
    if (!line.options.emplace(name, line.argv[++i]).second) {
      line.errors.push_back("option --" + name + " given twice");
    }
  }
  return line;
}

std::string MachineRoot() { return platform::Machine::DefaultRoot(); }

std::string JournalPath() {
  const char* path = std::getenv("PELORIN_PEER_JOURNAL");
  if (path != nullptr && *path != '\0') return path;
  return MachineRoot() + "/peers.jsonl";
}

void Journal(nlohmann::json entry) {
  entry["time"] = UtcNow();
  // time and pid overwrite any same-named members; the replace handler turns invalid UTF-8 from
  // arguments into replacement characters instead of throwing on dump.
  entry["pid"] = HostProcessId();
  // One write per line keeps lines of concurrent peers whole.
  AppendToHostFile(JournalPath(),
                   entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n");
}

nlohmann::json StartEntry(const std::string& program, const OptionLine& line) {
  return {{"event", "start"},
          {"program", program},
          {"argv", line.argv},
          {"options", line.options},
          {"positional", line.positional},
          {"errors", line.errors},
          {"cwd", HostWorkingDirectory()}};
}

// Later layers win: the default, then "*", then the program's own entry, then
// $PELORIN_PEER_LINGER_MS for linger only. A missing or unparsable peers.json, or non-integer
// members, leave earlier values.
Settings SettingsFor(const std::string& program, int64_t default_linger_ms) {
  Settings settings;
  settings.linger_ms = default_linger_ms;
  std::ifstream in(MachineRoot() + "/peers.json");
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    nlohmann::json all = nlohmann::json::parse(text.str(), nullptr, false);
    if (all.is_object()) {
      for (const char* key : {"*", program.c_str()}) {
        if (!all.contains(key) || !all[key].is_object()) continue;
        const nlohmann::json& s = all[key];
        if (s.contains("linger_ms") && s["linger_ms"].is_number_integer())
          settings.linger_ms = s["linger_ms"].get<int64_t>();
        if (s.contains("exit_code") && s["exit_code"].is_number_integer())
          settings.exit_code = s["exit_code"].get<int>();
      }
    }
  }
  const char* linger = std::getenv("PELORIN_PEER_LINGER_MS");
  // atoll yields 0 for non-numeric text, which makes Linger return at once.
  if (linger != nullptr && *linger != '\0') settings.linger_ms = std::atoll(linger);
  return settings;
}

void Linger(int64_t ms) {
  // Zero or negative means no wait.
  if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

int RunStartedPeer(const std::string& program, int client_type, int argc, char** argv,
                   const std::vector<std::string>& known_options, int64_t default_linger_ms) {
  OptionLine line = ReadOptionLine(argc, argv, known_options);
  nlohmann::json entry = StartEntry(program, line);
  // A client_type of 0 leaves the member out of the start entry.
  if (client_type != 0) entry["client_type"] = client_type;
  Journal(entry);
  const Settings settings = SettingsFor(program, default_linger_ms);
  Linger(settings.linger_ms);
  Journal({{"event", "exit"}, {"program", program}, {"exit_code", settings.exit_code}});
  return settings.exit_code;
}

}  // namespace peers
