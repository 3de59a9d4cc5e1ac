// Undoes the A/W macros of windows.h whose names the machine's methods share (CreateMutex,
// LoadLibrary, RegSetValue, …): left in place they would rename those methods in any file that
// sees both. Include it right after whatever brought windows.h in (libcurl's header does, on
// Windows); code that calls these Windows functions names the W functions in full. Without
// windows.h it does nothing. No include guard: every inclusion undoes them again.
#undef CreateMutex
#undef OpenMutex
#undef LoadLibrary
#undef FindResource
#undef RemoveDirectory
#undef RegCreateKey
#undef RegDeleteKey
#undef RegDeleteValue
#undef RegQueryValue
#undef RegSetValue
#undef GetUserName
