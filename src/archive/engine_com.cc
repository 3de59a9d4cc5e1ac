/*
 * Turns the engine's result codes into readable texts. HRESULTs go through a fixed table of common
 * failures and fall back to their hex code. Extraction operation results go through the kOp
 * constants and fall back to their number.
 */
#include "archive/engine_com.h"

#include <fmt/format.h>

namespace archive::engine {

// Casting to uint32_t first prints the code as eight unsigned hex digits, so a failure reads as
// 0x80004005 rather than as a negative value.
std::string HexCode(HRESULT hr) { return fmt::format("0x{:08X}", static_cast<uint32_t>(hr)); }

std::string DescribeHresult(HRESULT hr) {
  // Switching on the unsigned value lets the cases be written as the usual 0x8… literals without
  // signed conversion.
  switch (static_cast<uint32_t>(hr)) {
    case 0x80004001u:
      return "not implemented";
    case 0x80004004u:
      return "cancelled";
    case 0x80004005u:
      return "unspecified failure";
    case 0x8007000Eu:
      return "out of memory";
    case 0x80070057u:
      return "invalid argument";
    default:
      return "engine error " + HexCode(hr);
  }
}

std::string DescribeOperationResult(int32_t result) {
  switch (result) {
    case kOpUnsupportedMethod:
      return "unsupported compression method";
    case kOpDataError:
      return "data error";
    case kOpCrcError:
      return "CRC error";
    case kOpUnavailable:
      return "data unavailable";
    case kOpUnexpectedEnd:
      return "unexpected end of data";
    case kOpDataAfterEnd:
      return "data after the end";
    case kOpIsNotArc:
      return "not an archive";
    case kOpHeadersError:
      return "headers error";
    case kOpWrongPassword:
      return "encrypted (no password is given)";
    default:
      return fmt::format("operation result {}", result);
  }
}

}  // namespace archive::engine
