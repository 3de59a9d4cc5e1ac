/*
 * Encodes and decodes a tagged binary format in which each field is a head, carrying a 4-bit type
 * and a tag, followed by a big-endian payload. TagWriter appends to out_ and always picks the
 * narrowest integer and string-length form. Maps and lists are a head, then a count written as an
 * integer field with tag 0, then their elements. TagReader walks data_ with pos_ and expects
 * fields in rising tag order. Each Read finds its tag with Find, which skips lower tags through
 * SkipField, and returns 0 or a negative code with message_ set. depth_ bounds nesting of structs.
 */
#include "report/tag_codec.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace lumora {
namespace {

// Nesting beyond this is not a frame any client writes; refusing it keeps the recursion bounded.
constexpr int kMaxDepth = 64;

}  // namespace

// --- writing ---------------------------------------------------------------------------------

void TagWriter::Put(uint64_t value, int bytes) {
  // Example: Put(0x0102, 2) appends 0x01 then 0x02.
  for (int i = bytes - 1; i >= 0; --i) out_.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

void TagWriter::WriteHead(uint8_t type, uint8_t tag) {
  // Tags 0 to 14 fit in the high nibble of one byte. A 15 there means the real tag follows in a
  // second byte, so tag 20 becomes 0xF0|type followed by 0x14.
  if (tag < 15) {
    out_.push_back(static_cast<char>((tag << 4) | type));
  } else {
    out_.push_back(static_cast<char>(0xF0 | type));
    out_.push_back(static_cast<char>(tag));
  }
}

void TagWriter::WriteInt8(int8_t value, uint8_t tag) {
  // Zero takes no payload, only a kTypeZero head; every integer and floating reader accepts that
  // head as 0.
  if (value == 0) {
    WriteHead(kTypeZero, tag);
    return;
  }
  WriteHead(kTypeInt8, tag);
  Put(static_cast<uint8_t>(value), 1);
}

void TagWriter::WriteInt16(int16_t value, uint8_t tag) {
  // Each width hands off to the next narrower one while the value fits. WriteInt64(300, 2) thus
  // ends in WriteInt16 and emits the head plus 0x01 0x2C.
  if (value >= -128 && value <= 127) return WriteInt8(static_cast<int8_t>(value), tag);
  WriteHead(kTypeInt16, tag);
  Put(static_cast<uint16_t>(value), 2);
}

void TagWriter::WriteInt32(int32_t value, uint8_t tag) {
  if (value >= -32768 && value <= 32767) return WriteInt16(static_cast<int16_t>(value), tag);
  WriteHead(kTypeInt32, tag);
  Put(static_cast<uint32_t>(value), 4);
}

void TagWriter::WriteInt64(int64_t value, uint8_t tag) {
  if (value >= INT32_MIN && value <= INT32_MAX) return WriteInt32(static_cast<int32_t>(value), tag);
  WriteHead(kTypeInt64, tag);
  Put(static_cast<uint64_t>(value), 8);
}

void TagWriter::WriteFloat(float value, uint8_t tag) {
  uint32_t bits;
  std::memcpy(&bits, &value, 4);
  WriteHead(kTypeFloat, tag);
  Put(bits, 4);
}

void TagWriter::WriteDouble(double value, uint8_t tag) {
  uint64_t bits;
  std::memcpy(&bits, &value, 8);
  WriteHead(kTypeDouble, tag);
  Put(bits, 8);
}

void TagWriter::WriteString(std::string_view value, uint8_t tag) {
  // Lengths up to 255 take one byte. Longer strings take a four-byte length.
  if (value.size() < 256) {
    WriteHead(kTypeString1, tag);
    Put(value.size(), 1);
  } else {
    WriteHead(kTypeString4, tag);
    Put(value.size(), 4);
  }
  out_.append(value);
}

void TagWriter::WriteStringMap(const StringMap& map, uint8_t tag) {
  WriteHead(kTypeMap, tag);
  // The count carries tag 0 because readers fetch it with ReadInt32(..., 0, true). Keys then go at
  // tag 0 and values at tag 1, the order ReadMapLike expects.
  WriteInt32(static_cast<int32_t>(map.size()), 0);
  for (const auto& [key, value] : map) {
    WriteString(key, 0);
    WriteString(value, 1);
  }
}

// Keeps the caller's order and any repeated keys. A reader filling a StringMap keeps the last
// value for each repeated key.
void TagWriter::WriteStringPairs(const std::vector<std::pair<std::string, std::string>>& pairs,
                                 uint8_t tag) {
  WriteHead(kTypeMap, tag);
  WriteInt32(static_cast<int32_t>(pairs.size()), 0);
  for (const auto& [key, value] : pairs) {
    WriteString(key, 0);
    WriteString(value, 1);
  }
}

void TagWriter::WriteBytesMap(const StringMap& map, uint8_t tag) {
  WriteHead(kTypeMap, tag);
  WriteInt32(static_cast<int32_t>(map.size()), 0);
  for (const auto& [key, value] : map) {
    WriteString(key, 0);
    WriteBytes(value, 1);
  }
}

void TagWriter::WriteBytes(std::string_view bytes, uint8_t tag) {
  WriteHead(kTypeBytes, tag);
  // This payload-less Int8 head comes before the length; SkipField and ReadBytes both require it.
  WriteHead(kTypeInt8, 0);
  WriteInt32(static_cast<int32_t>(bytes.size()), 0);
  out_.append(bytes);
}

void TagWriter::WriteStructList(const std::vector<std::string>& elements, uint8_t tag) {
  WriteHead(kTypeList, tag);
  WriteInt32(static_cast<int32_t>(elements.size()), 0);
  // Elements are appended exactly as given. ReadStructList reads each one as a struct at tag 0, so
  // each must already carry that begin head and its end marker.
  for (const std::string& element : elements) out_.append(element);
}

// --- reading ---------------------------------------------------------------------------------

int TagReader::Error(int code, const char* format, ...) {
  char buffer[32];  // messages are cut to 31 characters
  va_list args;
  va_start(args, format);
  std::vsnprintf(buffer, sizeof buffer, format, args);
  va_end(args);
  message_ = buffer;
  // Returning the code lets a caller write `return Error(...)` in one step.
  return code;
}

bool TagReader::Need(size_t bytes) {
  // Compares against what remains instead of computing pos_ + bytes, so a huge length taken from
  // the input cannot wrap the sum. pos_ never passes data_.size(), because every advance of pos_
  // here is checked first.
  if (data_.size() - pos_ >= bytes) return true;
  Error(kCodecMalformed, "buffer overflow when peekBuf, over %u.",
        static_cast<unsigned>(pos_ + bytes));
  return false;
}

uint64_t TagReader::Get(int bytes) {
  uint64_t value = 0;
  // Reads big-endian and does no bounds check; the caller must have called Need(bytes).
  for (int i = 0; i < bytes; ++i) value = (value << 8) | static_cast<uint8_t>(data_[pos_ + i]);
  pos_ += bytes;
  return value;
}

bool TagReader::PeekHead(Head* head) {
  if (!Need(1)) return false;
  // Only looks at the head: pos_ stays put, and the caller adds head->size when it consumes the
  // head.
  const uint8_t first = static_cast<uint8_t>(data_[pos_]);
  head->type = first & 0x0F;
  head->tag = first >> 4;
  head->size = 1;
  if (head->tag == 15) {
    if (!Need(2)) return false;
    head->tag = static_cast<uint8_t>(data_[pos_ + 1]);
    head->size = 2;
  }
  return true;
}

int TagReader::Find(uint8_t tag, Head* head) {
  for (;;) {
    // Returns 1 with pos_ past the wanted head, 0 when the field is absent, or a negative code.
    // End of data, a struct end or a higher tag all mean absent, and pos_ stays at that head so a
    // later read can still find it. Example: seeking tag 3 over tags 1 and 5 skips field 1 and
    // stops before field 5.
    if (pos_ >= data_.size()) return 0;
    if (!PeekHead(head)) return kCodecMalformed;
    if (head->type == kTypeStructEnd) return 0;
    if (head->tag > tag) return 0;
    pos_ += head->size;
    if (head->tag == tag) return 1;
    if (int rc = SkipField(head->type); rc < 0) return rc;
  }
}

int TagReader::Absent(uint8_t tag, bool required) {
  // An absent optional field returns 0 and leaves the output untouched, so the caller's prior
  // value serves as the default.
  if (!required) return 0;
  return Error(kCodecMalformed, "require field not exist, tag: %d", tag);
}

int TagReader::SkipToStructEnd() {
  for (;;) {
    Head head;
    if (!PeekHead(&head)) return kCodecMalformed;
    pos_ += head.size;
    // Consumes the end marker itself, so pos_ ends just after the struct.
    if (head.type == kTypeStructEnd) return 0;
    if (int rc = SkipField(head.type); rc < 0) return rc;
  }
}

int TagReader::SkipField(uint8_t type) {
  switch (type) {
    case kTypeInt8:
      return Need(1) ? (pos_ += 1, 0) : kCodecMalformed;
    case kTypeInt16:
      return Need(2) ? (pos_ += 2, 0) : kCodecMalformed;
    case kTypeInt32:
    case kTypeFloat:
      return Need(4) ? (pos_ += 4, 0) : kCodecMalformed;
    case kTypeInt64:
    case kTypeDouble:
      return Need(8) ? (pos_ += 8, 0) : kCodecMalformed;
    case kTypeString1: {
      if (!Need(1)) return kCodecMalformed;
      size_t length = Get(1);
      return Need(length) ? (pos_ += length, 0) : kCodecMalformed;
    }
    case kTypeString4: {
      if (!Need(4)) return kCodecMalformed;
      size_t length = Get(4);
      return Need(length) ? (pos_ += length, 0) : kCodecMalformed;
    }
    case kTypeMap:
    case kTypeList: {
      int32_t count = 0;
      // The count is itself an integer field and must carry tag 0.
      if (int rc = ReadInt32(&count, 0, true); rc < 0) return rc;
      if (count < 0)
        return Error(kCodecMalformed, "invalid size, tag: %d, type: %d, size: %d", 0, type, count);
      // A map of count entries holds twice as many fields, and 2^31-1 doubled would overflow
      // int32, hence 64 bits.
      const int64_t fields = type == kTypeMap ? int64_t{count} * 2 : count;
      for (int64_t i = 0; i < fields; ++i) {
        Head head;
        if (!PeekHead(&head)) return kCodecMalformed;
        pos_ += head.size;
        if (int rc = SkipField(head.type); rc < 0) return rc;
      }
      return 0;
    }
    case kTypeStructBegin: {
      // Skipping nested structs recurses through SkipToStructEnd, so depth is bounded here as well
      // as in ReadStruct.
      if (++depth_ > kMaxDepth) {
        --depth_;
        return Error(kCodecMalformed, "skipField with invalid type, type value:%d.", type);
      }
      int rc = SkipToStructEnd();
      --depth_;
      return rc;
    }
    case kTypeStructEnd:
    case kTypeZero:
      return 0;
    case kTypeBytes: {
      Head head;
      if (!PeekHead(&head)) return kCodecMalformed;
      pos_ += head.size;
      if (head.type != kTypeInt8)
        return Error(kCodecMalformed, "skipField with invalid type, type value: %d, %d.", type,
                     head.type);
      int32_t length = 0;
      if (int rc = ReadInt32(&length, 0, true); rc < 0) return rc;
      if (length < 0 || !Need(static_cast<size_t>(length)))
        return Error(kCodecMalformed, "invalid size, tag: %d, type: %d, %d, size: %d", 0, type,
                     head.type, length);
      pos_ += static_cast<size_t>(length);
      return 0;
    }
    default:
      return Error(kCodecMalformed, "skipField with invalid type, type value:%d.", type);
  }
}

// widest rejects a wider encoding than the target holds. Writers always shrink values to the
// narrowest form, so an Int32-encoded field read by ReadInt16 holds an out-of-range value and
// fails instead of being cut.
int TagReader::ReadSignedInteger(int64_t* value, uint8_t tag, bool required, int widest,
                                 const char* name) {
  Head head;
  int found = Find(tag, &head);
  if (found < 0) return found;
  if (found == 0) return Absent(tag, required);
  int bytes = 0;
  switch (head.type) {
    case kTypeZero:
      *value = 0;
      return 0;
    case kTypeInt8:
      bytes = 1;
      break;
    case kTypeInt16:
      bytes = 2;
      break;
    case kTypeInt32:
      bytes = 4;
      break;
    case kTypeInt64:
      bytes = 8;
      break;
    default:
      break;
  }
  if (bytes == 0 || bytes > widest)
    return Error(kCodecMalformed, "read '%s' type mismatch, tag: %d, get type: %d.", name, tag,
                 head.type);
  if (!Need(bytes)) return kCodecMalformed;
  const uint64_t raw = Get(bytes);
  // Each cast sign-extends from the stored width: byte 0xFF as Int8 gives -1, and 0x80 0x00 as
  // Int16 gives -32768.
  switch (bytes) {
    case 1:
      *value = static_cast<int8_t>(raw);
      break;
    case 2:
      *value = static_cast<int16_t>(raw);
      break;
    case 4:
      *value = static_cast<int32_t>(raw);
      break;
    default:
      *value = static_cast<int64_t>(raw);
  }
  return 0;
}

int TagReader::ReadInt8(int8_t* value, uint8_t tag, bool required) {
  // Starting from *value means an absent optional field hands the caller's value back unchanged.
  int64_t v = *value;
  int rc = ReadSignedInteger(&v, tag, required, 1, "Char");
  if (rc == 0) *value = static_cast<int8_t>(v);
  return rc;
}

int TagReader::ReadInt16(int16_t* value, uint8_t tag, bool required) {
  int64_t v = *value;
  int rc = ReadSignedInteger(&v, tag, required, 2, "Short");
  if (rc == 0) *value = static_cast<int16_t>(v);
  return rc;
}

int TagReader::ReadInt32(int32_t* value, uint8_t tag, bool required) {
  int64_t v = *value;
  int rc = ReadSignedInteger(&v, tag, required, 4, "Int32");
  if (rc == 0) *value = static_cast<int32_t>(v);
  return rc;
}

int TagReader::ReadInt64(int64_t* value, uint8_t tag, bool required) {
  return ReadSignedInteger(value, tag, required, 8, "Int64");
}

int TagReader::ReadFloat(float* value, uint8_t tag, bool required) {
  Head head;
  int found = Find(tag, &head);
  if (found < 0) return found;
  if (found == 0) return Absent(tag, required);
  // Accepts only a zero head or a four-byte float; a double encoding is a type mismatch here.
  if (head.type == kTypeZero) {
    *value = 0;
    return 0;
  }
  if (head.type != kTypeFloat)
    return Error(kCodecMalformed, "type mismatch, tag: %d, type: %d", tag, head.type);
  if (!Need(4)) return kCodecMalformed;
  uint32_t bits = static_cast<uint32_t>(Get(4));
  std::memcpy(value, &bits, 4);
  return 0;
}

int TagReader::ReadDouble(double* value, uint8_t tag, bool required) {
  Head head;
  int found = Find(tag, &head);
  if (found < 0) return found;
  if (found == 0) return Absent(tag, required);
  if (head.type == kTypeZero) {
    *value = 0;
    return 0;
  }
  // A float is widened to double, so ReadDouble accepts either floating encoding.
  if (head.type == kTypeFloat) {
    if (!Need(4)) return kCodecMalformed;
    uint32_t bits = static_cast<uint32_t>(Get(4));
    float f;
    std::memcpy(&f, &bits, 4);
    *value = f;
    return 0;
  }
  if (head.type != kTypeDouble)
    return Error(kCodecMalformed, "type mismatch, tag: %d, type: %d", tag, head.type);
  if (!Need(8)) return kCodecMalformed;
  uint64_t bits = Get(8);
  std::memcpy(value, &bits, 8);
  return 0;
}

int TagReader::ReadString(std::string* value, uint8_t tag, bool required) {
  Head head;
  int found = Find(tag, &head);
  if (found < 0) return found;
  if (found == 0) return Absent(tag, required);
  size_t length = 0;
  if (head.type == kTypeString1) {
    if (!Need(1)) return kCodecMalformed;
    length = Get(1);
  } else if (head.type == kTypeString4) {
    if (!Need(4)) return kCodecMalformed;
    const uint64_t raw = Get(4);
    // The four-byte length is checked against kMaxLongString before Need, so an oversized length
    // fails with its own message.
    if (raw > kMaxLongString)
      return Error(kCodecMalformed, "invalid string size, tag: %d, size: %d", tag,
                   static_cast<int>(static_cast<uint32_t>(raw)));
    length = raw;
  } else {
    return Error(kCodecMalformed, "read 'string' type mismatch, tag: %d, get type: %d.", tag,
                 head.type);
  }
  if (!Need(length)) return kCodecMalformed;
  value->assign(data_.substr(pos_, length));
  pos_ += length;
  return 0;
}

int TagReader::ReadBytes(std::string* value, uint8_t tag, bool required) {
  Head head;
  int found = Find(tag, &head);
  if (found < 0) return found;
  if (found == 0) return Absent(tag, required);
  if (head.type != kTypeBytes)
    return Error(kCodecMalformed, "read 'vector' type mismatch, tag: %d, get type: %d.", tag,
                 head.type);
  Head inner;
  if (!PeekHead(&inner)) return kCodecMalformed;
  pos_ += inner.size;
  if (inner.type != kTypeInt8)
    return Error(kCodecMalformed, "type mismatch, tag: %d, type: %d, %d", tag, head.type,
                 inner.type);
  int32_t length = 0;
  if (int rc = ReadInt32(&length, 0, true); rc < 0) return rc;
  // Checked with remaining() rather than Need, so a short buffer is reported with this message and
  // the claimed length.
  if (length < 0 || static_cast<size_t>(length) > remaining())
    return Error(kCodecMalformed, "invalid size, tag: %d, type: %d, %d, size: %d", tag, head.type,
                 inner.type, length);
  value->assign(data_.substr(pos_, static_cast<size_t>(length)));
  pos_ += static_cast<size_t>(length);
  return 0;
}

int TagReader::ReadMapLike(StringMap* value, uint8_t tag, bool required, bool bytes_values) {
  Head head;
  int found = Find(tag, &head);
  if (found < 0) return found;
  if (found == 0) return Absent(tag, required);
  if (head.type != kTypeMap)
    return Error(kCodecMalformed, "read 'map' type mismatch, tag: %d, get type: %d.", tag,
                 head.type);
  int32_t count = 0;
  if (int rc = ReadInt32(&count, 0, true); rc < 0) return rc;
  // Every entry takes at least two bytes, so a count beyond that is a lie about the input.
  if (count < 0 || static_cast<size_t>(count) > remaining() / 2)
    return Error(kCodecMalformed, "invalid map, tag: %d, size: %d", tag, count);
  // The map is cleared only after the count passes its check. An error in a later entry returns
  // with the entries read so far.
  value->clear();
  // A repeated key keeps the value read last.
  for (int32_t i = 0; i < count; ++i) {
    std::string key, item;
    if (int rc = ReadString(&key, 0, true); rc < 0) return rc;
    int rc = bytes_values ? ReadBytes(&item, 1, true) : ReadString(&item, 1, true);
    if (rc < 0) return rc;
    (*value)[std::move(key)] = std::move(item);
  }
  return 0;
}

int TagReader::ReadStringMap(StringMap* value, uint8_t tag, bool required) {
  return ReadMapLike(value, tag, required, false);
}

int TagReader::ReadBytesMap(StringMap* value, uint8_t tag, bool required) {
  return ReadMapLike(value, tag, required, true);
}

int TagReader::ReadStruct(uint8_t tag, bool required, const std::function<int(TagReader&)>& body) {
  Head head;
  int found = Find(tag, &head);
  if (found < 0) return found;
  if (found == 0) return Absent(tag, required);
  if (head.type != kTypeStructBegin)
    return Error(kCodecMalformed, "read 'struct' type mismatch, tag: %d, get type: %d.", tag,
                 head.type);
  // Checked before incrementing, so a nested body cannot push depth_ past kMaxDepth.
  if (depth_ >= kMaxDepth)
    return Error(kCodecMalformed, "read 'struct' type mismatch, tag: %d, get type: %d.", tag,
                 head.type);
  ++depth_;
  int rc = body(*this);
  // The skip consumes any fields the body did not read plus the end marker, so unknown later
  // fields are tolerated. depth_ is restored whether the body succeeds or fails.
  if (rc >= 0) rc = SkipToStructEnd();
  --depth_;
  return rc;
}

int TagReader::ReadStructList(uint8_t tag, bool required,
                              const std::function<int(TagReader&, int32_t)>& element) {
  Head head;
  int found = Find(tag, &head);
  if (found < 0) return found;
  if (found == 0) return Absent(tag, required);
  if (head.type != kTypeList)
    return Error(kCodecMalformed, "read 'vector' type mismatch, tag: %d, get type: %d.", tag,
                 head.type);
  int32_t count = 0;
  if (int rc = ReadInt32(&count, 0, true); rc < 0) return rc;
  // Each element takes at least one byte, so a count larger than the remaining bytes cannot be
  // real.
  if (count < 0 || static_cast<size_t>(count) > remaining())
    return Error(kCodecMalformed, "invalid size, tag: %d, type: %d, size: %d", tag, head.type,
                 count);
  for (int32_t i = 0; i < count; ++i) {
    // Each element is a struct at tag 0, and the callback gets its index; the first failure ends
    // the list.
    int rc = ReadStruct(0, true, [&](TagReader& r) { return element(r, i); });
    if (rc < 0) return rc;
  }
  return 0;
}

}  // namespace lumora
