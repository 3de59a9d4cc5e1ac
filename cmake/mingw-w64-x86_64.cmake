# Cross build for 64-bit Windows with Debian's MinGW-w64 (the POSIX-threads flavour, which has
# std::thread and std::mutex). Libraries Debian does not ship for MinGW come from the prefix that
# scripts/windows-deps builds; pass it as PELORIN_WINDOWS_DEPS (scripts/build-windows does).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(PELORIN_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${PELORIN_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${PELORIN_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${PELORIN_MINGW_TRIPLE}-windres)
set(CMAKE_AR ${PELORIN_MINGW_TRIPLE}-gcc-ar-posix CACHE FILEPATH "")
set(CMAKE_RANLIB ${PELORIN_MINGW_TRIPLE}-gcc-ranlib-posix CACHE FILEPATH "")

# Try-compiles (and the dependency builds) see the deps prefixes too. PELORIN_WINDOWS_UI_DEPS
# lists the prefixes of the windows' libraries (the static Qt, libzip), kept apart so that
# rebuilding one does not rebuild the others.
list(APPEND CMAKE_TRY_COMPILE_PLATFORM_VARIABLES PELORIN_WINDOWS_DEPS PELORIN_WINDOWS_UI_DEPS
  QT_HOST_PATH QT_HOST_PATH_CMAKE_DIR)
set(CMAKE_FIND_ROOT_PATH /usr/${PELORIN_MINGW_TRIPLE})
if(PELORIN_WINDOWS_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${PELORIN_WINDOWS_DEPS})
endif()
if(PELORIN_WINDOWS_UI_DEPS)
  list(PREPEND CMAKE_FIND_ROOT_PATH ${PELORIN_WINDOWS_UI_DEPS})
  # The static Qt's package finds its host tools through QT_HOST_PATH (outside the root path).
  list(PREPEND CMAKE_PREFIX_PATH ${PELORIN_WINDOWS_UI_DEPS})
endif()
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

# Static libraries only: zlib's import library (libz.dll.a) would make every program need zlib1.dll
# beside it, and OpenSSL's CMake module looks for import libraries unless told otherwise.
set(ZLIB_LIBRARY /usr/${PELORIN_MINGW_TRIPLE}/lib/libz.a CACHE FILEPATH "")
set(ZLIB_INCLUDE_DIR /usr/${PELORIN_MINGW_TRIPLE}/include CACHE PATH "")
set(OPENSSL_USE_STATIC_LIBS ON)

# One self-contained .exe: the C++ runtime and winpthread linked in, so a program runs on a
# Windows (or Wine) without MinGW's DLLs beside it.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
set(CMAKE_MODULE_LINKER_FLAGS_INIT "-static -static-libgcc -static-libstdc++")
# Windows 10 API (SHGetKnownFolderPath, the storage property queries, WinHTTP options).
set(CMAKE_C_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")

# Programs built for the target run under Wine when a build step or ctest needs to run them.
if(NOT CMAKE_CROSSCOMPILING_EMULATOR AND EXISTS /usr/lib/wine/wine64)
  set(CMAKE_CROSSCOMPILING_EMULATOR /usr/lib/wine/wine64)
endif()
