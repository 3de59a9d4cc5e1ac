// The replay driver: a fuzz target built with the ordinary compiler and this main instead of
// libFuzzer's runs each checked-in input once, so that the ordinary build keeps every target
// compiling and its tests fail when a change brings a fixed crash back.
//
//   fuzz_replay_<name> PATH...
//
// Every regular file of each PATH (a file, or a folder walked recursively, in name order) is
// passed to LLVMFuzzerTestOneInput once, as libFuzzer would pass it. A PATH that does not exist
// is skipped (a target may have no crash cases yet); no input at all is an error, as is a target
// that returns anything but 0. A crash of the target ends the program with its signal: it prints
// the input's path first, so the failing test names it.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

namespace {

namespace fs = std::filesystem;

bool ReadWhole(const fs::path& path, std::vector<uint8_t>* bytes) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  bytes->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  return !in.bad();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH...\n", argv[0]);
    return 2;
  }
  if (LLVMFuzzerInitialize) LLVMFuzzerInitialize(&argc, &argv);

  std::vector<fs::path> inputs;
  for (int i = 1; i < argc; ++i) {
    const fs::path root = argv[i];
    std::error_code ec;
    if (fs::is_regular_file(root, ec)) {
      inputs.push_back(root);
      continue;
    }
    if (!fs::is_directory(root, ec)) {
      std::printf("skipped %s: not there\n", argv[i]);
      continue;
    }
    std::vector<fs::path> found;
    for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->is_regular_file(ec)) found.push_back(it->path());
    }
    if (ec) {
      std::fprintf(stderr, "cannot list %s: %s\n", argv[i], ec.message().c_str());
      return 1;
    }
    std::sort(found.begin(), found.end());
    inputs.insert(inputs.end(), found.begin(), found.end());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "no inputs: a target replays at least its seed corpus\n");
    return 1;
  }

  std::vector<uint8_t> bytes;
  for (const fs::path& input : inputs) {
    if (!ReadWhole(input, &bytes)) {
      std::fprintf(stderr, "cannot read %s\n", input.c_str());
      return 1;
    }
    // Named before it runs: a crash ends the program before anything else could be printed.
    std::printf("%s (%zu bytes)\n", input.c_str(), bytes.size());
    std::fflush(stdout);
    // A copy of exactly the input's size, as libFuzzer hands over (never a null pointer, even
    // for an empty input), so that a read past the end meets the sanitizers in a sanitizer build.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[bytes.size()]);
    std::copy(bytes.begin(), bytes.end(), exact.get());
    const int result = LLVMFuzzerTestOneInput(exact.get(), bytes.size());
    if (result != 0) {
      std::fprintf(stderr, "%s: the target returned %d\n", input.c_str(), result);
      return 1;
    }
  }
  std::printf("replayed %zu inputs\n", inputs.size());
  return 0;
}
