/*
 * Converts an IndexRecord to and from index file bytes. EncodeIndex writes the magic prefix and
 * then a compact JSON object. DecodeIndex checks the prefix and reads each member through Member,
 * Integer and Text, which throw std::runtime_error on a missing or mistyped member. It then runs
 * CheckTiling, and any exception thrown inside becomes INVALID_INDEX_FORMAT with the exception's
 * message.
 */
#include "download/index_file.h"

#include <limits>
#include <nlohmann/json.hpp>
#include <stdexcept>

namespace download {
namespace {

using nlohmann::json;

const json& Member(const json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) throw std::runtime_error(std::string("missing member \"") + key + "\"");
  return *it;
}

int64_t Integer(const json& object, const char* key) {
  const json& value = Member(object, key);
  // nlohmann stores non-negative integers as unsigned, so most values arrive here. They are
  // range-checked before narrowing, since anything above the int64_t maximum, such as 2^63, would
  // otherwise turn negative.
  if (value.is_number_unsigned()) {
    if (value.get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      throw std::runtime_error(std::string("\"") + key + "\" out of range");
    }
    return static_cast<int64_t>(value.get<uint64_t>());
  }
  // Floating values such as 1.0 are rejected, since is_number_integer is false for them.
  if (!value.is_number_integer()) {
    throw std::runtime_error(std::string("\"") + key + "\" is not an integer");
  }
  return value.get<int64_t>();
}

std::string Text(const json& object, const char* key) {
  const json& value = Member(object, key);
  if (!value.is_string()) throw std::runtime_error(std::string("\"") + key + "\" is not a string");
  return value.get<std::string>();
}

// The slices must cover the file exactly once, in order, each holding no more than its range;
// anything else would let a resumed run call a file complete that is not.
void CheckTiling(const IndexRecord& record) {
  const auto& slices = record.slices;
  if (record.file_size < -1) throw std::runtime_error("negative file size");
  if (slices.empty()) throw std::runtime_error("no slices");
  // An open-ended slice must stand alone and start at 0. While file_size is -1, its capacity has
  // no upper limit.
  if (slices.size() == 1 && slices[0].end == -1) {
    const IndexSlice& open = slices[0];
    if (open.begin != 0 || open.capacity < 0 ||
        (record.file_size >= 0 && open.capacity > record.file_size)) {
      throw std::runtime_error("open-ended slice out of range");
    }
    return;
  }
  // Bounded slices need a positive size. For example, with file_size 100 and slices 0-49 and
  // 50-99, next goes from 0 to 50 to 100 and matches.
  if (record.file_size <= 0) throw std::runtime_error("bounded slices without a file size");
  int64_t next = 0;
  // Order is judged by begin offsets alone; the index values appear only in the error message.
  for (const IndexSlice& slice : slices) {
    // end < file_size also keeps end - begin + 1 and end + 1 from overflowing.
    if (slice.begin != next || slice.end < slice.begin || slice.end >= record.file_size ||
        slice.capacity < 0 || slice.capacity > slice.end - slice.begin + 1) {
      throw std::runtime_error("slice " + std::to_string(slice.index) + " out of range");
    }
    next = slice.end + 1;
  }
  if (next != record.file_size) throw std::runtime_error("slices do not reach the file size");
}

}  // namespace

std::string EncodeIndex(const IndexRecord& record) {
  json slices = json::array();
  for (const IndexSlice& slice : record.slices) {
    slices.push_back(json{{"begin", slice.begin},
                          {"capacity", slice.capacity},
                          {"end", slice.end},
                          {"index", slice.index}});
  }
  // nlohmann's object keeps its members sorted by key, which is the order the format wants.
  json object = {{"content_md5", record.content_md5},
                 {"file_size", record.file_size},
                 {"redirect_url", record.redirect_url},
                 {"slices", std::move(slices)},
                 {"target_tmp_file_path", record.target_tmp_file_path},
                 {"update_time", record.update_time},
                 {"url", record.url}};
  std::string bytes(kIndexMagic);
  bytes += object.dump(-1, ' ', false, json::error_handler_t::replace);
  return bytes;
}

Result DecodeIndex(std::string_view bytes, IndexRecord* record, std::string* error) {
  error->clear();
  if (bytes.size() < kIndexMagic.size() || bytes.substr(0, kIndexMagic.size()) != kIndexMagic) {
    return Result::INVALID_INDEX_FORMAT;
  }
  try {
    // json::parse rejects anything but whitespace after the object. Its parse_error derives from
    // std::exception, so the catch below handles it.
    json object = json::parse(bytes.substr(kIndexMagic.size()));
    if (!object.is_object()) throw std::runtime_error("index is not a JSON object");
    // Fields fill a local record, and *record is assigned only after every check passes. On
    // failure, the caller's record is left untouched.
    IndexRecord parsed;
    parsed.content_md5 = Text(object, "content_md5");
    parsed.file_size = Integer(object, "file_size");
    parsed.redirect_url = Text(object, "redirect_url");
    parsed.target_tmp_file_path = Text(object, "target_tmp_file_path");
    parsed.update_time = Integer(object, "update_time");
    parsed.url = Text(object, "url");
    const json& slices = Member(object, "slices");
    if (!slices.is_array()) throw std::runtime_error("\"slices\" is not an array");
    for (const json& item : slices) {
      if (!item.is_object()) throw std::runtime_error("a slice is not an object");
      IndexSlice slice;
      int64_t index = Integer(item, "index");
      // The index is checked before the cast so that a large value cannot wrap into int32_t. An
      // index of 0 stays allowed for the open-ended slice.
      if (index < 0 || index > std::numeric_limits<int32_t>::max()) {
        throw std::runtime_error("slice index out of range");
      }
      slice.index = static_cast<int32_t>(index);
      slice.begin = Integer(item, "begin");
      slice.end = Integer(item, "end");
      slice.capacity = Integer(item, "capacity");
      parsed.slices.push_back(slice);
    }
    CheckTiling(parsed);
    *record = std::move(parsed);
  } catch (const std::exception& e) {
    *error = e.what();
    return Result::INVALID_INDEX_FORMAT;
  }
  return Result::SUCCESSED;
}

}  // namespace download
