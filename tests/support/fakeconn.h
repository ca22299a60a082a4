#pragma once

#include <memory>

#include "velkaro/conn.h"

namespace velkaro::test {

// The parts of a connection that a scripted one in a test does not care about: its waits end at
// once as ready, and the rest does nothing.
class FakeConnection : public Connection {
public:
  void WaitReadable(std::shared_ptr<ReadyHandler> h) override { h->OnReady({}); }
  void WaitWritable(std::shared_ptr<ReadyHandler> h) override { h->OnReady({}); }
  IoResult TryWrite(ConstBytes b, bool) override { return IoResult{b.size(), {}}; }
  void Push() override {}
  void CloseWrite() override {}
  Error Close() override { return {}; }
  asio::ip::tcp::endpoint LocalAddr() const override { return {}; }
  asio::ip::tcp::endpoint RemoteAddr() const override { return {}; }
  Error SetReadDeadline(TimePoint) override { return {}; }
  Error SetWriteDeadline(TimePoint) override { return {}; }
};

} // namespace velkaro::test
