#include "support/catalog.h"

namespace pelorin_test {

nlohmann::json Entry(const std::string& name, const std::string& file, int type) {
  return {{"type", type}, {"name", name}, {"version", "2.1.0.5"}, {"file", file}};
}

std::vector<nlohmann::json> DemoComponents() {
  std::vector<nlohmann::json> components = {Entry("Pelorin", "Pelorin.7z", 1),
                                            Entry("PelorinBox", "PelorinBox.7z", 2),
                                            Entry("PlexaRuntime", "PlexaRuntime.7z", 4)};
  // The second and third components get versions of their own in place of Entry's 2.1.0.5.
  components[1]["version"] = "5.0.0.1";
  components[2]["version"] = "3.2.0.0";
  return components;
}

nlohmann::json CatalogScenario(std::vector<nlohmann::json> components) {
  return {{"catalog", {{"version", "2.1.0.5"}, {"components", std::move(components)}}}};
}

}  // namespace pelorin_test
