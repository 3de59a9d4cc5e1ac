/*
 * Operations of the machine report failure as Windows system error codes, under names that follow
 * the Windows ERROR_ constants, so callers can test them as they would on Windows. Every operation
 * answers one WinError, where kErrorSuccess means it worked and any other value names why it did
 * not. The constants are not in numeric order, so a new one must be checked against every value
 * already listed to avoid giving one number two names.
 */
#pragma once

#include <cstdint>

namespace platform {

// Operations of the machine answer with the Windows error code that the same operation gives on
// Windows, so product code keeps the retry and reporting rules it would have there. 0 is success.
using WinError = uint32_t;

// Only this value means success; any nonzero code is a failure.
inline constexpr WinError kErrorSuccess = 0;
inline constexpr WinError kErrorInvalidFunction = 1;
inline constexpr WinError kErrorFileNotFound = 2;
inline constexpr WinError kErrorPathNotFound = 3;
inline constexpr WinError kErrorAccessDenied = 5;
inline constexpr WinError kErrorInvalidHandle = 6;
inline constexpr WinError kErrorNotEnoughMemory = 8;
inline constexpr WinError kErrorInvalidData = 13;
inline constexpr WinError kErrorNotReady = 21;
inline constexpr WinError kErrorWriteProtect = 19;
inline constexpr WinError kErrorSharingViolation = 32;
// The answer for a read that starts at or past the end of a file.
inline constexpr WinError kErrorHandleEof = 38;
inline constexpr WinError kErrorNotSupported = 50;
inline constexpr WinError kErrorFileExists = 80;
inline constexpr WinError kErrorInvalidParameter = 87;
inline constexpr WinError kErrorDiskFull = 112;
// The answer when a caller's buffer is too small for the result.
inline constexpr WinError kErrorInsufficientBuffer = 122;
inline constexpr WinError kErrorInvalidName = 123;
inline constexpr WinError kErrorDirNotEmpty = 145;
inline constexpr WinError kErrorBadPathname = 161;
inline constexpr WinError kErrorAlreadyExists = 183;
inline constexpr WinError kErrorFilenameExcedRange = 206;
// The answer when a value or name is longer than the room given, so the caller may ask again with
// more.
inline constexpr WinError kErrorMoreData = 234;
// The answer that ends an enumeration once every item has been returned.
inline constexpr WinError kErrorNoMoreItems = 259;
inline constexpr WinError kErrorDirectory = 267;
// An operation that gave up waiting.
inline constexpr WinError kErrorTimeout = 1460;
inline constexpr WinError kErrorCancelled = 1223;
inline constexpr WinError kErrorNoAssociation = 1155;
inline constexpr WinError kErrorBadFormat = 11;
inline constexpr WinError kErrorResourceTypeNotFound = 1813;
inline constexpr WinError kErrorResourceNameNotFound = 1814;
inline constexpr WinError kErrorKeyDeleted = 1018;
inline constexpr WinError kErrorBadExeFormat = 193;
inline constexpr WinError kErrorModNotFound = 126;
inline constexpr WinError kErrorTooManyOpenFiles = 4;
inline constexpr WinError kErrorNotSameDevice = 17;
inline constexpr WinError kErrorGenFailure = 31;
inline constexpr WinError kErrorBrokenPipe = 109;
inline constexpr WinError kErrorCantResolveFilename = 1921;
inline constexpr WinError kErrorIoDevice = 1117;

}  // namespace platform
