// machine.json: the default document and its checked reading.

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>
#include <limits>
#include <string>

#include "platform/linux/host_machine.h"
#include "platform/linux/host_util.h"
#include "platform/text.h"
#include "platform/windows_path.h"

namespace platform {

namespace {

using nlohmann::json;

// Thrown by `Fail` and caught only in `ParseMachineJson`, where its message becomes the error
// text, kept apart from nlohmann's own exceptions.
struct Fault {
  std::string message;
};

// `ParseDrive` casts the index of the matching name to `DriveType`, so this order must follow that
// enum's values.
constexpr const char* kDriveTypeNames[] = {"unknown", "no_root_dir", "removable", "fixed",
                                           "remote",  "cdrom",       "ramdisk"};

struct BusName {
  const char* name;
  BusType type;
};
// Each name carries its `BusType` explicitly, so the order here only sets the order of names in
// the error message.
constexpr BusName kBusNames[] = {
    {"Unknown", BusType::kUnknown}, {"SCSI", BusType::kScsi},
    {"ATAPI", BusType::kAtapi},     {"ATA", BusType::kAta},
    {"1394", BusType::k1394},       {"SSA", BusType::kSsa},
    {"Fibre", BusType::kFibre},     {"USB", BusType::kUsb},
    {"RAID", BusType::kRaid},       {"iSCSI", BusType::kiScsi},
    {"SAS", BusType::kSas},         {"SATA", BusType::kSata},
    {"SD", BusType::kSd},           {"MMC", BusType::kMmc},
    {"Virtual", BusType::kVirtual}, {"FileBackedVirtual", BusType::kFileBackedVirtual},
    {"Spaces", BusType::kSpaces},   {"NVMe", BusType::kNvme},
};

// Takes `USER` first, else the passwd name of the effective uid. Anything empty, not a valid
// Windows name, "." or ".." falls back to "user".
std::string DefaultUser() {
  std::string user;
  if (const char* env = getenv("USER"); env != nullptr && *env != '\0') {
    user = env;
  } else if (const struct passwd* pw = getpwuid(geteuid()); pw != nullptr && pw->pw_name) {
    user = pw->pw_name;
  }
  if (user.empty() || !IsValidWindowsName(user) || user == "." || user == "..") user = "user";
  return user;
}

const char* JsonTypeName(const json& value) { return value.type_name(); }

// The location goes first, giving errors such as "drives.C.disk: expected a whole number from 0,
// found -1".
[[noreturn]] void Fail(const std::string& where, const std::string& what) {
  throw Fault{where + ": " + what};
}

std::string RequireString(const json& value, const std::string& where) {
  if (!value.is_string()) Fail(where, std::string("expected text, found ") + JsonTypeName(value));
  return value.get<std::string>();
}

bool RequireBool(const json& value, const std::string& where) {
  if (!value.is_boolean()) {
    Fail(where, std::string("expected true or false, found ") + JsonTypeName(value));
  }
  return value.get<bool>();
}

// Rejects floats such as 1.5, strings and negative signed integers before the range check. For
// example, rotation_rate 70000 with max 0xFFFF fails with "expected at most 65535, found 70000".
uint64_t RequireUnsigned(const json& value, const std::string& where, uint64_t max) {
  if (!value.is_number_integer() ||
      (value.is_number_integer() && !value.is_number_unsigned() && value.get<int64_t>() < 0)) {
    Fail(where, std::string("expected a whole number from 0, found ") +
                    (value.is_number() ? value.dump() : JsonTypeName(value)));
  }
  const uint64_t number = value.get<uint64_t>();
  if (number > max)
    Fail(where, "expected at most " + std::to_string(max) + ", found " + value.dump());
  return number;
}

// The first name follows a space and the rest follow commas: "expected one of a, b, c".
std::string OneOf(const std::string& prefix, const std::vector<std::string>& names) {
  std::string out = prefix;
  for (size_t i = 0; i < names.size(); ++i) {
    out += i == 0 ? " " : ", ";
    out += names[i];
  }
  return out;
}

// Records every key of the drive object in `*keys`, including keys it does not read. A field left
// out keeps `DriveInfo`'s starting value, and so does a null one, except "type", where a null
// fails in `RequireString`.
void ParseDrive(char letter, const json& object, const std::string& root, DriveInfo* drive,
                std::set<std::string>* keys) {
  const std::string where = std::string("drives.") + letter;
  if (!object.is_object())
    Fail(where, std::string("expected an object, found ") + JsonTypeName(object));
  for (const auto& item : object.items()) keys->insert(item.key());
  drive->letter = letter;

  // Z: is pinned to the host root. A missing or null path is accepted, but any path other than "/"
  // is refused.
  if (letter == 'Z') {
    drive->host_path = "/";
    if (object.contains("path") && !object["path"].is_null() &&
        RequireString(object["path"], where + ".path") != "/") {
      Fail(where + ".path", "Z: is always the host's \"/\"");
    }
  } else {
    if (!object.contains("path")) Fail(where, "missing \"path\"");
    std::string path = RequireString(object["path"], where + ".path");
    if (path.empty()) Fail(where + ".path", "empty");
    // A relative path is joined to `root` and normalised, then resolved through symbolic links
    // when it exists. Root "/home/u/m" with "drives/c" gives "/home/u/m/drives/c" if that path is
    // missing.
    if (path[0] != '/') path = host::Join(root, path);
    path = host::LexicallyNormal(path);
    const std::string real = host::RealPath(path);
    drive->host_path = real.empty() ? path : real;
  }

  if (object.contains("type")) {
    const std::string type = RequireString(object["type"], where + ".type");
    bool found = false;
    // Matching ignores case, so "FIXED" selects index 3.
    for (size_t i = 0; i < std::size(kDriveTypeNames); ++i) {
      if (EqualsIgnoreCase(type, kDriveTypeNames[i])) {
        drive->type = static_cast<DriveType>(i);
        found = true;
      }
    }
    if (!found) {
      Fail(where + ".type",
           OneOf("expected one of",
                 std::vector<std::string>(std::begin(kDriveTypeNames), std::end(kDriveTypeNames))) +
               ", found \"" + type + "\"");
    }
  }
  if (object.contains("fs") && !object["fs"].is_null()) {
    drive->file_system = RequireString(object["fs"], where + ".fs");
  }
  if (object.contains("bus") && !object["bus"].is_null()) {
    const std::string bus = RequireString(object["bus"], where + ".bus");
    bool found = false;
    std::vector<std::string> names;
    for (const BusName& b : kBusNames) {
      names.push_back(b.name);
      if (EqualsIgnoreCase(bus, b.name)) {
        drive->bus = b.type;
        found = true;
      }
    }
    if (!found) Fail(where + ".bus", OneOf("expected one of", names) + ", found \"" + bus + "\"");
  }
  if (object.contains("disk") && !object["disk"].is_null()) {
    drive->disk = static_cast<uint32_t>(
        RequireUnsigned(object["disk"], where + ".disk", std::numeric_limits<uint32_t>::max()));
  }
  if (object.contains("seek_penalty") && !object["seek_penalty"].is_null()) {
    drive->seek_penalty = RequireBool(object["seek_penalty"], where + ".seek_penalty");
  }
  if (object.contains("trim") && !object["trim"].is_null()) {
    drive->trim = RequireBool(object["trim"], where + ".trim");
  }
  if (object.contains("rotation_rate") && !object["rotation_rate"].is_null()) {
    drive->rotation_rate = static_cast<uint16_t>(
        RequireUnsigned(object["rotation_rate"], where + ".rotation_rate", 0xFFFF));
  }
  if (object.contains("read_only") && !object["read_only"].is_null()) {
    drive->read_only = RequireBool(object["read_only"], where + ".read_only");
  }
  if (object.contains("free_bytes") && !object["free_bytes"].is_null()) {
    drive->free_bytes = RequireUnsigned(object["free_bytes"], where + ".free_bytes",
                                        std::numeric_limits<uint64_t>::max());
  }
}

// nlohmann's parse errors read "[json.exception.parse_error.101] parse error at line 3, column
// 5: syntax error …"; the position and the fault are what a person needs. A number too large for a
// double ("1e999") is an out_of_range error, which reads "number overflow parsing '1e999'".
std::string SyntaxFault(const json::exception& e) {
  const std::string what = e.what();
  const size_t at = what.find(" at line ");
  if (at != std::string::npos) return what.substr(at + 4);
  const size_t bracket = what.find("] ");
  return bracket == std::string::npos ? what : what.substr(bracket + 2);
}

}  // namespace

// `ParseMachineJson` copies only "user", "opener" and, when "drives" is left out, "drives" from
// this document. The remaining facts keep whatever `MachineFacts` starts with.
nlohmann::json DefaultMachineJson() {
  return json{
      {"user", DefaultUser()},
      {"elevated", true},
      {"nt_version", "10.0.19045"},
      {"ansi_code_page", 936},
      {"locale", "zh-CN"},
      {"opener", "xdg-open"},
      {"drives",
       {{"C",
         {{"path", "drives/c"},
          {"type", "fixed"},
          {"fs", "NTFS"},
          {"bus", "SATA"},
          {"disk", 0},
          {"seek_penalty", false},
          {"trim", true},
          {"rotation_rate", 1},
          {"read_only", false},
          {"free_bytes", nullptr}}}}},
  };
}

// Works in two stages: text that is not JSON is reported through `SyntaxFault`, then each known
// key is checked. Any `Fault` or nlohmann exception becomes `*error`. `*parsed` is written only on
// success.
bool ParseMachineJson(std::string_view text, const std::string& root, ParsedMachineJson* parsed,
                      std::string* error) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    *error = SyntaxFault(e);
    return false;
  }
  try {
    if (!doc.is_object())
      Fail("top level", std::string("expected an object, found ") + JsonTypeName(doc));
    MachineFacts facts;
    // Every key is optional: one left out takes the value the default document gives it.
    const json defaults = DefaultMachineJson();
    facts.user = defaults["user"].get<std::string>();
    facts.opener = defaults["opener"].get<std::string>();
    // Unlike "elevated" or "opener", a null "user", "nt_version" or "ansi_code_page" is not
    // skipped and fails as the wrong type.
    if (doc.contains("user")) {
      facts.user = RequireString(doc["user"], "user");
      if (!IsValidWindowsName(facts.user) || facts.user == "." || facts.user == "..") {
        Fail("user", "\"" + facts.user + "\" is not a valid folder name");
      }
    }
    if (doc.contains("elevated") && !doc["elevated"].is_null()) {
      facts.elevated = RequireBool(doc["elevated"], "elevated");
    }
    if (doc.contains("nt_version"))
      facts.nt_version = RequireString(doc["nt_version"], "nt_version");
    if (doc.contains("ansi_code_page")) {
      facts.ansi_code_page =
          static_cast<uint32_t>(RequireUnsigned(doc["ansi_code_page"], "ansi_code_page", 0xFFFF));
    }
    if (doc.contains("opener") && !doc["opener"].is_null()) {
      facts.opener = RequireString(doc["opener"], "opener");
    }
    // Only the type is checked here; the value reaches callers through `raw`.
    if (doc.contains("locale") && !doc["locale"].is_null()) RequireString(doc["locale"], "locale");

    std::map<char, std::set<std::string>> drive_keys;
    {
      // A "drives" object given in the document replaces the default one entirely, so the default
      // C: exists only when "drives" is left out.
      const json& drives = doc.contains("drives") ? doc["drives"] : defaults["drives"];
      if (!drives.is_object()) {
        Fail("drives", std::string("expected an object, found ") + JsonTypeName(drives));
      }
      for (const auto& item : drives.items()) {
        const std::string& key = item.key();
        if (key.size() != 1 ||
            !((key[0] >= 'A' && key[0] <= 'Z') || (key[0] >= 'a' && key[0] <= 'z'))) {
          Fail("drives", "\"" + key + "\" is not a drive letter A to Z");
        }
        // Lowercase keys are folded, so "c" and "C" both name drive C.
        const char letter = ToUpperAscii(key)[0];
        if (facts.drives.count(letter))
          Fail("drives", std::string("drive ") + letter + " given twice");
        // null: no such drive (Z: always exists, and then keeps its defaults).
        if (item.value().is_null()) continue;
        DriveInfo drive;
        ParseDrive(letter, item.value(), root, &drive, &drive_keys[letter]);
        facts.drives[letter] = drive;
      }
    }
    // Z: is added with host root "/" when it was left out or null. Its empty key set keeps
    // `drive_keys` holding an entry for every drive in `facts`.
    if (!facts.drives.count('Z')) {
      DriveInfo z;
      z.letter = 'Z';
      z.host_path = "/";
      facts.drives['Z'] = z;
      drive_keys['Z'] = {};
    }
    // `raw` keeps the whole document, including keys not read here.
    facts.raw = std::move(doc);
    parsed->facts = std::move(facts);
    parsed->drive_keys = std::move(drive_keys);
    return true;
  } catch (const Fault& fault) {
    *error = fault.message;
    return false;
  } catch (const json::exception& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace platform
