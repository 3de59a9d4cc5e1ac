/*
 * Joins the catalog name, unchanged, onto GlobalConfig's download directory and the Component
 * folder of its data path, read at each call.
 */
#include "impl/component_paths.h"

#include "common/file_tree.h"
#include "common/global_config.h"

ComponentPaths PathsOf(const data::Component& component) {
  const GlobalConfig& config = GlobalConfig::Instance();
  ComponentPaths paths;
  paths.archive = JoinPath(config.download_directory, component.name + ".7z");
  paths.directory = JoinPath(JoinPath(config.data_path, "Component"), component.name);
  return paths;
}
