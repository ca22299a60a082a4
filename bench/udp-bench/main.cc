// The UDP load tool of the benchmarks: an echo destination, and a client of many associations
// that sends datagrams through a relay, plain (nginx) or sealed as velkaro-server takes them,
// and measures datagrams per second and round trips.
//
//   udp-bench echo
//   udp-bench client -to H:P -dest H:P [-m METHOD -k PASSWORD] -conns N -size B -seconds S
//                    -warmup S [-threads T] [-window W] [-watch PID]
//   udp-bench idle -to H:P -dest H:P [-m METHOD -k PASSWORD] -conns N
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "velkaro/addresspart.h"
#include "velkaro/datagram.h"

namespace {

using Clock = std::chrono::steady_clock;
using velkaro::Bytes;
using velkaro::ConstBytes;

// A flag left out keeps the default here. An empty method means plain datagrams, and a watch of 0
// means no relay process is measured.
struct Options {
  std::string mode;
  sockaddr_in to{};
  sockaddr_in dest{};
  std::string method;
  std::string password;
  int conns = 1;
  std::size_t size = 64;
  double seconds = 3;
  double warmup = 0.5;
  int threads = 1;
  int window = 8;
  int watch = 0;
};

sockaddr_in parseAddress(const std::string &text) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  const auto colon = text.rfind(':');
  inet_pton(AF_INET, text.substr(0, colon).c_str(), &a.sin_addr);
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(text.substr(colon + 1))));
  return a;
}

// Flags come in pairs after the mode. An unknown flag is skipped with its value, and a last flag
// without a value is ignored: "client -conns 4 -size" leaves size at 64.
Options parse(int argc, char **argv) {
  Options o;
  o.mode = argc > 1 ? argv[1] : "";
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "-to")
      o.to = parseAddress(value);
    else if (flag == "-dest")
      o.dest = parseAddress(value);
    else if (flag == "-m")
      o.method = value;
    else if (flag == "-k")
      o.password = value;
    else if (flag == "-conns")
      o.conns = std::stoi(value);
    else if (flag == "-size")
      o.size = std::stoul(value);
    else if (flag == "-seconds")
      o.seconds = std::stod(value);
    else if (flag == "-warmup")
      o.warmup = std::stod(value);
    else if (flag == "-threads")
      o.threads = std::max(1, std::stoi(value));
    else if (flag == "-window")
      o.window = std::max(1, std::stoi(value));
    else if (flag == "-watch")
      o.watch = std::stoi(value);
  }
  return o;
}

