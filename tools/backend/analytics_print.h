#pragma once

// --print-analytics: the analytics lines of a journal in readable form, one block per frame.

#include <cstdio>
#include <string>

namespace backend {

// Prints every analytics entry of the journal at `path` to `out`. Returns the process exit code
// (0, or 2 when the file cannot be read); lines that are not JSON are reported and skipped.
int PrintAnalyticsJournal(const std::string& path, FILE* out);

}  // namespace backend
