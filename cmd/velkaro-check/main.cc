// Judges a configuration file as a reload of velkaro-server would, so that a service manager can
// refuse a broken file before the running server is asked to take it.
#include <cstdio>
#include <string>
#include <variant>

#include <fmt/format.h>

#include "velkaro-server/reloadconfig.h"
#include "velkaro/flags.h"

int main(int argc, char **argv) {
  std::string configFile;
  velkaro::OptionSet options;
  options.Text("c", &configFile, "config.json", "specify config file");
  if (!velkaro::ParseCommandLine(options, argc, argv, "velkaro-check"))
    return 2;

  auto read = velkaro::server::readReloadConfig(configFile);
  if (const auto *refusal = std::get_if<velkaro::server::ReloadRefusal>(&read)) {
    if (!refusal->logLine.empty())
      fmt::print(stderr, "{}\n", refusal->logLine);
    return 1;
  }
  fmt::print("configuration file {} is valid\n", configFile);
  return 0;
}