// CPU seconds a process has used, from /proc.
double cpuSeconds(int pid) {
  std::ifstream stat(pid ? fmt::format("/proc/{}/stat", pid) : "/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
  // The command name stands in parentheses and may itself hold blanks or parentheses, so the
  // fields are counted from behind the last one.
  const auto close = text.rfind(')');
  if (close == std::string::npos)
    return 0;
  std::vector<std::string> fields;
  std::size_t at = close + 2;
  while (at < text.size()) {
    const auto blank = text.find(' ', at);
    fields.push_back(text.substr(at, blank - at));
    if (blank == std::string::npos)
      break;
    at = blank + 1;
  }
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  // The list starts at the third field of the line, the state, so 11 and 12 are fields 14 and 15:
  // user and system time in ticks. At 100 ticks a second, 250 and 50 make 3 seconds.
  return fields.size() > 12 ? (std::stod(fields[11]) + std::stod(fields[12])) / ticks : 0;
}

// Sends each datagram back to where it came from, in batches. It returns only if the socket cannot
// be bound; otherwise it runs until the process is killed.
int echo() {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof local;
  const int buffer = 4 << 20;
  setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  if (bind(fd, reinterpret_cast<sockaddr *>(&local), sizeof local) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr *>(&local), &length) != 0)
    return 1;
  // The bind left the port at 0, so the kernel chose one and getsockname read it back. The flush
  // lets a caller on a pipe learn it before the endless loop starts.
  std::cout << fmt::format("{{\"port\": {}}}", ntohs(local.sin_port)) << std::endl;
  constexpr int batch = 64;
  std::vector<std::array<std::uint8_t, 2048>> slots(batch);
  std::array<mmsghdr, batch> msgs{};
  std::array<iovec, batch> iov{};
  std::array<sockaddr_in, batch> from{};
  for (;;) {
    // Every slot is set up again for each batch, because the last one overwrote the name lengths
    // and cut iov_len to the datagrams' sizes; a longer datagram would then be truncated.
    for (int i = 0; i < batch; ++i) {
      iov[i] = {slots[i].data(), slots[i].size()};
      msgs[i].msg_hdr = {};
      msgs[i].msg_hdr.msg_name = &from[i];
      msgs[i].msg_hdr.msg_namelen = sizeof from[i];
      msgs[i].msg_hdr.msg_iov = &iov[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
    }
    // Blocks for the first datagram only, then takes what is already queued, up to a full batch,
    // so a lone datagram is not held back.
    const int n = recvmmsg(fd, msgs.data(), batch, MSG_WAITFORONE, nullptr);
    if (n <= 0)
      continue;
    // The reply must be as long as what came in. The sender's address is still in msg_name, so the
    // same headers serve for sending.
    for (int i = 0; i < n; ++i)
      iov[i].iov_len = msgs[i].msg_len;
    sendmmsg(fd, msgs.data(), static_cast<unsigned>(n), 0);
  }
}

// One association: its socket, and what it has in flight.
struct Association {
  int fd = -1;
  int inFlight = 0;
  // Also set when the window is filled, so silence is measured from the last reply or the last
  // filling.
  Clock::time_point lastReply;
};

// What a client thread measured.
struct Tally {
  std::uint64_t received = 0;
  // Counted from the thread's first datagram, warm-up included, whereas received starts with the
  // measured window.
  std::uint64_t lost = 0;
  std::vector<std::uint32_t> rttNs;
  std::string error;
};

// Builds and reads the datagrams of one thread. Send and Receive work in the same buffer, so a
// Sender must not be shared between threads, and the options must outlive it.
class Sender {
public:
  explicit Sender(const Options &o) : o_(o), buffer_(65536 + 64) {
    if (!o.method.empty()) {
      auto port = velkaro::NewCipher(o.method, o.password);
      if (port)
        if (auto made = velkaro::DatagramCipher::Make(**port))
          cipher_.emplace(std::move(*made));
    }
    sockaddr_in dest = o.dest;
    // Asio takes the address and port in host order. The header is built once, since each datagram
    // goes to the same destination.
    asio::ip::udp::endpoint endpoint(asio::ip::make_address_v4(ntohl(dest.sin_addr.s_addr)),
                                     ntohs(dest.sin_port));
    header_.resize(velkaro::maxIPAddressPartSize);
    header_.resize(velkaro::PutAddressPart(endpoint, header_));
  }

  bool sealed() const { return cipher_.has_value(); }

  // Sends a datagram whose payload starts with the send time.
  void Send(int fd) {
    // Without a cipher both lengths are 0 and the payload is the whole datagram. With an IV of 16
    // and a header of 7 bytes, say, a 64-byte payload starts at 23 and the datagram has 87 bytes.
    const std::size_t ivLen = cipher_ ? cipher_->ivLen() : 0;
    const std::size_t headerLen = cipher_ ? header_.size() : 0;
    std::uint8_t *at = buffer_.data();
    std::fill_n(at, ivLen, 0);
    std::copy(header_.begin(), header_.begin() + static_cast<std::ptrdiff_t>(headerLen),
              at + ivLen);
    const std::int64_t now = Clock::now().time_since_epoch().count();
    std::uint8_t *payload = at + ivLen + headerLen;
    std::fill_n(payload, o_.size, 0x5a);
    // The echo brings the stamp back, so no record of sent datagrams is needed. It goes in after
    // the fill, which would overwrite it.
    std::memcpy(payload, &now, std::min(sizeof now, o_.size));
    const Bytes datagram(at, ivLen + headerLen + o_.size);
    // The rest of the buffer is spare, as the relay's slots are: chacha20 works whole blocks.
    if (cipher_)
      (void)cipher_->Seal(datagram, buffer_.size() - datagram.size());
    ::send(fd, datagram.data(), datagram.size(), MSG_DONTWAIT);
  }

  // Receives a reply; its round trip in nanoseconds, or nothing.
  std::optional<std::int64_t> Receive(int fd) {
    // Never blocks: an empty socket gives nothing, which is what ends the caller's draining loop.
    const ssize_t n = ::recv(fd, buffer_.data(), buffer_.size(), MSG_DONTWAIT);
    if (n <= 0)
      return std::nullopt;
    ConstBytes payload(buffer_.data(), static_cast<std::size_t>(n));
    if (cipher_) {
      auto opened =
          velkaro::OpenDatagram(*cipher_, Bytes(buffer_.data(), static_cast<std::size_t>(n)),
                                buffer_.size() - static_cast<std::size_t>(n));
      if (!opened)
        return std::nullopt;
      payload = opened->payload;
    }
    // A reply of another size is not one of this run's datagrams and is dropped without being
    // counted.
    if (payload.size() != o_.size)
      return std::nullopt;
    std::int64_t sent = 0;
    std::memcpy(&sent, payload.data(), std::min(sizeof sent, o_.size));
    return Clock::now().time_since_epoch().count() - sent;
  }

private:
  const Options &o_;
  std::optional<velkaro::DatagramCipher> cipher_;
  std::vector<std::uint8_t> header_;
  std::vector<std::uint8_t> buffer_;
};

// Connecting a UDP socket sends nothing; it fixes the peer, so plain send and recv suffice. Each
// socket has its own source port, which tells the associations apart.
int openAssociation(const Options &o) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0 || connect(fd, reinterpret_cast<const sockaddr *>(&o.to), sizeof o.to) != 0)
    return -1;
  return fd;
}

