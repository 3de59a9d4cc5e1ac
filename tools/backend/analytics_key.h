#pragma once

// The private half of the development analytics key pair whose public half is the installer's
// build default. A deployment that sets its own key gives the back-end the matching private key
// with --analytics-key.

namespace backend {

extern const char kDevelopmentAnalyticsKey[];

}  // namespace backend
