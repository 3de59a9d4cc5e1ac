#pragma once

// Reads a Windows shell-link (.lnk) file back with lnkinfo (Debian's liblnk-utils), a reader that
// shares no code with ours, so tests check our links the way another program sees them.
//
//   if (!pelorin_test::LnkinfoAvailable()) GTEST_SKIP() << "lnkinfo is not installed";
//   auto info = pelorin_test::ReadLnk(host_path);
//   EXPECT_EQ(info->Get("Command line arguments"), "--from \"2\" ");
//
// Field names are lnkinfo's ("Local path", "Description", "Relative path", "Working directory",
// "Command line arguments", "Icon location", "Icon index", "File size", "Drive type",
// "Volume label"). Any thread.

#include <map>
#include <optional>
#include <string>

namespace pelorin_test {

struct LnkInfo {
  std::string text;                           // lnkinfo's whole output
  std::map<std::string, std::string> fields;  // "Name : value" lines, first occurrence
  // The field's value; empty when lnkinfo did not print it (the link does not carry it).
  std::string Get(const std::string& name) const;
};

bool LnkinfoAvailable();

// lnkinfo's reading of the file at `host_path`; nullopt when lnkinfo fails on it (exit code not 0,
// or it does not end within 30 s).
std::optional<LnkInfo> ReadLnk(const std::string& host_path);

}  // namespace pelorin_test