// Drives its associations in a closed loop: each reply triggers the next datagram, so the rate
// follows what the relay can carry. It starts at once and runs through the warm-up until end.
void runThread(const Options &o, int conns, Clock::time_point start, Clock::time_point end,
               Tally &tally) {
  Sender sender(o);
  std::vector<Association> associations(static_cast<std::size_t>(conns));
  const int ep = epoll_create1(0);
  for (std::size_t i = 0; i < associations.size(); ++i) {
    Association &a = associations[i];
    a.fd = openAssociation(o);
    if (a.fd < 0) {
      tally.error = "no socket";
      return;
    }
    // The index serves as the event's key. Polling is level-triggered, so a socket with datagrams
    // left is reported again.
    epoll_event ev{EPOLLIN, {.u64 = i}};
    epoll_ctl(ep, EPOLL_CTL_ADD, a.fd, &ev);
    for (; a.inFlight < o.window; ++a.inFlight)
      sender.Send(a.fd);
    a.lastReply = Clock::now();
  }
  std::array<epoll_event, 64> events;
  for (;;) {
    const Clock::time_point now = Clock::now();
    if (now >= end)
      break;
    // Waits at most 20 ms, so that the end and the check for quiet windows are reached even when
    // no reply comes.
    const int n = epoll_wait(ep, events.data(), events.size(), 20);
    for (int e = 0; e < n; ++e) {
      Association &a = associations[events[e].data.u64];
      // Drains the socket. A rejected datagram ends the loop too; whatever is behind it comes with
      // the next epoll_wait.
      while (std::optional<std::int64_t> rtt = sender.Receive(a.fd)) {
        --a.inFlight;
        const Clock::time_point at = Clock::now();
        a.lastReply = at;
        // Replies during the warm-up keep the window moving but are not measured.
        if (at >= start) {
          ++tally.received;
          tally.rttNs.push_back(
              static_cast<std::uint32_t>(std::min<std::int64_t>(*rtt, UINT32_MAX)));
        }
        sender.Send(a.fd);
        ++a.inFlight;
      }
    }
    // A window that went quiet lost datagrams on the way: it is filled afresh.
    const Clock::time_point check = Clock::now();
    for (Association &a : associations)
      if (check - a.lastReply > std::chrono::milliseconds(100)) {
        // A reply is replaced at once, so inFlight is back at the full window here: a window of 8
        // adds 8. While one datagram still circles, lastReply stays fresh and no loss is counted.
        tally.lost += static_cast<std::uint64_t>(a.inFlight);
        for (a.inFlight = 0; a.inFlight < o.window; ++a.inFlight)
          sender.Send(a.fd);
        // Restarts the 100 ms; otherwise the next pass would fill the window again.
        a.lastReply = check;
      }
  }
  for (Association &a : associations)
    close(a.fd);
  close(ep);
}

