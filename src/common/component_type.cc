/*
 * Turns a ComponentType into the spelling of its enumerator, one switch case per value.
 */
#include "common/component_type.h"

const char* ComponentTypeName(ComponentType type) {
  switch (type) {
    case ComponentType::Other:
      return "Other";
    case ComponentType::Pelorin:
      return "Pelorin";
    case ComponentType::PelorinBox:
      return "PelorinBox";
    case ComponentType::Image:
      return "Image";
    case ComponentType::PlexaRuntime:
      return "PlexaRuntime";
    case ComponentType::Zentorb:
      return "Zentorb";
    case ComponentType::ZXApplet:
      return "ZXApplet";
    case ComponentType::HybridCloudRuntime:
      return "HybridCloudRuntime";
  }
  // A value matching none of the cases, such as an integer cast to ComponentType, falls out of the
  // switch and gets an empty string, never nullptr.
  return "";
}
