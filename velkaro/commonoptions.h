#pragma once

#include <string>

#include "velkaro/config.h"
#include "velkaro/flags.h"

namespace velkaro {

// What the options both commands take hold once parsed.
struct CommonOptions {
  std::string configFile; // -c
  Config cmdConfig;       // -k, -p, -m and -t, to be merged over the file
  bool printVer = false;  // -version
  bool debugOn = false;   // -d
};

// Defines -version, -c, -k, -p, -m, -t and -d into options, each filling its place in common.
void DefineCommonOptions(OptionSet &options, CommonOptions &common);

} // namespace velkaro
