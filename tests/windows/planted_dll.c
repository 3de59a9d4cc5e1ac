// A DLL an attacker could drop beside an installer in a Downloads folder, under the name of a
// system library: loaded, it leaves "planted_dll_loaded.mark" beside itself. It exports one
// WinHTTP function, so that a program importing just that one from winhttp.dll starts with it.

#include <windows.h>

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  wchar_t path[MAX_PATH + 32];
  DWORD length = GetModuleFileNameW(instance, path, MAX_PATH);
  if (length == 0 || length >= MAX_PATH) return TRUE;
  while (length > 0 && path[length - 1] != L'\\') --length;
  lstrcpyW(path + length, L"planted_dll_loaded.mark");
  HANDLE mark = CreateFileW(path, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
  if (mark != INVALID_HANDLE_VALUE) CloseHandle(mark);
  return TRUE;
}

__declspec(dllexport) BOOL WINAPI WinHttpCheckPlatform(void) { return FALSE; }
