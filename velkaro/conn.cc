/*
 * Turns a connection's non-blocking calls into awaitable reads and writes, and implements a
 * connection that encrypts and decrypts over another one. The awaitable forms try a call, suspend
 * on readiness when it would block, and try again. Outgoing plaintext goes through Seal, which
 * draws the IV if need be, and then TryWrite, which puts the unsent IV bytes before the
 * ciphertext. Incoming bytes first fill the peer's IV, and what follows is decrypted in the
 * caller's buffer. Both directions share one cipher object, so bytes must pass through it once and
 * in stream order.
 */
#include "velkaro/conn.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include "velkaro/leakybuf.h"

namespace velkaro {

namespace {

// Resumes a task once a readiness wait ended. Posted, as the connection may tell before the task
// has suspended.
template <class Handler> class Resume final : public ReadyHandler {
public:
  explicit Resume(Handler handler) : handler_(std::move(handler)) {}
  void OnReady(Error err) override {
    // Looked up before the lambda takes the handler, as a moved-from handler could no longer be
    // asked.
    const auto executor = asio::get_associated_executor(handler_);
    asio::post(executor, [handler = std::move(handler_), err = std::move(err)]() mutable {
      std::move(handler)(std::move(err));
    });
  }

private:
  // Moved out by OnReady, so one Resume can serve a single wait.
  Handler handler_;
};

// A failed wait comes back as the returned Error, not as an exception.
asio::awaitable<Error> waitFor(Connection &c, bool readable) {
  co_return co_await asio::async_initiate<const asio::use_awaitable_t<> &, void(Error)>(
      [&c, readable](auto handler) {
        auto resume = std::make_shared<Resume<decltype(handler)>>(std::move(handler));
        if (readable)
          c.WaitReadable(std::move(resume));
        else
          c.WaitWritable(std::move(resume));
      },
      asio::use_awaitable);
}

} // namespace

std::optional<TimePoint> timeoutFrom(TimePoint from, std::chrono::nanoseconds timeout) {
  // Only an exact zero means none; a negative timeout gives a point before from.
  if (timeout == std::chrono::nanoseconds::zero())
    return std::nullopt;
  return from + timeout;
}

void SetReadTimeout(Connection &c, std::chrono::nanoseconds timeout) {
  if (std::optional<TimePoint> deadline = timeoutFrom(std::chrono::steady_clock::now(), timeout))
    c.SetReadDeadline(*deadline);
}

asio::awaitable<Error> WaitReadable(Connection &c) { return waitFor(c, true); }
asio::awaitable<Error> WaitWritable(Connection &c) { return waitFor(c, false); }

asio::awaitable<IoResult> Read(Connection &c, Bytes b) {
  // Readiness is only a hint: the next try may block again, and then the task waits once more.
  for (;;) {
    IoResult r = c.TryRead(b);
    if (!WouldBlock(r.err))
      co_return r;
    if (Error err = co_await WaitReadable(c))
      co_return IoResult{0, std::move(err)};
  }
}

asio::awaitable<IoResult> Write(Connection &c, ConstBytes b) {
  // Sealing works in place, so the bytes go through a buffer of the pool, a piece at a time.
  PooledBuffer buf = PooledBuffer::Take();
  std::size_t wire = 0;
  // Plaintext bytes finished, while wire also counts the IV: 100 bytes behind a 16-byte IV end
  // with done 100 and wire 116.
  std::size_t done = 0;
  // The body runs once even for an empty b, which still seals and so lets a Conn send its IV.
  do {
    Bytes piece = buf.bytes().first(std::min(b.size() - done, buf.bytes().size()));
    std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(done), piece.size(), piece.begin());
    Result<std::size_t> ahead = c.Seal(piece);
    if (!ahead)
      co_return IoResult{wire, ahead.error()};
    wire += *ahead;
    // Only the sending is retried, as sealing a piece again would encrypt its ciphertext. Leaving
    // the loop without an error counts the whole piece as sent, so a TryWrite that falls short has
    // to report would_block.
    for (std::size_t sent = 0;;) {
      IoResult r = c.TryWrite(piece.subspan(sent), false);
      sent += r.n;
      if (!WouldBlock(r.err)) {
        if (r.err)
          co_return IoResult{wire + sent, std::move(r.err)};
        break;
      }
      if (Error err = co_await WaitWritable(c))
        co_return IoResult{wire + sent, std::move(err)};
    }
    wire += piece.size();
    done += piece.size();
  } while (done < b.size());
  co_return IoResult{wire, {}};
}

asio::awaitable<IoResult> ReadAtLeast(Connection &c, Bytes b, std::size_t min) {
  if (b.size() < min)
    co_return IoResult{0, Error(std::string("short buffer"))};
  std::size_t got = 0;
  while (got < min) {
    // Here got < min <= b.size(), so the span is not empty; an empty one would bring no bytes and
    // no error from a Conn, and the loop would not end.
    IoResult r = co_await Read(c, b.subspan(got));
    got += r.n;
    if (got >= min)
      break;
    if (r.err) {
      if (got > 0 && r.err == errc::eof)
        r.err = errc::unexpected_eof;
      co_return IoResult{got, std::move(r.err)};
    }
  }
  co_return IoResult{got, {}};
}

asio::awaitable<IoResult> ReadFull(Connection &c, Bytes b) {
  co_return co_await ReadAtLeast(c, b, b.size());
}

