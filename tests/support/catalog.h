#pragma once

// Catalog entries and back-end scenarios for the tests that install.

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace pelorin_test {

// One catalog entry (version 2.1.0.5) served from the content file `file`: the back-end fills in
// its size, MD5 and URL.
nlohmann::json Entry(const std::string& name, const std::string& file, int type = 1);
// The demo catalog's components: Pelorin (1), PelorinBox (2) and PlexaRuntime (4).
std::vector<nlohmann::json> DemoComponents();
// A back-end scenario whose catalog (version 2.1.0.5) lists `components`.
nlohmann::json CatalogScenario(std::vector<nlohmann::json> components);

}  // namespace pelorin_test
