/*
 * Carries out the four pelorin-reg operations on a registry reached through platform::Machine.
 * RunRegCommand creates a single-use Command. Its Run method checks the operation word, collects
 * the remaining words into Options and parses the key into key_. Only after that does it call the
 * opener to set machine_, which each operation method then uses with key_.hive. Query and Export
 * visit subtrees through Walk, Delete removes one through DeleteTree, and all value and file
 * formatting comes from reg_text.h.
 */
#include "reg_command.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <functional>
#include <istream>
#include <optional>
#include <ostream>

#include "platform/text.h"
#include "reg_text.h"

namespace regtool {
namespace {

using platform::Hive;
using platform::Machine;
using platform::RegType;
using platform::RegValue;
using platform::WinError;

// These messages use reg.exe's wording; kNotFound goes to err_, while kSuccess and kCanceled go to
// out_.
constexpr std::string_view kNotFound =
    "ERROR: The system was unable to find the specified registry key or value.";
constexpr std::string_view kSuccess = "The operation completed successfully.";
constexpr std::string_view kCanceled = "The operation was canceled by the user.";

// ParseOptions fills this from the words after the operation, and which options it accepts depends
// on op_. The same letter can therefore land in different fields: /s sets recursive for QUERY but
// separator for ADD.
struct Options {
  std::optional<std::string> value_name;  // /v NAME, or "" for /ve
  bool all_values = false;                // /va
  bool recursive = false;                 // /s (query)
  bool force = false;                     // /f, /y
  std::optional<std::string> type;        // /t
  std::optional<std::string> data;        // /d
  std::string separator;                  // /s (add)
  std::vector<std::string> positional;
};

// Holds the state of one run: RunRegCommand builds it, runs it once and drops it, so the
// references it keeps only need to outlive that call.
class Command {
 public:
  Command(const MachineOpener& open_machine, std::istream& in, std::ostream& out, std::ostream& err)
      : open_machine_(open_machine), in_(in), out_(out), err_(err) {}

  // Help is recognised only as the sole argument or directly after the operation word. Anywhere
  // else "/?" is not option-like, so ParseOptions files it as a positional.
  int Run(const std::vector<std::string>& args) {
    if (args.empty()) return Syntax("");
    if (args.size() == 1 && IsHelp(args[0])) return Usage();
    op_ = platform::ToUpperAscii(args[0]);
    if (op_ != "QUERY" && op_ != "ADD" && op_ != "DELETE" && op_ != "EXPORT") return Syntax("");
    if (args.size() == 2 && IsHelp(args[1])) return Usage();
    if (!ParseOptions(args)) return Syntax(op_);
    const size_t want_positional = op_ == "EXPORT" ? 2 : 1;
    if (options_.positional.size() != want_positional) return Syntax(op_);
    // An unknown root gets its own message, so Syntax is told to skip the generic "Invalid syntax"
    // line and print only the usage hint.
    const std::optional<KeyPath> key = ParseKeyPath(options_.positional[0]);
    if (!key) {
      err_ << "ERROR: Invalid key name.\n";
      return Syntax(op_, /*print_error=*/false);
    }
    key_ = *key;
    std::string error;
    machine_ = open_machine_(&error);
    if (machine_ == nullptr) {
      err_ << "ERROR: " << error << "\n";
      return 1;
    }
    if (op_ == "QUERY") return Query();
    if (op_ == "ADD") return Add();
    if (op_ == "DELETE") return Delete();
    return Export();
  }

 private:
  // Reads the options this operation takes; false on an unknown or repeated one.
  bool ParseOptions(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
      const std::string& arg = args[i];
      // Only "/" or "-" and letters make an option, so a host path ("/tmp/x.reg") stays a name.
      const bool option_like = arg.size() >= 2 && (arg[0] == '/' || arg[0] == '-') &&
                               std::all_of(arg.begin() + 1, arg.end(), [](char c) {
                                 return std::isalpha(static_cast<unsigned char>(c));
                               });
      if (!option_like) {
        options_.positional.push_back(arg);
        continue;
      }
      const std::string name = platform::ToLowerAscii(std::string_view(arg).substr(1));
      // Moves the next word into `slot`. It fails when the slot already holds a value (a repeated
      // /v, /t or /d, or /v after /ve) or when the option is the last word.
      auto next = [&](std::optional<std::string>* slot) {
        if (slot->has_value() || i + 1 >= args.size()) return false;
        *slot = args[++i];
        return true;
      };
      // Each branch accepts its option only for the operations that take it; a known letter under
      // the wrong operation, such as /va with QUERY, makes the whole line invalid.
      const bool is_query = op_ == "QUERY", is_add = op_ == "ADD", is_delete = op_ == "DELETE";
      if (name == "v" && (is_query || is_add || is_delete)) {
        if (!next(&options_.value_name)) return false;
      } else if (name == "ve" && (is_query || is_add || is_delete)) {
        if (options_.value_name) return false;
        options_.value_name = "";
      } else if (name == "va" && is_delete) {
        options_.all_values = true;
      } else if (name == "s" && is_query) {
        options_.recursive = true;
      } else if (name == "s" && is_add) {
        std::optional<std::string> sep;
        if (!next(&sep)) return false;
        options_.separator = *sep;
      } else if (name == "t" && is_add) {
        if (!next(&options_.type)) return false;
      } else if (name == "d" && is_add) {
        if (!next(&options_.data)) return false;
      } else if ((name == "f" && (is_add || is_delete)) || (name == "y" && op_ == "EXPORT")) {
        options_.force = true;
      } else {
        return false;
      }
    }
    return !(options_.all_values && options_.value_name);
  }

