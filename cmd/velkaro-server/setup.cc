#include "velkaro-server/setup.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <netinet/in.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velkaro-server/dial.h"
#include "velkaro-server/headerwaits.h"
#include "velkaro-server/reasons.h"
#include "velkaro-server/request.h"
#include "velkaro-server/tunnelstats.h"
#include "velkaro/addr.h"
#include "velkaro/config.h"
#include "velkaro/fault.h"
#include "velkaro/log.h"
#include "velkaro/tcpconn.h"
#include "velkaro/timeouts.h"
#include "velkaro/tunnel.h"

namespace velkaro::server {
namespace {

using asio::ip::tcp;

// The request header, read while the connection stands in line to make room when descriptors
// run out. The IVs go into the replay filter only behind a valid header, so that random bytes
// rarely reach it; the client's may have come on another connection since it was checked.
asio::awaitable<Result<Request>> waitForRequest(Connection &conn, std::chrono::nanoseconds limit,
                                                ReplayFilter *replayFilter, HeaderWaits &waits) {
  HeaderWaits::Wait waiting(waits, conn);
  Result<Request> req = co_await getRequest(conn, limit);
  if (req && replayFilter != nullptr) {
    const StreamIVs ivs = conn.IVs();
    if (!replayFilter->Remember(ivs.peer, ivs.own))
      co_return Error(errc::repeated_iv);
  }
  co_return req;
}

// How often a client whose destination found no descriptor makes room for it and dials again.
constexpr int roomTries = 4;

// Closes the metrics endpoint's connections, or else the longest header wait of this thread, if
// there is one; whether it did. A client that has sent its whole header goes before one that has
// not, however short that one's wait.
asio::awaitable<bool> makeRoomHere(FirstToShed &firstToShed, HeaderWaits &waits) {
  if (firstToShed.Shed() > 0)
    co_return true;
  co_return waits.CloseOldest(std::chrono::steady_clock::now(), 1) > 0;
}

// What came of a client's request: the destination, connected and given the payload that came
// with the header, or none. refused tells a request the server turned down from a client stream
// that ended, broke or went silent, after which nothing is left to hide.
struct Opened {
  std::shared_ptr<Connection> remote;
  bool refused = false;
  bool relayed = false; // the payload behind the header went to the destination
};

// A request that could not be read or was refused, logged and counted.
Opened requestFailed(Connection &conn, const Error &err, PortCounters &counted) {
  log::Warnln("error getting request", conn.RemoteAddr(), conn.LocalAddr(), err);
  counted.countRequestError(err);
  // The stream's own failures carry a code; what the server refuses (an address type, a
  // repeated IV, an unanswered shared check) carries a code of its own or a message.
  return Opened{nullptr, err == errc::repeated_iv || err == errc::addr_type ||
                             err == errc::replay_unavailable || !err.code()};
}

// From the request header to a connected destination; a failure is logged here. With debug on,
// host receives the destination text as soon as it is known; its text is made for nothing
// else but the lines written. A coroutine of its own, so that its frame, the request among it,
// is gone before the relays, which may sit idle for hours.
asio::awaitable<Opened> openTunnel(DebugLog debug, const std::shared_ptr<const Config> &settings,
                                   Connection &conn, const Handover &handover, std::string &host,
                                   PortCounters &counted) {
  Result<Request> req =
      co_await waitForRequest(conn, requestTimeoutOf(*settings), handover.replayFilter.get(),
                              handover.thread.headerWaits());
  if (!req)
    co_return requestFailed(conn, req.error(), counted);
  if (debug) {
    host = req->host();
    debug.Println("connecting", host);
  }
  // Asked now, the fleet's memory answers while the destination is dialled.
  std::shared_ptr<SharedCheck> shared;
  if (handover.sharedReplay != nullptr)
    shared = handover.sharedReplay->Check(co_await asio::this_coro::executor, conn.IVs().peer);

  Result<std::shared_ptr<Connection>> dialled = co_await dial(*req, settings, handover.thread);
  // The descriptors freed for accepting go to the next clients accepted; one that has its
  // header must not lose its destination to clients that never send theirs. The accept loop of
  // another I/O thread may take a descriptor freed here first, hence a few tries. One more dial
  // follows even when nothing was left to close here: another thread may just have made room.
  for (int tries = 0; tries < roomTries && !dialled && OutOfDescriptors(dialled.error().code());
       ++tries) {
    const bool madeRoom =
        co_await makeRoomHere(handover.firstToShed, handover.thread.headerWaits());
    dialled = co_await dial(*req, settings, handover.thread);
    if (!madeRoom)
      break;
  }
  if (!dialled) {
    if (OutOfDescriptors(dialled.error().code()))
      log::Errorln("dial error:", dialled.error());
    else
      log::Warnln("error connecting to:", req->host(), dialled.error());
    counted.countDialError(dialReason(dialled.error()));
    co_return Opened{nullptr, dialled.error() == errc::destination_not_allowed};
  }
  std::shared_ptr<Connection> remote = std::move(*dialled);
  if (shared != nullptr) {
    if (Error refused = handover.sharedReplay->Verdict(co_await shared->Wait())) {
      remote->Close();
      co_return requestFailed(conn, refused, counted);
    }
  }
  counted.tunnelsOpened.Add(1);

  // The payload that came with the header goes first, ahead of anything the relay copies.
  if (ConstBytes extra = req->extra(); !extra.empty()) {
    IoResult written = co_await Write(*remote, extra);
    if (written.err) {
      debug.Println("write request extra error:", written.err);
      remote->Close();
      co_return Opened{};
    }
    counted.up.Add(extra.size());
    co_return Opened{std::move(remote), false, true};
  }
  co_return Opened{std::move(remote)};
}

// Reads and drops what a refused client sends until it closes or its read time-out passes (a
// minute when there is none), and sends nothing: a prober learns nothing from when, or after how
// many bytes, the server lets go. It waits in the header line, so that a server out of
// descriptors ends it before any client that may yet send a header.
asio::awaitable<void> readRefusedToItsEnd(Connection &conn, std::chrono::nanoseconds timeout,
                                          HeaderWaits &waits) {
  using namespace std::chrono_literals;
  HeaderWaits::Wait waiting(waits, conn);
  if (timeout == std::chrono::nanoseconds::zero())
    timeout = 60s;
  conn.SetReadDeadline(std::chrono::steady_clock::now() + timeout);
  std::array<std::uint8_t, 1024> sink;
  while (!(co_await Read(conn, sink)).err) {
  }
}

// What is left of a connection once its tunnel finished, or at once when there was none.
void closedPipe(DebugLog debug, const tcp::endpoint &client, const std::string &host,
                ConnectionTally &tally) {
  if (debug)
    debug.Printf("closed pipe {}<->{}\n", client, host);
  tally.end();
}

using Clock = std::chrono::steady_clock;

// Counts what a tunnel moves each way, how long it took to set up and how long it lasted, and
// ends the count of its connection once it finished. It runs on the tunnel's thread, whose
// counters it holds.
class TunnelCounts final : public TunnelObserver {
public:
  TunnelCounts(DebugLog debug, tcp::endpoint client, std::string host, ConnectionTally tally,
               TunnelStats &stats, Clock::time_point accepted, bool setUp)
      : debug_(debug), client_(std::move(client)), host_(std::move(host)), tally_(std::move(tally)),
        stats_(stats), accepted_(accepted), setUp_(setUp) {}
  void Moved(Way way, std::size_t n) override {
    PortCounters &counted = tally_.counters();
    (way == Way::Up ? counted.up : counted.down).Add(n);
    if (!setUp_) {
      setUp_ = true;
      stats_.setupSeconds.Observe(Clock::now() - accepted_);
    }
  }
  void Failed(Way, const Error &err) override { tally_.counters().countRelayError(err); }
  void Finished() override {
    stats_.lifeSeconds.Observe(Clock::now() - accepted_);
    closedPipe(debug_, client_, host_, tally_);
  }

private:
  DebugLog debug_;
  tcp::endpoint client_;
  std::string host_;
  ConnectionTally tally_;
  TunnelStats &stats_; // of the tunnel's thread, which outlives it
  Clock::time_point accepted_;
  bool setUp_; // its first byte was relayed
};

} // namespace

asio::awaitable<void> handleConnection(const Handover &handover, std::shared_ptr<Connection> conn,
                                       ConnectionTally tally) {
  const Clock::time_point accepted = Clock::now();
  if (std::int64_t reached = tally.countIn(handover.connections); reached != 0)
    log::Printf("Number of client connections reaches {}\n", reached);
  const DebugLog debug = handover.debug;
  if (debug)
    debug.Printf("new client {}->{}\n", conn->RemoteAddr(), conn->LocalAddr());
  VELKARO_FAULT(FaultPoint::setUp);

  const std::shared_ptr<const Config> &settings = handover.settings;
  std::string host;
  Opened opened = co_await openTunnel(debug, settings, *conn, handover, host, tally.counters());
  if (opened.remote == nullptr) {
    if (opened.refused && settings->ProbeResistance)
      co_await readRefusedToItsEnd(*conn, readTimeoutOf(*settings), handover.thread.headerWaits());
    closedPipe(debug, conn->RemoteAddr(), host, tally);
    conn->Close();
    co_return;
  }
  std::shared_ptr<Connection> remote = std::move(opened.remote);
  TunnelStats &stats = handover.thread.tunnels();
  if (opened.relayed)
    stats.setupSeconds.Observe(Clock::now() - accepted);
  if (debug)
    debug.Printf("piping {}<->{}", conn->RemoteAddr(), host);
  // The tunnel runs on as completion handlers and closes both connections; this task ends here,
  // so an idle tunnel keeps none of its frames.
  const tcp::endpoint client = conn->RemoteAddr();
  Tunnel::New<TunnelCounts>(co_await asio::this_coro::executor, std::move(conn), std::move(remote),
                            Tunnel::Settings{readTimeoutOf(*settings), debug}, debug, client,
                            std::move(host), std::move(tally), stats, accepted, opened.relayed)
      ->Start();
}

} // namespace velkaro::server