// Both times are fixed before the threads start, so they all measure the same window and open
// their sockets during the warm-up. A failed run shows in the printed JSON, not in the exit code.
int client(const Options &o) {
  const auto startAt = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                          std::chrono::duration<double>(o.warmup));
  const auto endAt = startAt + std::chrono::duration_cast<Clock::duration>(
                                   std::chrono::duration<double>(o.seconds));
  const int threads = std::min(o.threads, o.conns);
  std::vector<Tally> tallies(static_cast<std::size_t>(threads));
  std::vector<std::thread> running;
  double relayBefore = 0, relayAfter = 0, selfBefore = 0;
  for (int t = 0; t < threads; ++t) {
    // The remainder goes to the first threads: 10 associations on 4 threads make 3, 3, 2 and 2.
    const int conns = o.conns / threads + (t < o.conns % threads ? 1 : 0);
    // Each thread writes only its own tally, which is read after the join, so no lock is needed.
    // The vector must not grow while they run.
    running.emplace_back(runThread, std::cref(o), conns, startAt, endAt, std::ref(tallies[t]));
  }
  std::this_thread::sleep_until(startAt);
  relayBefore = cpuSeconds(o.watch);
  selfBefore = cpuSeconds(0);
  std::this_thread::sleep_until(endAt);
  relayAfter = cpuSeconds(o.watch);
  const double selfAfter = cpuSeconds(0);
  for (std::thread &t : running)
    t.join();
  Tally all;
  for (Tally &t : tallies) {
    all.received += t.received;
    all.lost += t.lost;
    all.rttNs.insert(all.rttNs.end(), t.rttNs.begin(), t.rttNs.end());
    if (all.error.empty())
      all.error = t.error;
  }
  std::sort(all.rttNs.begin(), all.rttNs.end());
  // Needs the sorted list and rounds the rank down: of 200 samples, 0.5 takes index 99 and 0.99
  // takes index 197. Nanoseconds become microseconds.
  auto quantile = [&](double q) {
    return all.rttNs.empty()
               ? 0.0
               : all.rttNs[static_cast<std::size_t>(q * (all.rttNs.size() - 1))] / 1e3;
  };
  const bool failed = !all.error.empty() || all.received == 0;
  // CPU figures are cores in use: 1.5 CPU seconds over a 3-second window print as 0.50.
  std::cout << fmt::format(
                   "{{\"ops_per_s\": {:.1f}, \"p50_us\": {:.1f}, \"p99_us\": {:.1f}, \"lost\": {}, "
                   "\"errors\": {}, \"first_error\": \"{}\", \"relay_cpu\": {}, "
                   "\"client_cpu\": {:.2f}}}",
                   all.received / o.seconds, quantile(0.5), quantile(0.99), all.lost,
                   failed ? 1 : 0, failed ? (all.error.empty() ? "no reply" : all.error) : "",
                   o.watch ? fmt::format("{:.2f}", (relayAfter - relayBefore) / o.seconds) : "null",
                   (selfAfter - selfBefore) / o.seconds)
            << std::endl;
  return 0;
}

// Opens conns associations, each with one round trip, says so and holds them until standard
// input ends.
int idle(const Options &o) {
  Sender sender(o);
  std::vector<int> fds;
  int established = 0;
  for (int i = 0; i < o.conns; ++i) {
    const int fd = openAssociation(o);
    if (fd < 0)
      break;
    fds.push_back(fd);
    // A datagram may get lost, so each association has three tries of up to a second. One that
    // never answers stays open but is not counted.
    for (int attempt = 0; attempt < 3; ++attempt) {
      sender.Send(fd);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 1000) == 1 && sender.Receive(fd)) {
        ++established;
        break;
      }
    }
  }
  const bool ready = established == o.conns;
  std::cout << fmt::format("{{\"ready\": {}, \"established\": {}}}", ready ? "true" : "false",
                           established)
            << std::endl;
  std::string rest;
  // What is read is thrown away; the caller ends the hold by closing the input.
  while (std::getline(std::cin, rest)) {
  }
  for (int fd : fds)
    close(fd);
  std::cout << fmt::format("{{\"errors\": {}}}", ready ? 0 : 1) << std::endl;
  return 0;
}

} // namespace

// A missing or unknown mode exits with 2.
int main(int argc, char **argv) {
  const Options o = parse(argc, argv);
  if (o.mode == "echo")
    return echo();
  if (o.mode == "client")
    return client(o);
  if (o.mode == "idle")
    return idle(o);
  std::cerr << "usage: udp-bench echo | client ... | idle ...\n";
  return 2;
}