  // Names the operation in the hint when one is known; for example, op "ADD" prints Type
  // "pelorin-reg ADD /?" for usage. The exit code is 1 either way.
  int Syntax(const std::string& op, bool print_error = true) {
    if (print_error) err_ << "ERROR: Invalid syntax.\n";
    err_ << "Type \"pelorin-reg " << (op.empty() ? "" : op + " ") << "/?\" for usage.\n";
    return 1;
  }

  static bool IsHelp(const std::string& arg) {
    return arg == "/?" || arg == "-?" || arg == "--help";
  }

  int Usage() {
    out_ << "pelorin-reg QUERY KeyName [/v ValueName | /ve] [/s]\n"
            "pelorin-reg ADD KeyName [/v ValueName | /ve] [/t Type] [/s Separator] [/d Data] "
            "[/f]\n"
            "pelorin-reg DELETE KeyName [/v ValueName | /ve | /va] [/f]\n"
            "pelorin-reg EXPORT KeyName FileName [/y]\n\n"
            "  KeyName  [ROOTKEY\\]SubKey with ROOTKEY one of HKLM, HKCU, HKCR or their long "
            "names\n"
            "  Type     REG_SZ, REG_MULTI_SZ, REG_EXPAND_SZ, REG_DWORD, REG_QWORD, REG_BINARY, "
            "REG_NONE\n\n"
            "The registry is that of the machine PELORIN_MACHINE names (default: "
            "${XDG_DATA_HOME:-$HOME/.local/share}/pelorin/machine).\n";
    return 0;
  }

  // Not-found and access-denied get fixed text; any other machine error code is printed as a
  // number.
  int Fail(WinError error) {
    if (error == platform::kErrorFileNotFound) {
      err_ << kNotFound << "\n";
    } else if (error == platform::kErrorAccessDenied) {
      err_ << "ERROR: Access is denied.\n";
    } else {
      err_ << "ERROR: The registry operation failed with error " << error << ".\n";
    }
    return 1;
  }

  // Only "y" or "yes", in any case, counts as yes. End of input counts as no, so a run with empty
  // input and without /f or /y is canceled at the prompt.
  bool Confirm(const std::string& question) {
    out_ << question << " (Yes/No)? " << std::flush;
    std::string answer;
    if (!std::getline(in_, answer)) return false;
    answer = platform::ToLowerAscii(answer);
    return answer == "y" || answer == "yes";
  }

  // An empty parent stands for the hive root, so Child("", "A") is "A" and Child("A", "B") is
  // "A\B".
  static std::string Child(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "\\" + name;
  }

  static std::string DisplayName(const std::string& name) {
    return name.empty() ? "(Default)" : name;
  }

  // Visits `subkey` and every key below it, parents first, sub-keys in enumeration order.
  WinError Walk(const std::string& subkey,
                const std::function<void(const std::string&)>& visit) const {
    // The key is visited before its children are enumerated, so the visit happens even when
    // enumeration below it fails. Only the starting key's enumeration decides the result; a
    // failure deeper down just ends that branch.
    visit(subkey);
    std::vector<std::string> children;
    const WinError err = machine_->RegEnumKeys(key_.hive, subkey, &children);
    if (err != platform::kErrorSuccess) return err;
    for (const std::string& child : children) Walk(Child(subkey, child), visit);
    return platform::kErrorSuccess;
  }

  std::string FullName(const std::string& subkey) const {
    return FullKeyName(KeyPath{key_.hive, subkey});
  }

