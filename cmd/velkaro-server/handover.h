#pragma once

#include <memory>

#include <asio/ip/tcp.hpp>

#include "velkaro-server/conncount.h"
#include "velkaro-server/firsttoshed.h"
#include "velkaro-server/metrics.h"
#include "velkaro-server/sharedreplay.h"
#include "velkaro/config.h"
#include "velkaro/encrypt.h"
#include "velkaro/log.h"
#include "velkaro/replayfilter.h"

namespace velkaro::server {

// What the set-up of one accepted client is handed, and all it ever reaches of the server: the
// configuration it keeps for its whole life (settings a reload changes apply to the clients that
// come after it), its port's counts, the server's count of connections, the replay filter if
// there is one, the debug switch, what to shed first when a dial finds no descriptor, and the
// replay memory shared with the fleet if there is one (the server's, which outlives every
// connection).
struct Handover {
  std::shared_ptr<const Config> settings;
  std::shared_ptr<PortStats> stats;
  ConnCount &connections;
  std::shared_ptr<ReplayFilter> replayFilter;
  DebugLog debug;
  FirstToShed &firstToShed; // asked for descriptors before any other client's
  SharedReplay *sharedReplay = nullptr;
};

// The one way from an accept to a connection's set-up: starts it as a task on the I/O thread of
// socket, with cipher, the client's own copy of its port's cipher. A balancer's connection first
// gives its PROXY header there. An exception out of the set-up is logged; the connection's counts
// and buffers go back as on any other end.
void handOver(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer,
              std::shared_ptr<Cipher> cipher, Handover handover);

} // namespace velkaro::server
