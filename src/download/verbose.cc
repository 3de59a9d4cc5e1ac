#include "download/verbose.h"

#include <cstdarg>
#include <cstdio>
#include <string>

namespace download {

void Verbose(const Options& options, const char* format, ...) {
  if (!options.verbose_callback) return;
  // Start at 1 KiB and grow by 1 KiB until the text fits, so the common short line costs no
  // measuring pass.
  std::string text(1024, '\0');
  for (;;) {
    va_list args;
    va_start(args, format);
    int needed = std::vsnprintf(text.data(), text.size(), format, args);
    va_end(args);
    if (needed < 0) return;
    if (static_cast<size_t>(needed) < text.size()) {
      text.resize(static_cast<size_t>(needed));
      break;
    }
    text.resize(text.size() + 1024);
  }
  options.verbose_callback(text);
}

}  // namespace download