  int Query() {
    if (!machine_->RegKeyExists(key_.hive, key_.subkey)) return Fail(platform::kErrorFileNotFound);
    if (options_.value_name) return QueryValue(*options_.value_name);
    // Writes one block per key: a blank line, the full key name, then its values. Sub-key names
    // are not listed separately, because each gets its own block.
    if (options_.recursive) {
      Walk(key_.subkey, [this](const std::string& subkey) {
        out_ << "\n" << FullName(subkey) << "\n";
        std::vector<std::pair<std::string, RegValue>> values;
        machine_->RegEnumValues(key_.hive, subkey, &values);
        for (const auto& [name, value] : values) out_ << FormatQueryLine(name, value) << "\n";
      });
      return 0;
    }
    // Prints the values first, then a blank line only if there were any, then the full names of
    // the direct sub-keys. A failed sub-key enumeration just leaves that list empty.
    std::vector<std::pair<std::string, RegValue>> values;
    std::vector<std::string> children;
    if (WinError err = machine_->RegEnumValues(key_.hive, key_.subkey, &values); err != 0) {
      return Fail(err);
    }
    machine_->RegEnumKeys(key_.hive, key_.subkey, &children);
    out_ << "\n" << FullName(key_.subkey) << "\n";
    for (const auto& [name, value] : values) out_ << FormatQueryLine(name, value) << "\n";
    if (!values.empty()) out_ << "\n";
    for (const std::string& child : children) out_ << FullName(Child(key_.subkey, child)) << "\n";
    return 0;
  }

  int QueryValue(const std::string& name) {
    // Prints one block per key that holds `name`, then the match count; the result is success even
    // with zero matches.
    if (options_.recursive) {
      // A search through the tree for every key that holds the value.
      int matches = 0;
      Walk(key_.subkey, [&](const std::string& subkey) {
        RegValue value;
        if (machine_->RegQueryValue(key_.hive, subkey, name, &value) != 0) return;
        out_ << "\n" << FullName(subkey) << "\n" << FormatQueryLine(name, value) << "\n";
        ++matches;
      });
      out_ << "\nEnd of search: " << matches << " match(es) found.\n";
      return 0;
    }
    RegValue value;
    const WinError err = machine_->RegQueryValue(key_.hive, key_.subkey, name, &value);
    if (err == platform::kErrorFileNotFound && name.empty()) {
      // An unset default value is shown, not reported missing.
      out_ << "\n" << FullName(key_.subkey) << "\n    (Default)    REG_SZ    (value not set)\n\n";
      return 0;
    }
    if (err != platform::kErrorSuccess) return Fail(err);
    out_ << "\n" << FullName(key_.subkey) << "\n" << FormatQueryLine(name, value) << "\n\n";
    return 0;
  }

  int Add() {
    // Any of /v, /ve, /t or /d means a value is written; /ve counts because it sets value_name to
    // "". With none of them, ADD only creates the key.
    const bool sets_value = options_.value_name || options_.type || options_.data;
    RegValue value;
    if (sets_value) {
      // Without /t the type is REG_SZ. Type and data are both checked before RegCreateKey, so a
      // bad /t or /d leaves the registry untouched.
      std::optional<RegType> type = RegType::kSz;
      if (options_.type) type = ParseTypeName(*options_.type);
      if (!type) {
        err_ << "ERROR: Invalid syntax. Specify a valid type for '/t'.\n";
        return 1;
      }
      std::string error;
      if (!ParseAddData(*type, options_.data.value_or(""), options_.separator, &value, &error)) {
        err_ << error << "\n";
        return 1;
      }
    }
    if (WinError err = machine_->RegCreateKey(key_.hive, key_.subkey); err != 0) return Fail(err);
    if (sets_value) {
      const std::string name = options_.value_name.value_or("");
      // Only the status of the existence check is used. With /f, an existing value is overwritten
      // without asking.
      if (!options_.force && machine_->RegQueryValue(key_.hive, key_.subkey, name, nullptr) == 0 &&
          !Confirm("Value " + DisplayName(name) + " exists, overwrite")) {
        out_ << kCanceled << "\n";
        return 1;
      }
      if (WinError err = machine_->RegSetValue(key_.hive, key_.subkey, name, value); err != 0) {
        return Fail(err);
      }
    }
    out_ << kSuccess << "\n";
    return 0;
  }

  // Deletes children depth first and then the key itself. A child reported missing is passed over;
  // any other error stops the deletion, and keys removed up to that point stay removed.
  WinError DeleteTree(const std::string& subkey) {
    std::vector<std::string> children;
    if (WinError err = machine_->RegEnumKeys(key_.hive, subkey, &children); err != 0) return err;
    for (const std::string& child : children) {
      const WinError err = DeleteTree(Child(subkey, child));
      if (err != 0 && err != platform::kErrorFileNotFound) return err;
    }
    return machine_->RegDeleteKey(key_.hive, subkey);
  }

