#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "client.h"
#include "framing.h"
#include "net.h"

namespace velkaro::bench {

using Clock = std::chrono::steady_clock;

// Only what happens in [from, end) is counted; connecting and ramping up happen before.
struct Window {
  Clock::time_point from;
  Clock::time_point end;
  bool Contains(Clock::time_point t) const { return t >= from && t < end; }
};

struct WorkerStats {
  std::uint64_t bytes = 0;
  std::uint64_t ops = 0;
  std::uint64_t errors = 0;
  std::vector<std::uint32_t> latencyNs;
  std::string firstError;
};

class Worker;

// One client connection of a test, driven by its worker's edge-triggered epoll.
class Session {
public:
  explicit Session(Worker &worker) : worker_(worker) {}
  virtual ~Session() = default;

  // Opens a new connection; the first payload goes out with the IV and header once connected.
  void Connect();
  // Returns whether the session wants to be called again without waiting for an event.
  bool OnEvent(std::uint32_t events);
  // Goes on where the budget of the last turn stopped it; same result as OnEvent.
  bool Continue();

  bool queued = false; // owned by the worker's loop

protected:
  // Queues the first payload with Send.
  virtual void OnConnected() = 0;
  // Handles payload read from the wire; false stops reading this connection (it failed, ended
  // or was replaced by a new one).
  virtual bool OnPayload(Bytes payload) = 0;
  // Called while the socket takes more; returns whether more could be written.
  virtual bool OnWritable() { return false; }
  // The server ended the stream.
  virtual void OnClosed() { Fail("connection closed by the other side"); }

  // Seals plaintext behind what is queued and writes as much as the socket takes.
  bool Send(ConstBytes plaintext);
  bool Flushed() const { return outAt_ == out_.size(); }
  void Fail(const std::string &reason);

  Worker &worker_;
  Clock::time_point startedAt_;

private:
  bool Flush();
  bool ReadAvailable(bool &more);

  Fd fd_;
  bool connected_ = false;
  std::unique_ptr<Framing> framing_;
  std::vector<std::uint8_t> out_;
  std::size_t outAt_ = 0;
};

class Worker {
public:
  // index sets where the worker's source addresses start, apart from the other workers'.
  Worker(const ClientOptions &options, const FramingMaker &framing, Window window,
         const std::atomic<bool> &stop, int index);

  void Add(std::unique_ptr<Session> session) { sessions_.push_back(std::move(session)); }
  // Connects the sessions, at most maxConnecting at a time, and drives them until the window
  // ends or stop is set.
  void Run(std::size_t maxConnecting);

  // For the sessions.
  const ClientOptions &options;
  const FramingMaker &framing;
  const Window window;
  WorkerStats stats;
  std::atomic<std::uint64_t> established{0};

  int epoll() const { return epoll_.get(); }
  Bytes scratch() { return scratch_; }
  void Count(std::uint64_t bytes, Clock::time_point now);
  void Done(Clock::time_point started, Clock::time_point now);
  void Failed(const std::string &reason);
  // A session has made its first round trip; the next waiting one may connect.
  void Established();
  sockaddr_in NextSource() { return LoopbackSource(sources_++); }

private:
  Fd epoll_;
  const std::atomic<bool> &stop_;
  std::vector<std::unique_ptr<Session>> sessions_;
  std::size_t nextToConnect_ = 0;
  std::uint32_t sources_;
  std::vector<std::uint8_t> scratch_;
};

} // namespace velkaro::bench
