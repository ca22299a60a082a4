#pragma once

#include <map>
#include <memory>
#include <string>

#include "velkaro-server/port.h"
#include "velkaro/config.h"

namespace velkaro::server {

// The one place the ports are opened, reopened and closed: by start-up, by a reload and by a
// stop alike. It keeps every configured port, a port that could not be opened among them, so
// that the next reload tells new, changed and removed ports apart. Used by the main task only.
class PortRegistry {
public:
  explicit PortRegistry(PortServices services) : services_(services) {}
  PortRegistry(const PortRegistry &) = delete;
  PortRegistry &operator=(const PortRegistry &) = delete;

  // Opens every port of the settings' port map, each logged as it listens; false at the first
  // that cannot be opened, which is logged.
  bool start(const Config &settings);
  // Brings the ports in line with the next configuration, whose ports were checked: new ports
  // open, a port with another password or mode closes and opens again with it, removed ports
  // close, a port with the same password byte for byte and the same mode is left alone. Each step
  // has its log line; a port that cannot be opened is logged and opened anew by the next reload,
  // while every other port goes on. Connections already accepted keep running with the cipher they
  // have.
  void apply(const Config &next);
  // Closes every port, for a stop that lets open connections finish.
  void closeAll();

  // The port of that text, if it is configured.
  std::shared_ptr<Port> find(const std::string &port) const;

private:
  // Opens the port and puts it in place of any port of that text; whether it listens.
  bool open(const std::string &port, const std::string &password, const Config &settings);
  void remove(const std::string &port);

  PortServices services_;
  std::map<std::string, std::shared_ptr<Port>> ports_;
};

} // namespace velkaro::server
