// The general settings, the download mirror with its probe, the DNS preset
// table and the connectivity check.
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "api/routes.h"

namespace vostrel::api {

// The outside addresses these routes reach. Tests point them at loopback
// servers so that nothing leaves the machine.
struct OutsideTargets {
  // name → https URL; only a TCP connection to its host and port is made.
  std::vector<std::pair<std::string, std::string>> connectivity;
  std::chrono::milliseconds dialTimeout{5000};
  // The small file fetched through a mirror under test (prefix style).
  std::string probeFile;
  std::chrono::milliseconds probeTimeout{12000};

  static const OutsideTargets& real();
};

Routes settingsRoutes(const Deps& deps);

}  // namespace vostrel::api
