/*
 * Add declares each option's name and type, and Parse then walks the argument vector after the
 * program name. For each declared "--name" it converts the value to that type and stores it in
 * `values_`. The accessors return nullopt when a name is absent or was stored as another type. Add
 * must run before Parse, since only names already declared are recognised.
 */
#include "common/options.h"

#include <charconv>
#include <limits>

// Declaring a name again replaces its type. Values already parsed are not converted again.
void OptionParser::Add(std::string name, Type type) { declared_[std::move(name)] = type; }

std::optional<uint64_t> OptionParser::ParseUint64(std::string_view text) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // from_chars alone accepts a valid prefix, so the end check rejects "12x". An out-of-range value
  // such as "99999999999999999999" sets the error and also yields nullopt.
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int32_t> OptionParser::ParseInt32(std::string_view text) {
  int32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void OptionParser::Parse(const std::vector<std::string>& arguments) {
  for (size_t i = 1; i < arguments.size(); ++i) {
    std::string_view argument = arguments[i];
    if (argument.substr(0, 2) != "--") continue;
    argument.remove_prefix(2);
    std::string_view name = argument;
    std::optional<std::string_view> text;
    // Only the first '=' splits, so "--p=a=b" gives the text "a=b". "--p=" gives an empty text,
    // which a text option stores and a number option rejects.
    if (size_t equals = argument.find('='); equals != std::string_view::npos) {
      name = argument.substr(0, equals);
      text = argument.substr(equals + 1);
    }
    auto declared = declared_.find(name);
    // An undeclared name is skipped here, before the next argument could be taken as its value.
    if (declared == declared_.end()) continue;
    if (!text) {
      if (i + 1 >= arguments.size()) continue;  // missing value: the option stays absent
      // The next argument is taken as the value whatever it looks like. "--mode --full" gives mode
      // the text "--full", and the conversion fails.
      text = arguments[++i];
    }
    switch (declared->second) {
      case Type::kInt32:
        // A failed conversion leaves any earlier value in place. For example, "--mode=1 --mode=x"
        // keeps 1.
        if (auto value = ParseInt32(*text)) values_[std::string(name)] = *value;
        break;
      case Type::kUint64:
        if (auto value = ParseUint64(*text)) values_[std::string(name)] = *value;
        break;
      case Type::kText:
        values_[std::string(name)] = std::string(*text);
        break;
    }
  }
}

bool OptionParser::Has(std::string_view name) const { return values_.count(name) != 0; }

std::optional<int32_t> OptionParser::Int32(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<int32_t>(it->second)) return std::nullopt;
  return std::get<int32_t>(it->second);
}

std::optional<uint64_t> OptionParser::Uint64(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<uint64_t>(it->second)) return std::nullopt;
  return std::get<uint64_t>(it->second);
}

std::optional<std::string> OptionParser::Text(std::string_view name) const {
  auto it = values_.find(name);
  if (it == values_.end() || !std::holds_alternative<std::string>(it->second)) return std::nullopt;
  return std::get<std::string>(it->second);
}
