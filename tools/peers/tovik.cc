// tovik.dll stand-in: the device-identifier library the installer loads at run time. Two exports:
//   int a1(const char* app_key, int, const char*, const char*, const char*, int)
//       initialises the library for `app_key`; 0 on success, 1 for an empty key.
//   int b(const char* app_key, char* out, int size)
//       writes the identifier, zero-terminated, into `out`; 0 on success; 2 before a1 or for
//       another key, 3 when `out` is null or `size` is too small for the text and its zero.
// The identifier is "t36-" and 32 lower-case hexadecimal digits, stable for one machine: derived
// from the host's machine id and the machine root ($PELORIN_MACHINE), so two machines on one
// host differ. Self-contained on purpose: it is loaded into the installer's process and must not
// bring a second copy of the product's libraries with it.

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

namespace {

std::mutex g_mutex;  // guards g_key and g_id
std::string g_key;
std::string g_id;

uint64_t Fnv1a(const std::string& text, uint64_t seed) {
  uint64_t h = seed;
  for (unsigned char c : text) {
    h ^= c;
    h *= 0x100000001b3ull;
  }
  return h;
}

std::string MakeIdentifier() {
  std::string seed;
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    std::ifstream in(path);
    if (in && std::getline(in, seed) && !seed.empty()) break;
  }
  const char* root = std::getenv("PELORIN_MACHINE");
  seed += '|';
  seed += root != nullptr ? root : "";
  char text[40];
  std::snprintf(text, sizeof text, "t36-%016llx%016llx",
                static_cast<unsigned long long>(Fnv1a(seed, 0xcbf29ce484222325ull)),
                static_cast<unsigned long long>(Fnv1a(seed, 0x84222325cbf29ce4ull)));
  return text;
}

}  // namespace

extern "C" __attribute__((visibility("default"))) int a1(const char* app_key, int, const char*,
                                                         const char*, const char*, int) {
  if (app_key == nullptr || *app_key == '\0') return 1;
  std::lock_guard<std::mutex> lock(g_mutex);
  g_key = app_key;
  g_id = MakeIdentifier();
  return 0;
}

extern "C" __attribute__((visibility("default"))) int b(const char* app_key, char* out, int size) {
  std::lock_guard<std::mutex> lock(g_mutex);
  if (g_key.empty() || app_key == nullptr || g_key != app_key) return 2;
  if (out == nullptr || size < 0 || static_cast<size_t>(size) < g_id.size() + 1) return 3;
  std::memcpy(out, g_id.c_str(), g_id.size() + 1);
  return 0;
}
