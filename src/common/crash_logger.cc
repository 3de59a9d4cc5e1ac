/*
 * Sets ExceptionHandler as the throw observer and gives the signal log the log path and the fixed
 * texts of the same "Crash!!!" line.
 */
#include "common/crash_logger.h"

#include "common/logger.h"
#include "platform/crash_log.h"

void ExceptionHandler(uint32_t code, const void* address) {
  LOG("Crash!!!, exception code: {}, exception address: {}", code, address);
}

void InstallCrashLogger() {
  platform::SetThrowObserver(&ExceptionHandler);
  platform::InstallFatalSignalLog(
      Logger::Instance().path(),
      {"ExceptionHandler", "Crash!!!, exception code: ", ", exception address: "});
}
