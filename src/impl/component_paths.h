#pragma once

// Where a component's archive is downloaded and where it is extracted. Both are built from the
// component's catalog name here and nowhere else, so the one place that turns an outside name into
// file-system paths can be audited (and guarded) on its own.

#include <string>

#include "tool/client_update_fetcher.h"

struct ComponentPaths {
  std::string archive;    // <download_directory>\<name>.7z
  std::string directory;  // <data_path>\Component\<name>
};

// From GlobalConfig's download_directory and data_path. Creates nothing.
ComponentPaths PathsOf(const data::Component& component);
