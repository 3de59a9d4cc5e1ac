#pragma once

// What every peer stand-in shares: the peer journal, per-program settings, the option-line
// reader, and staying alive for a while so that process lookups find the peer.
//
// Journal: one JSON object per line, appended with a single write so that peers running at once
// never interleave lines. Path: $PELORIN_PEER_JOURNAL when set, else "peers.jsonl" in the machine
// root ($PELORIN_MACHINE or the default machine). Each start adds
//   {"event":"start","program":"PelorinStore.exe","pid":…,"argv":[…],"options":{…},
//    "positional":[…],"errors":[…],"cwd":"…","time":"…"}
// where "argv" is every argument after the program name exactly as received.
//
// Settings: "peers.json" in the machine root, {"<program>": {"linger_ms": N, "exit_code": N}}
// with "*" for every program; $PELORIN_PEER_LINGER_MS overrides "linger_ms" for all.

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace peers {

// An option line read the way the product writes it: "--name value" pairs. Arguments that do not
// start with "--" before any option are positional (a pseudo-protocol URL, for example).
struct OptionLine {
  std::vector<std::string> argv;  // everything after the program name
  std::map<std::string, std::string> options;
  std::vector<std::string> positional;
  std::vector<std::string> errors;  // options without a value, repeated or unknown options
};

// `known` lists the accepted option names; an empty list accepts any name.
OptionLine ReadOptionLine(int argc, char** argv, const std::vector<std::string>& known);

std::string MachineRoot();
std::string JournalPath();

// Appends `entry` with "time" and "pid" added.
void Journal(nlohmann::json entry);
// The start entry for `program`.
nlohmann::json StartEntry(const std::string& program, const OptionLine& line);

struct Settings {
  int64_t linger_ms = 0;
  int exit_code = 0;
};
// `default_linger_ms` applies when neither peers.json nor the environment names one.
Settings SettingsFor(const std::string& program, int64_t default_linger_ms);

// Stays alive for `ms` milliseconds (SIGTERM still ends the process at once). The peers on an IPC
// channel live by RunIpcPeer (peer_ipc.h) instead.
void Linger(int64_t ms);

// The usual life of a peer that the installer starts and does not wait for: journal the start,
// stay alive, journal the exit, return the exit code.
int RunStartedPeer(const std::string& program, int client_type, int argc, char** argv,
                   const std::vector<std::string>& known_options, int64_t default_linger_ms);

}  // namespace peers
