#include "velkaro-server/server.h"

#include <utility>

namespace velkaro::server {

Server::Server(std::string configFile, DebugLog debug)
    : configFile_(std::move(configFile)), debug_(debug), config_(std::make_shared<const Config>()),
      ports_(PortServices{ioThreads_, config_, connections_, replayMemory_, metrics_, debug_,
                          firstToShed_}) {}

Server::~Server() {
  ioThreads_.Stop();
  // Its connections wait on the contexts, which go with ioThreads_.
  replayMemory_.shared().Stop();
}

} // namespace velkaro::server
