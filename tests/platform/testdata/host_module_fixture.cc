// A module built against the test program as the window kit is built against the installer: it
// imports PelorinTestHostValue from the placeholder module name (host_module_test.cc).
extern "C" int PelorinTestHostValue();

extern "C" __declspec(dllexport) int FixtureCallsHost() { return PelorinTestHostValue() + 1; }
