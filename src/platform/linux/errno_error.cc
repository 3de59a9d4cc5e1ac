/*
 * Translates a POSIX errno value into the nearest WinError so host failures surface as
 * Windows-style codes; several errno values share one code (EACCES, EPERM and EISDIR all become
 * access denied), and zero maps to success.
 */
#include "platform/linux/host_util.h"

#include <cerrno>

namespace platform {

WinError WinErrorFromErrno(int err) {
  switch (err) {
    case 0:
      return kErrorSuccess;
    case ENOENT:
      return kErrorFileNotFound;
    case ENOTDIR:
      return kErrorPathNotFound;
    case EACCES:
    case EPERM:
    case EISDIR:
      return kErrorAccessDenied;
    case EEXIST:
      return kErrorAlreadyExists;
    case ENOTEMPTY:
      return kErrorDirNotEmpty;
    case ENOSPC:
    case EDQUOT:
    case EFBIG:
      return kErrorDiskFull;
    case EROFS:
      return kErrorWriteProtect;
    case EBUSY:
    case ETXTBSY:
      return kErrorSharingViolation;
    case ENAMETOOLONG:
      return kErrorFilenameExcedRange;
    case EINVAL:
      return kErrorInvalidParameter;
    case ENOMEM:
      return kErrorNotEnoughMemory;
    case EBADF:
      return kErrorInvalidHandle;
    case EXDEV:
      return kErrorNotSameDevice;
    case EMFILE:
    case ENFILE:
      return kErrorTooManyOpenFiles;
    case ENOEXEC:
      return kErrorBadExeFormat;
    case ELOOP:
      return kErrorCantResolveFilename;
    case ETIMEDOUT:
      return kErrorTimeout;
    case EPIPE:
      return kErrorBrokenPipe;
    case EIO:
      return kErrorIoDevice;
    case ENOSYS:
    case EOPNOTSUPP:
      return kErrorNotSupported;
    // Any errno not listed here, Linux-only values included, falls back to the general failure
    // code, so each input yields some WinError.
    default:
      return kErrorGenFailure;
  }
}

}  // namespace platform
