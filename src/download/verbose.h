#pragma once

#include "download/options.h"

namespace download {

// Formats a diagnostic line printf-style and hands it to the verbose callback of `options`; does
// nothing (not even the formatting) when no callback is set.
void Verbose(const Options& options, const char* format, ...) __attribute__((format(printf, 2, 3)));

}  // namespace download
