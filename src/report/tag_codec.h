#pragma once

// The tagged binary encoding of the analytics wire format. A structure is a sequence of fields,
// each a head (tag and type) and a body; integers and lengths are big-endian, and every value is
// written in its narrowest form. TagWriter appends fields to a byte string; TagReader finds fields
// by tag in a byte string it does not own (the bytes must outlive it).
//
// Neither throws. Reader operations return 0 when the field was read or is optional and absent,
// and a negative code otherwise; the reader then holds the message of its last error (at most 31
// characters). Both are single-threaded objects.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace lumora {

enum TagType : uint8_t {
  kTypeInt8 = 0,
  kTypeInt16 = 1,
  kTypeInt32 = 2,
  kTypeInt64 = 3,
  kTypeFloat = 4,
  kTypeDouble = 5,
  kTypeString1 = 6,
  kTypeString4 = 7,
  kTypeMap = 8,
  kTypeList = 9,
  kTypeStructBegin = 10,
  kTypeStructEnd = 11,
  kTypeZero = 12,
  kTypeBytes = 13,
};

inline constexpr int kCodecMalformed = -3;
inline constexpr int kCodecBadArgument = -5;
inline constexpr uint32_t kMaxLongString = 104857600;

using StringMap = std::map<std::string, std::string>;

class TagWriter {
 public:
  void WriteHead(uint8_t type, uint8_t tag);
  void WriteInt8(int8_t value, uint8_t tag);
  void WriteInt16(int16_t value, uint8_t tag);
  void WriteInt32(int32_t value, uint8_t tag);
  void WriteInt64(int64_t value, uint8_t tag);
  void WriteFloat(float value, uint8_t tag);
  void WriteDouble(double value, uint8_t tag);
  // Short form below 256 bytes, long form otherwise.
  void WriteString(std::string_view value, uint8_t tag);
  // map<string,string>: keys at tag 0, values at tag 1.
  void WriteStringMap(const StringMap& map, uint8_t tag);
  // The entries in the order given (the request header's order is fixed, not sorted).
  void WriteStringPairs(const std::vector<std::pair<std::string, std::string>>& pairs, uint8_t tag);
  // map<string,list<char>>: keys at tag 0, byte arrays at tag 1.
  void WriteBytesMap(const StringMap& map, uint8_t tag);
  // A byte array: the type-13 head, a type-0 head with tag 0, the length, the raw bytes.
  void WriteBytes(std::string_view bytes, uint8_t tag);
  // A list of structures already encoded with their begin and end heads: the count, then each
  // element's bytes as they are.
  void WriteStructList(const std::vector<std::string>& elements, uint8_t tag);
  void BeginStruct(uint8_t tag) { WriteHead(kTypeStructBegin, tag); }
  void EndStruct() { WriteHead(kTypeStructEnd, 0); }
  void WriteRaw(std::string_view bytes) { out_.append(bytes); }

  const std::string& data() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  void Put(uint64_t value, int bytes);
  std::string out_;
};

class TagReader {
 public:
  explicit TagReader(std::string_view data) : data_(data) {}

  int ReadInt8(int8_t* value, uint8_t tag, bool required);
  int ReadInt16(int16_t* value, uint8_t tag, bool required);
  int ReadInt32(int32_t* value, uint8_t tag, bool required);
  int ReadInt64(int64_t* value, uint8_t tag, bool required);
  int ReadFloat(float* value, uint8_t tag, bool required);
  int ReadDouble(double* value, uint8_t tag, bool required);
  int ReadString(std::string* value, uint8_t tag, bool required);
  int ReadStringMap(StringMap* value, uint8_t tag, bool required);
  int ReadBytesMap(StringMap* value, uint8_t tag, bool required);
  int ReadBytes(std::string* value, uint8_t tag, bool required);
  // A nested structure: `body` reads its fields from this reader; the rest of the structure up
  // to its end head is skipped afterwards.
  int ReadStruct(uint8_t tag, bool required, const std::function<int(TagReader&)>& body);
  // A list of structures, `element` called once per element (index given).
  int ReadStructList(uint8_t tag, bool required,
                     const std::function<int(TagReader&, int32_t)>& element);

  const std::string& message() const { return message_; }
  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }

 private:
  struct Head {
    uint8_t type = 0;
    uint8_t tag = 0;
    size_t size = 0;  // bytes of the head itself
  };
  // 1: positioned after the head of field `tag`; 0: absent (position unchanged at the larger
  // head or the end); negative: error.
  int Find(uint8_t tag, Head* head);
  int Absent(uint8_t tag, bool required);
  bool PeekHead(Head* head);
  bool Need(size_t bytes);
  uint64_t Get(int bytes);
  int SkipField(uint8_t type);
  int SkipToStructEnd();
  int ReadSignedInteger(int64_t* value, uint8_t tag, bool required, int widest, const char* name);
  int ReadMapLike(StringMap* value, uint8_t tag, bool required, bool bytes_values);
  int Error(int code, const char* format, ...);

  std::string_view data_;
  size_t pos_ = 0;
  int depth_ = 0;
  std::string message_;
};

}  // namespace lumora
