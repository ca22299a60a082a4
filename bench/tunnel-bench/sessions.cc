#include "sessions.h"

#include <array>

#include <fmt/format.h>

#include "pattern.h"

namespace velkaro::bench {
namespace {

// Pieces written per turn before the other connections of the thread get theirs.
constexpr int writeBudget = 16;

class DownSession final : public Session {
public:
  using Session::Session;

private:
  void OnConnected() override { Send({}); }

  bool OnPayload(Bytes payload) override {
    if (!Pattern::Get().Matches(received_, payload)) {
      Fail(fmt::format("corrupt stream within bytes {} to {}", received_,
                       received_ + payload.size()));
      return false;
    }
    received_ += payload.size();
    worker_.Count(payload.size(), Clock::now());
    return true;
  }

  std::uint64_t received_ = 0;
};

// What arrives is counted at the sink, which resets the stream on the first wrong byte.
class UpSession final : public Session {
public:
  using Session::Session;

private:
  void OnConnected() override { Send({}); }

  bool OnWritable() override {
    for (int turn = 0; turn < writeBudget; ++turn) {
      auto piece = Pattern::Get().At(sent_, Pattern::maxPiece);
      sent_ += piece.size();
      if (!Send(piece) || !Flushed())
        return false; // failed, or the socket is full and will signal when it takes more
    }
    return true;
  }

  bool OnPayload(Bytes) override {
    Fail("the sink sent bytes");
    return false;
  }

  std::uint64_t sent_ = 0;
};

class RoundTripSession : public Session {
public:
  using Session::Session;

protected:
  void OnConnected() override { Request(); }

  bool OnPayload(Bytes payload) override {
    if (received_ + payload.size() > sent_ || !Pattern::Get().Matches(received_, payload)) {
      Fail(fmt::format("echo differs from the request within bytes {} to {}", received_,
                       received_ + payload.size()));
      return false;
    }
    received_ += payload.size();
    return received_ < sent_ || OnReply();
  }

  // The whole reply is in; returns whether to go on reading this connection.
  virtual bool OnReply() {
    worker_.Done(requestedAt_, Clock::now());
    return Request();
  }

  // A new connection that starts its stream from the first byte again.
  void Restart() {
    sent_ = 0;
    received_ = 0;
    Connect();
  }

  bool Request() {
    auto request = Pattern::Get().At(sent_, worker_.options.size);
    sent_ += request.size();
    requestedAt_ = Clock::now();
    return Send(request);
  }

private:
  std::uint64_t sent_ = 0;
  std::uint64_t received_ = 0;
  Clock::time_point requestedAt_;
};

class ConnectOnceSession final : public RoundTripSession {
public:
  using RoundTripSession::RoundTripSession;

private:
  bool OnReply() override {
    worker_.Done(startedAt_, Clock::now());
    Restart();
    return false;
  }
};

class IdleSession final : public RoundTripSession {
public:
  using RoundTripSession::RoundTripSession;

private:
  // Asks nothing more: any later byte is more than was echoed and fails the stream check.
  bool OnReply() override {
    worker_.Established();
    return true;
  }
};

// The request alone; the server is to close the connection without a byte.
class RefusedSession final : public Session {
public:
  using Session::Session;

private:
  void OnConnected() override { Send({}); }

  bool OnPayload(Bytes) override {
    Fail("the server answered a request it was to refuse");
    return false;
  }

  void OnClosed() override {
    worker_.Done(startedAt_, Clock::now());
    Connect();
  }
};

} // namespace

std::unique_ptr<Session> NewSession(Test test, Worker &worker) {
  switch (test) {
  case Test::down:
    return std::make_unique<DownSession>(worker);
  case Test::up:
    return std::make_unique<UpSession>(worker);
  case Test::rr:
    return std::make_unique<RoundTripSession>(worker);
  case Test::connrate:
    return std::make_unique<ConnectOnceSession>(worker);
  case Test::idle:
    return std::make_unique<IdleSession>(worker);
  case Test::refused:
    return std::make_unique<RefusedSession>(worker);
  }
  return nullptr;
}

} // namespace velkaro::bench
