// Code the build must refuse, one fault per PELORIN_CASE_* (cmake/FaultWarnings.cmake compiles
// each). Without a case the file is clean.
#include <cstdint>
#include <vector>

struct Pair {
  int first;
  int second;
};

#if defined(PELORIN_CASE_NARROWING)
int Narrowed(std::intptr_t handle) {
  int fd{handle};
  return fd;
}
#elif defined(PELORIN_CASE_UNINITIALIZED_MEMBER)
struct Counter {
  Counter() : start(limit - 1), limit(10) {}
  int start;
  int limit;
};
int Start() { return Counter().start; }
#elif defined(PELORIN_CASE_MISSING_RETURN)
int Sign(int value) {
  if (value > 0) return 1;
  if (value < 0) return -1;
}
#elif defined(PELORIN_CASE_SIGN_COMPARE)
bool Fits(const std::vector<int>& values, int limit) { return values.size() < limit; }
#endif

int main() { return Pair{1, 2}.first - 1; }