Conn::Conn(std::unique_ptr<Connection> c, std::shared_ptr<Cipher> cipher)
    : conn_(std::move(c)), cipher_(std::move(cipher)) {}

IoResult Conn::TryRead(Bytes b) {
  if (b.empty())
    return IoResult{};
  // A read that brought nothing but IV bytes yields no plaintext and no error, so it is followed
  // by another until there is something to report.
  while (!cipher_->hasDecrypter()) {
    IoResult r = conn_->TryRead(b);
    if (WouldBlock(r.err))
      return r;
    r = ivArrived(b, std::move(r));
    if (r.n > 0 || r.err)
      return r;
  }
  IoResult r = conn_->TryRead(b);
  if (r.n > 0)
    cipher_->decrypt(b.first(r.n), b.first(r.n));
  return r;
}

IoResult Conn::ivArrived(Bytes b, IoResult r) {
  const std::size_t ivLen = cipher_->ivLen();
  // With 10 bytes of a 16-byte IV held, a read of 50 gives taken 6 and rest 44.
  const std::size_t taken = std::min(r.n, ivLen - ivGot_);
  std::copy_n(b.begin(), taken, ivIn_.begin() + static_cast<std::ptrdiff_t>(ivGot_));
  ivGot_ = static_cast<IVCount>(ivGot_ + taken);
  const std::size_t rest = r.n - taken;
  if (ivGot_ < ivLen) {
    if (r.err == errc::eof && ivGot_ > 0)
      r.err = errc::unexpected_eof;
    return IoResult{0, std::move(r.err)};
  }
  if (Error keyErr = cipher_->initDecrypt(ConstBytes(ivIn_).first(ivLen)))
    return IoResult{0, std::move(keyErr)};
  if (replayFilter_ != nullptr) {
    if (Error keyErr = keyEncrypter())
      return IoResult{0, std::move(keyErr)};
    // The decrypting stream stays built, so that later reads take the rest of a refused stream
    // as ciphertext rather than as another IV.
    if (replayFilter_->Seen(ConstBytes(ivIn_).first(ivLen)))
      return IoResult{0, errc::repeated_iv};
  }
  if (rest > 0) {
    // The two ranges may overlap, hence memmove; decrypting follows, on the bytes in their final
    // place.
    std::memmove(b.data(), b.data() + taken, rest);
    cipher_->decrypt(b.first(rest), b.first(rest));
  }
  // An error that came behind ciphertext goes out with it; a stream that ends right behind the
  // IV ends cleanly.
  return IoResult{rest, std::move(r.err)};
}

// Both members are views into this object's arrays and must not outlive it.
StreamIVs Conn::IVs() const {
  const std::size_t ivLen = cipher_->ivLen();
  return {ivGot_ == ivLen ? ConstBytes(ivIn_).first(ivLen) : ConstBytes{},
          ConstBytes(ivOut_).first(ivOutLen_)};
}

Error Conn::keyEncrypter() {
  // Reached from Seal and from the replay check, whichever comes first; a second draw would
  // replace an IV that may already be on the wire.
  if (cipher_->hasEncrypter())
    return {};
  Result<IV> iv = cipher_->initEncrypt();
  if (!iv)
    return iv.error();
  ivOutLen_ = static_cast<IVCount>(std::min(iv->size(), ivOut_.size()));
  std::copy_n(iv->begin(), ivOutLen_, ivOut_.begin());
  return {};
}

Result<std::size_t> Conn::Seal(Bytes b) {
  if (Error err = keyEncrypter())
    return err;
  // The IV counts once, ahead of the first bytes sealed, whenever it was drawn.
  const std::size_t ahead = ivCounted_ ? 0 : ivOutLen_;
  // For a 16-byte IV the first Seal returns 16, later ones 0.
  ivCounted_ = true;
  if (!b.empty())
    cipher_->encrypt(b, b);
  return ahead;
}

IoResult Conn::TryWrite(ConstBytes b, bool more) {
  // Both counts are 0 until an IV is drawn, so Seal has to come before the first TryWrite.
  if (ivSent_ == ivOutLen_)
    return conn_->TryWrite(b, more);
  // The IV leaves in one write with the first ciphertext.
  const ConstBytes ivLeft = ConstBytes(ivOut_).first(ivOutLen_).subspan(ivSent_);
  IoResult r = conn_->TryWriteJoined(ivLeft, b, more);
  // The caller's count leaves out the IV: of 16 IV bytes and 100 of ciphertext, 50 taken give n
  // 34, while 10 taken give n 0 and leave 6 IV bytes for the next call.
  const std::size_t ofIV = std::min(r.n, ivLeft.size());
  ivSent_ = static_cast<IVCount>(ivSent_ + ofIV);
  return IoResult{r.n - ofIV, std::move(r.err)};
}

IoResult Connection::TryWriteJoined(ConstBytes first, ConstBytes b, bool more) {
  // Marked as having more to come when b follows, so the connection may hold first back and send
  // both together.
  IoResult r = TryWrite(first, more || !b.empty());
  // b may start only after all of first was taken, or its bytes would land in the middle of first.
  if (r.err || r.n < first.size() || b.empty())
    return r;
  IoResult rest = TryWrite(b, more);
  return IoResult{r.n + rest.n, std::move(rest.err)};
}

std::unique_ptr<Conn> NewConn(std::unique_ptr<Connection> c, std::shared_ptr<Cipher> cipher) {
  return std::make_unique<Conn>(std::move(c), std::move(cipher));
}

} // namespace velkaro
