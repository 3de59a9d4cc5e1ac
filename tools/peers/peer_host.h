#pragma once

// What the peer stand-ins need from the host beyond the machine: their process id, the working
// directory, a line appended whole to the journal, and an orderly stop on request (SIGTERM or
// SIGINT on Linux; a Windows process is ended from outside and has no such request, so there the
// wait only waits).

#include <chrono>
#include <string>

namespace peers {

int HostProcessId();
std::string HostWorkingDirectory();
// Appends `text` to the file at the host path `path` with one write, so that lines of peers
// writing at once stay whole. Failures are ignored: the journal is best effort.
void AppendToHostFile(const std::string& path, const std::string& text);

// Blocks the stop requests in the calling thread and every thread it starts afterwards, so that
// only WaitForStop takes them. Call before any thread starts.
void BlockStopRequests();
// Waits until `deadline` or a stop request, whichever comes first; true (and the signal number)
// when a request came.
bool WaitForStop(std::chrono::steady_clock::time_point deadline, int* signal_number);

}  // namespace peers
