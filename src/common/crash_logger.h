#pragma once

// The installer's crash logger: a trace in the installer's log of every C++ exception, when it is
// thrown (first chance, also when a later handler catches it), and of every fatal signal, before
// the process ends. It never changes how an exception or a signal is handled.
//
//   [Sat Dec 12 23:42:51 2026] ExceptionHandler: Crash!!!, exception code: 3765269347, exception
//   address: 0x55d0c2a4f1b3
//
// The code is the one a Windows build logs: 3765269347 (0xE06D7363) for a C++ exception, the
// exception code of the fault for a signal (3221225477 for an access violation).

#include <cstdint>

// Installs both hooks; the logger must be running (its file receives the signal lines). Call once
// from start-up, on the main thread.
void InstallCrashLogger();

// Logs one "Crash!!!" line; the throw hook calls it. Any thread.
void ExceptionHandler(uint32_t code, const void* address);