  int Delete() {
    if (!machine_->RegKeyExists(key_.hive, key_.subkey)) return Fail(platform::kErrorFileNotFound);
    if (options_.value_name) {
      const std::string& name = *options_.value_name;
      // The value must exist before the prompt, so a missing name fails with the not-found message
      // and no question is asked.
      if (machine_->RegQueryValue(key_.hive, key_.subkey, name, nullptr) != 0) {
        return Fail(platform::kErrorFileNotFound);
      }
      if (!options_.force && !Confirm("Delete the registry value " + DisplayName(name))) {
        out_ << kCanceled << "\n";
        return 1;
      }
      if (WinError err = machine_->RegDeleteValue(key_.hive, key_.subkey, name); err != 0) {
        return Fail(err);
      }
    } else if (options_.all_values) {
      if (!options_.force &&
          !Confirm("Delete all values under the registry key " + FullName(key_.subkey))) {
        out_ << kCanceled << "\n";
        return 1;
      }
      std::vector<std::pair<std::string, RegValue>> values;
      // Values are listed once and then deleted one by one, and a value already gone is not
      // treated as an error. Sub-keys and the key itself stay.
      machine_->RegEnumValues(key_.hive, key_.subkey, &values);
      for (const auto& [name, value] : values) {
        const WinError err = machine_->RegDeleteValue(key_.hive, key_.subkey, name);
        if (err != 0 && err != platform::kErrorFileNotFound) return Fail(err);
      }
    } else {
      if (key_.subkey.empty()) {  // a whole hive cannot go
        err_ << "ERROR: Invalid key name.\n";
        return Syntax(op_, false);
      }
      if (!options_.force &&
          !Confirm("Permanently delete the registry key " + FullName(key_.subkey))) {
        out_ << kCanceled << "\n";
        return 1;
      }
      if (WinError err = DeleteTree(key_.subkey); err != 0) return Fail(err);
    }
    out_ << kSuccess << "\n";
    return 0;
  }

  // Collects the subtree, parents before children, and builds the whole encoded file in memory
  // before looking at the target. A missing key therefore writes nothing.
  int Export() {
    if (!machine_->RegKeyExists(key_.hive, key_.subkey)) return Fail(platform::kErrorFileNotFound);
    std::vector<ExportedKey> keys;
    Walk(key_.subkey, [&](const std::string& subkey) {
      ExportedKey key{FullName(subkey), {}};
      machine_->RegEnumValues(key_.hive, subkey, &key.values);
      keys.push_back(std::move(key));
    });
    const std::string bytes = EncodeUtf16LeWithBom(FormatRegFile(keys));

    const std::string& file = options_.positional[1];
    // A drive letter, a colon and a separator, as in "C:\x.reg" or "c:/x.reg", select a file on
    // the machine; anything else, such as "/tmp/x.reg", is a host file.
    const bool windows_path = file.size() >= 3 &&
                              std::isalpha(static_cast<unsigned char>(file[0])) && file[1] == ':' &&
                              (file[2] == '\\' || file[2] == '/');
    bool exists;
    if (windows_path) {
      exists = machine_->GetAttributes(file) != platform::kInvalidFileAttributes;
    } else {
      exists = std::ifstream(file).good();
    }
    if (exists && !options_.force && !Confirm("File " + file + " already exists. Overwrite")) {
      out_ << kCanceled << "\n";
      return 1;
    }
    if (windows_path) {
      if (WinError err = machine_->WriteFile(file, bytes); err != 0) {
        err_ << "ERROR: Unable to write to the file " << file << " (error " << err << ").\n";
        return 1;
      }
    } else {
      // Binary mode keeps the BOM and CR LF bytes exactly as built. Closing before the check means
      // a failed flush is reported too.
      std::ofstream stream(file, std::ios::binary | std::ios::trunc);
      stream.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      stream.close();
      if (!stream) {
        err_ << "ERROR: Unable to write to the file " << file << ".\n";
        return 1;
      }
    }
    out_ << kSuccess << "\n";
    return 0;
  }

  const MachineOpener& open_machine_;
  Machine* machine_ = nullptr;  // set once the command line has been read
  std::istream& in_;
  std::ostream& out_;
  std::ostream& err_;
  std::string op_;
  Options options_;
  KeyPath key_;
};

}  // namespace

int RunRegCommand(const MachineOpener& open_machine, const std::vector<std::string>& args,
                  std::istream& in, std::ostream& out, std::ostream& err) {
  return Command(open_machine, in, out, err).Run(args);
}

}  // namespace regtool
