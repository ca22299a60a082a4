#include "velkaro-server/port.h"

#include <algorithm>
#include <utility>

#include <asio/post.hpp>

#include "velkaro-server/handover.h"
#include "velkaro-server/headerwaits.h"
#include "velkaro/portnumber.h"

namespace velkaro::server {
namespace {

// Out of descriptors, clients that have waited past headerGrace for their header make room,
// oldest first, at most this many per I/O thread for each failed accept: twice a batch, so that
// the clients taken in next find descriptors left for their destinations.
constexpr std::size_t shedBatch = 2 * acceptBatch;

} // namespace

Port::Port(PortServices services, std::string name, std::string password, PortMode mode)
    : services_(services), name_(std::move(name)), password_(std::move(password)), mode_(mode) {}

bool Port::Open(const ListenOptions &options) {
  state_ = State::failed;
  Result<std::uint16_t> number = ParsePort(name_);
  if (!number) {
    log::Errorf("error listening port {}: {}\n", name_, number.error());
    return false;
  }
  if (carriesTCP(mode_)) {
    Result<std::shared_ptr<Listener>> listener =
        Listener::Listen(services_.threads.next(), *number, options);
    if (!listener) {
      log::Errorf("error listening port {}: {}\n", name_, listener.error());
      return false;
    }
    tcp_ = std::move(*listener);
  }
  stats_ = services_.metrics.port(name_, services_.threads.size());
  if (carriesUDP(mode_)) {
    Result<std::shared_ptr<UdpPort>> opened = UdpPort::Open(services_, name_, password_, stats_);
    if (!opened) {
      log::Errorf("error listening udp port {}: {}\n", name_, opened.error());
      if (tcp_ != nullptr)
        tcp_->Close();
      return false;
    }
    udp_ = std::move(*opened);
  }
  state_ = State::serving;
  if (tcp_ != nullptr) {
    log::Printf("server listening port {} ...\n", name_);
    tcp_->Start(shared_from_this(), services_.debug);
  }
  if (udp_ != nullptr)
    log::Printf("server listening udp port {} ...\n", name_);
  return true;
}

void Port::Close() {
  if (state_ == State::serving) {
    if (tcp_ != nullptr)
      tcp_->Close();
    if (udp_ != nullptr)
      udp_->Close();
  }
  state_ = State::closing;
}

asio::ip::tcp::endpoint Port::LocalAddr() const {
  return tcp_ != nullptr ? tcp_->LocalAddr() : asio::ip::tcp::endpoint();
}

asio::ip::udp::endpoint Port::UdpAddr() const {
  return udp_ != nullptr ? udp_->LocalAddr() : asio::ip::udp::endpoint();
}

void Port::Accepted(asio::ip::tcp::socket socket, const asio::ip::tcp::endpoint &peer) {
  if (acceptCounters_ == nullptr)
    acceptCounters_ = PortStats::OfThisThread(stats_);
  acceptCounters_->accepted.Add(1);
  std::shared_ptr<const Config> settings = services_.config.load();
  if (cipher_ == nullptr) {
    log::Println("creating cipher for port:", name_);
    Result<std::shared_ptr<Cipher>> made = NewCipher(settings->Method, password_);
    if (!made) {
      log::Errorf("Error generating cipher for port: {} {}\n", name_, made.error());
      asio::error_code ignored;
      socket.close(ignored);
      acceptCounters_->closed.Add(1);
      return;
    }
    cipher_ = std::move(*made);
  }
  handOver(std::move(socket), peer, cipher_->Copy(),
           Handover{std::move(settings), stats_, services_.connections,
                    services_.replayMemory.filter(), services_.debug, services_.firstToShed,
                    services_.replayMemory.shared().enabled() ? &services_.replayMemory.shared()
                                                              : nullptr});
}

// Closes the metrics endpoint's connections, or else ends the header waits past the grace on
// every I/O thread, each on its own thread. Returns how long to wait before accepting again:
// briefly once room is being made, else until the oldest wait passes its grace, and never
// longer than backoff.
std::chrono::milliseconds Port::MakeRoom(std::chrono::milliseconds backoff) {
  using std::chrono::steady_clock;
  if (services_.firstToShed.Shed() > 0)
    return minAcceptBackoff;
  const TimePoint now = steady_clock::now();
  const TimePoint cutoff = now - headerGrace;
  TimePoint nextChance = TimePoint::max();
  bool shedding = false;
  for (asio::io_context &ctx : services_.threads.contexts()) {
    HeaderWaits &waits = HeaderWaits::Of(ctx);
    const TimePoint oldest = waits.OldestSince();
    if (oldest <= cutoff) {
      asio::post(ctx, [&waits, cutoff] { waits.CloseOldest(cutoff, shedBatch); });
      shedding = true;
    } else if (oldest != TimePoint::max()) {
      nextChance = std::min(nextChance, oldest + headerGrace);
    }
  }
  if (shedding)
    return minAcceptBackoff;
  if (nextChance == TimePoint::max())
    return backoff;
  return std::clamp(std::chrono::ceil<std::chrono::milliseconds>(nextChance - now),
                    minAcceptBackoff, backoff);
}

} // namespace velkaro::server
