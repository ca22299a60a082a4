#include "velkaro/conn.h"

#include <algorithm>
#include <utility>
#include <vector>

#include <asio/error.hpp>

namespace velkaro {

// Marks a Read or Write as running for its whole length, so that Close leaves the buffers to it.
class Conn::Inside {
public:
  Inside(Conn &conn, bool &flag) : conn_(conn), flag_(flag) { flag_ = true; }
  ~Inside() {
    flag_ = false;
    conn_.giveBackIfIdle();
  }
  Inside(const Inside &) = delete;
  Inside &operator=(const Inside &) = delete;

private:
  Conn &conn_;
  bool &flag_;
};

Conn::Conn(std::unique_ptr<Connection> c, std::shared_ptr<Cipher> cipher)
    : conn_(std::move(c)), cipher_(std::move(cipher)), readBuf_(leakyBuf.Get()),
      writeBuf_(leakyBuf.Get()) {}

Conn::~Conn() {
  closed_ = true;
  giveBackIfIdle();
}

asio::awaitable<IoResult> Conn::Read(Bytes b) {
  if (closed_)
    co_return IoResult{0, asio::error_code(asio::error::bad_descriptor)};
  Inside inside(*this, reading_);

  if (!cipher_->hasDecrypter()) {
    // The IV and the ciphertext behind it come in one read when readBuf holds both: a request
    // header costs no read of its own. Never more than b takes, so nothing is left over.
    const std::size_t ivLen = cipher_->ivLen();
    const std::size_t together = ivLen + b.size();
    Bytes wire = Bytes(readBuf_).first(together <= readBuf_.size() ? together : ivLen);
    while (!cipher_->hasDecrypter()) {
      IoResult r = co_await conn_->Read(wire.subspan(ivGot_));
      const std::size_t extra = r.n - std::min(r.n, ivLen - ivGot_);
      // An error that came behind ciphertext goes out with it.
      if (Error err = ivArrived(r.n - extra, extra > 0 ? Error() : std::move(r.err)))
        co_return IoResult{0, std::move(err)};
      if (extra > 0) {
        cipher_->decrypt(b.first(extra), wire.subspan(ivLen, extra));
        co_return IoResult{extra, std::move(r.err)};
      }
    }
  }

  std::vector<std::uint8_t> large;
  Bytes cipherData;
  if (b.size() <= readBuf_.size()) {
    cipherData = Bytes(readBuf_).first(b.size());
  } else {
    large.resize(b.size());
    cipherData = large;
  }
  IoResult r = co_await conn_->Read(cipherData);
  if (r.n > 0)
    cipher_->decrypt(b.first(r.n), cipherData.first(r.n));
  co_return r;
}

IoResult Conn::TryRead(Bytes b) {
  if (closed_)
    return IoResult{0, asio::error_code(asio::error::bad_descriptor)};
  while (!cipher_->hasDecrypter()) {
    IoResult r = conn_->TryRead(Bytes(readBuf_).first(cipher_->ivLen()).subspan(ivGot_));
    if (Error err = ivArrived(r.n, std::move(r.err)))
      return IoResult{0, std::move(err)};
  }
  Bytes cipherData = Bytes(readBuf_).first(std::min(b.size(), readBuf_.size()));
  IoResult r = conn_->TryRead(cipherData);
  if (r.n > 0)
    cipher_->decrypt(b.first(r.n), cipherData.first(r.n));
  return r;
}

void Conn::AsyncRead(Bytes b, std::shared_ptr<ReadHandler> h) {
  if (closed_) {
    h->OnRead(IoResult{0, asio::error_code(asio::error::bad_descriptor)});
    return;
  }
  // Marked as reading until it is told, so that a Close leaves the buffers to it.
  reading_ = true;
  reader_ = h;
  readInto_ = b;
  readMore(std::move(h));
}

// The hook shares the reader's ownership, which keeps this connection alive while the read is
// pending, and points at the hook; the connection itself holds the reader only weakly, or a
// read pending when the io_context goes would keep reader and connection alive for each other.
void Conn::readMore(std::shared_ptr<ReadHandler> reader) {
  std::shared_ptr<ReadHandler> hook(std::move(reader), &readHook_);
  if (!cipher_->hasDecrypter()) {
    conn_->AsyncRead(Bytes(readBuf_).first(cipher_->ivLen()).subspan(ivGot_), std::move(hook));
    return;
  }
  conn_->AsyncRead(Bytes(readBuf_).first(std::min(readInto_.size(), readBuf_.size())),
                   std::move(hook));
}

void Conn::onRead(IoResult r) {
  if (closed_)
    return finishRead(IoResult{0, asio::error_code(asio::error::operation_aborted)});
  if (!cipher_->hasDecrypter()) {
    if (Error err = ivArrived(r.n, std::move(r.err)))
      return finishRead(IoResult{0, std::move(err)});
    // The pending read that brought these bytes holds the reader until this returns.
    return readMore(reader_.lock());
  }
  if (r.n > 0)
    cipher_->decrypt(readInto_.first(r.n), Bytes(readBuf_).first(r.n));
  finishRead(std::move(r));
}

void Conn::finishRead(IoResult r) {
  std::shared_ptr<ReadHandler> reader = reader_.lock();
  reader_.reset();
  reading_ = false;
  giveBackIfIdle();
  reader->OnRead(std::move(r));
}

Error Conn::ivArrived(std::size_t n, Error err) {
  ivGot_ += n;
  if (ivGot_ == cipher_->ivLen()) {
    const ConstBytes iv = Bytes(readBuf_).first(ivGot_);
    if (Error keyErr = cipher_->initDecrypt(iv))
      return keyErr;
    if (replayFilter_ != nullptr) {
      if (Error keyErr = keyEncrypter())
        return keyErr;
      // The decrypter stays built, so that later reads take the rest of a refused stream as
      // ciphertext rather than as another IV.
      if (!replayFilter_->Remember(iv, ivToSend_))
        return errc::repeated_iv;
    }
    return err; // a stream that ends right behind the IV ends cleanly
  }
  if (err == errc::eof && ivGot_ > 0)
    return errc::unexpected_eof;
  return err;
}

Error Conn::keyEncrypter() {
  if (cipher_->hasEncrypter())
    return {};
  Result<std::vector<std::uint8_t>> fresh = cipher_->initEncrypt();
  if (!fresh)
    return fresh.error();
  ivToSend_ = std::move(*fresh);
  return {};
}

Result<ConstBytes> Conn::seal(ConstBytes b) {
  if (Error err = keyEncrypter())
    return err;
  const std::vector<std::uint8_t> iv = std::exchange(ivToSend_, {});
  std::size_t wireSize = iv.size() + b.size();
  Bytes wire;
  if (wireSize <= writeBuf_.size()) {
    wire = Bytes(writeBuf_).first(wireSize);
  } else {
    largeWrite_.resize(wireSize);
    wire = largeWrite_;
  }
  std::copy(iv.begin(), iv.end(), wire.begin());
  if (!b.empty())
    cipher_->encrypt(wire.subspan(iv.size()), b);
  return ConstBytes(wire);
}

asio::awaitable<IoResult> Conn::Write(ConstBytes b) {
  if (closed_)
    co_return IoResult{0, asio::error_code(asio::error::bad_descriptor)};
  Inside inside(*this, writing_);
  Result<ConstBytes> wire = seal(b);
  if (!wire)
    co_return IoResult{0, wire.error()};
  IoResult r = co_await conn_->Write(*wire);
  largeWrite_ = {};
  co_return r;
}

IoResult Conn::TryWrite(ConstBytes b, bool more) {
  if (closed_)
    return IoResult{0, asio::error_code(asio::error::bad_descriptor)};
  if (IoResult r = flush(more); r.err || b.empty())
    return r;
  Result<ConstBytes> wire = seal(b);
  if (!wire)
    return IoResult{0, wire.error()};
  unsent_ = *wire;
  IoResult r = flush(more);
  return IoResult{b.size(), std::move(r.err)};
}

IoResult Conn::flush(bool more) {
  if (unsent_.empty())
    return IoResult{};
  IoResult r = conn_->TryWrite(unsent_, more);
  unsent_ = unsent_.subspan(r.n);
  if (unsent_.empty())
    largeWrite_ = {};
  return IoResult{0, std::move(r.err)};
}

Error Conn::Close() {
  closed_ = true;
  // Closing first makes a Read or Write suspended in the connection fail; it still holds its
  // buffer until it has left, and gives both back then.
  Error err = conn_->Close();
  giveBackIfIdle();
  return err;
}

void Conn::giveBackIfIdle() {
  if (!closed_ || !holdsBuffers_ || reading_ || writing_)
    return;
  holdsBuffers_ = false;
  unsent_ = {};
  leakyBuf.Put(std::move(readBuf_));
  leakyBuf.Put(std::move(writeBuf_));
}

std::unique_ptr<Conn> NewConn(std::unique_ptr<Connection> c, std::shared_ptr<Cipher> cipher) {
  return std::make_unique<Conn>(std::move(c), std::move(cipher));
}

} // namespace velkaro
