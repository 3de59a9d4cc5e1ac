// The control of the planted-DLL check: a program that imports winhttp.dll the ordinary way, at
// start. Beside a planted winhttp.dll it loads that one, which shows the check can see a planted
// DLL being loaded.

#include <windows.h>
#include <winhttp.h>

int main(void) { return WinHttpCheckPlatform() ? 0 : 1; }
