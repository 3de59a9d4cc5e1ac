#pragma once

// A small typed command-line option parser. Options are written "--name=value" or "--name value";
// every declared option takes a value. Parsing never fails as a whole: an option whose value is
// missing or does not convert to its type is simply absent afterwards, and arguments that are not
// declared options are skipped (an undeclared "--x" does not swallow the argument after it). When
// an option is given twice, the last valid value wins.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

class OptionParser {
 public:
  enum class Type { kInt32, kUint64, kText };

  void Add(std::string name, Type type);
  // `arguments` is the whole argument vector; the first one (the program) is skipped.
  void Parse(const std::vector<std::string>& arguments);

  bool Has(std::string_view name) const;  // present with a value that converted
  std::optional<int32_t> Int32(std::string_view name) const;
  std::optional<uint64_t> Uint64(std::string_view name) const;
  std::optional<std::string> Text(std::string_view name) const;

  // Strict decimal conversions: optional sign for Int32 only, no spaces, in range.
  static std::optional<int32_t> ParseInt32(std::string_view text);
  static std::optional<uint64_t> ParseUint64(std::string_view text);

 private:
  using Value = std::variant<int32_t, uint64_t, std::string>;
  std::map<std::string, Type, std::less<>> declared_;
  std::map<std::string, Value, std::less<>> values_;
};
