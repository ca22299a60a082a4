#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>

#include <asio/any_io_executor.hpp>
#include <asio/io_context.hpp>

#include "velkaro/conn.h"
#include "velkaro/idlesweep.h"
#include "velkaro/leakybuf.h"
#include "velkaro/log.h"

namespace velkaro {

// The two ways through a tunnel: up from the client to its destination, down back to it.
enum class Way : std::uint8_t { Up, Down };

// Told by a tunnel what it moved and that it ended; its creator hands one in.
class TunnelObserver {
public:
  virtual ~TunnelObserver() = default;
  // n plaintext bytes went one way; told once per relayed piece.
  virtual void Moved(Way, std::size_t /*n*/) {}
  // The way ended the tunnel in an error, not an orderly end: a read or write that failed, or
  // the time-out; told before Finished, at most once.
  virtual void Failed(Way, const Error &) {}
  // Both connections are closed and every buffer is back; told once, last.
  virtual void Finished() {}
};

// A source that always has data and a destination that always has room would let a tunnel run
// on without ever waiting, starving every other connection of its thread; after this many
// pieces one way lets them have their turn.
inline constexpr int piecesPerTurn = 32;

// One client connection and its destination, relayed both ways until both streams have ended,
// or until a read fails or times out or a write fails, which ends both at once. An end of stream
// one way is passed on as the end of the write side of the other connection, while the other way
// goes on; a connection that fails otherwise (a reset) has the other one closed with a reset, so
// that a cut stream is not taken for a whole one. The read time-out ends a tunnel only once no byte
// moved either way for that long; when the read time-out is not 0 it also bounds each write, so a
// peer that stopped reading cannot hold it.
//
// Either connection may be the encrypted one. The tunnel runs as completion handlers on the
// connections' executor, an io_context's: an idle tunnel holds no coroutine frame and no buffer,
// only its two pending readiness waits, which keep it alive. Once it moved nothing for a while,
// its thread's sweep parks both connections, which give back their cipher contexts until the
// next byte.
class Tunnel : public std::enable_shared_from_this<Tunnel>, private IdleSweep::Member {
public:
  // What the tunnel runs with, from the settings its connection was made under.
  struct Settings {
    std::chrono::nanoseconds readTimeout{}; // 0: none
    DebugLog debug;                         // takes a failed write's line
  };

  // A tunnel with an Observer made of observerArgs, both in one allocation, as they live and go
  // together. executor must be an io_context's.
  template <class Observer, class... Args>
  static std::shared_ptr<Tunnel>
  New(const asio::any_io_executor &executor, std::shared_ptr<Connection> client,
      std::shared_ptr<Connection> remote, Settings settings, Args &&...observerArgs) {
    return std::make_shared<Observed<Observer>>(ioExecutor(executor), std::move(client),
                                                std::move(remote), settings,
                                                std::forward<Args>(observerArgs)...);
  }
  Tunnel(const Tunnel &) = delete;
  Tunnel &operator=(const Tunnel &) = delete;

  // Starts both ways; returns at once.
  void Start();

protected:
  using Executor = asio::io_context::executor_type;

  // observer is the caller's, which keeps it as long as the tunnel.
  Tunnel(Executor executor, std::shared_ptr<Connection> client, std::shared_ptr<Connection> remote,
         TunnelObserver &observer, Settings settings);
  ~Tunnel() = default;

private:
  template <class Observer> class Observed;

  // The io_context's executor that executor holds; the I/O threads run io_contexts only.
  static Executor ioExecutor(const asio::any_io_executor &executor);

  // One way through the tunnel, from src to dst.
  class Relay final : public ReadyHandler {
  public:
    Relay(Tunnel &tunnel, Way way, Connection &src, Connection &dst)
        : tunnel_(tunnel), src_(src), dst_(dst), way_(way) {}

    // Waits for the source, holding no buffer.
    void Idle();
    // The wait of the current state ended.
    void OnReady(Error err) override;
    void GiveBack() { buf_.Release(); }
    bool ended() const { return state_ == State::Ended; }
    // Nothing to move until the source has more: parking loses no step.
    bool waitsForSource() const { return state_ == State::Idle || state_ == State::Ended; }
    bool draining() const { return state_ == State::Draining; }

  private:
    enum class State : std::uint8_t {
      Moving,   // reading and writing pieces, or about to after yielding the thread
      Idle,     // waiting for the source to be readable, holding no buffer
      Draining, // waiting for dst to be writable, holding the piece it did not take yet
      Ended,    // the source's stream ended and dst's write side is shut
    };

    // Moves pieces until the source has nothing more or dst must wait.
    void run();
    // Passes on what a read brought; false when the relay no longer moves.
    bool take(IoResult read);
    // The source timed out while bytes moved the other way since, or while a write the other
    // way waits: waits on until the read time-out after that, and true.
    bool waitOn();
    // Writes what is left of the piece; false when the relay now waits for dst or the tunnel
    // finished.
    bool writePiece();
    void sourceEnded();
    // Ends the tunnel for err of src (a read) or of dst (a write): the other connection of the
    // two is reset, unless the time-out ended it, which leaves both ends sound.
    void failed(const Error &err, Connection &broken);
    std::shared_ptr<ReadyHandler> self();

    // The small members go last, together, as every tunnel holds two relays.
    Tunnel &tunnel_;
    Connection &src_;
    Connection &dst_;
    PooledBuffer buf_; // held only while a piece moves
    // A piece is at most one buffer, so its counts fit in half a word each.
    using PieceCount = std::uint32_t;
    static_assert(leakyBufSize <= std::numeric_limits<PieceCount>::max());
    PieceCount pieceLen_ = 0; // bytes of buf_ read and sealed for dst
    PieceCount taken_ = 0;    // of them, taken by dst
    Error readErr_;           // how the read that brought the piece ended, if it did
    const Way way_;
    State state_ = State::Moving;
    // A read that filled the whole buffer means the source has more at hand, so its write may
    // wait in dst for the next piece; once the source has nothing more, dst is pushed before the
    // relay waits, so no byte is held while nothing follows it.
    bool moreAtHand_ = false;
    int piecesThisTurn_ = 0;
  };

  bool ParkIfIdleSince(TimePoint cutoff) override;
  // A way woke from its wait for the source: a parked tunnel is watched again.
  void woke() { Rejoin(); }
  Relay &other(const Relay &relay) { return &relay == &up_ ? down_ : up_; }
  TimePoint moved() { return lastMoved_ = std::chrono::steady_clock::now(); }
  // Closes both connections, the one given with a reset, gives the buffers back and tells the
  // observer, once.
  void finish(Connection *reset = nullptr);

  Executor executor_;
  const Settings settings_;
  std::shared_ptr<Connection> client_;
  std::shared_ptr<Connection> remote_;
  TunnelObserver &observer_;
  Relay up_{*this, Way::Up, *client_, *remote_};
  Relay down_{*this, Way::Down, *remote_, *client_};
  TimePoint lastMoved_; // when the last piece was read or written, either way
  bool finished_ = false;
};

template <class Observer> class Tunnel::Observed final : public Tunnel {
public:
  template <class... Args>
  Observed(Executor executor, std::shared_ptr<Connection> client,
           std::shared_ptr<Connection> remote, Settings settings, Args &&...observerArgs)
      : Tunnel(executor, std::move(client), std::move(remote), own_, settings),
        own_(std::forward<Args>(observerArgs)...) {}

private:
  Observer own_; // made after the tunnel's part, which tells it nothing before Start
};

} // namespace velkaro
