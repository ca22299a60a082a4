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
    // readBuf holds the IV only until the decrypting stream is built from it.
    Bytes iv = Bytes(readBuf_).first(cipher_->ivLen());
    if (IoResult r = co_await ReadFull(*conn_, iv); r.err)
      co_return IoResult{0, std::move(r.err)};
    if (Error err = cipher_->initDecrypt(iv))
      co_return IoResult{0, std::move(err)};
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
  if (!cipher_->hasDecrypter() || b.size() > readBuf_.size())
    return IoResult{0, asio::error_code(asio::error::would_block)};
  Bytes cipherData = Bytes(readBuf_).first(b.size());
  IoResult r = conn_->TryRead(cipherData);
  if (r.n > 0)
    cipher_->decrypt(b.first(r.n), cipherData.first(r.n));
  return r;
}

asio::awaitable<IoResult> Conn::Write(ConstBytes b) { return write(b, false); }

asio::awaitable<IoResult> Conn::WriteMore(ConstBytes b) { return write(b, true); }

asio::awaitable<IoResult> Conn::write(ConstBytes b, bool more) {
  if (closed_)
    co_return IoResult{0, asio::error_code(asio::error::bad_descriptor)};
  Inside inside(*this, writing_);

  std::vector<std::uint8_t> iv;
  if (!cipher_->hasEncrypter()) {
    Result<std::vector<std::uint8_t>> fresh = cipher_->initEncrypt();
    if (!fresh)
      co_return IoResult{0, fresh.error()};
    iv = std::move(*fresh);
  }

  std::size_t wireSize = iv.size() + b.size();
  std::vector<std::uint8_t> large;
  Bytes cipherData;
  if (wireSize <= writeBuf_.size()) {
    cipherData = Bytes(writeBuf_).first(wireSize);
  } else {
    large.resize(wireSize);
    cipherData = large;
  }
  std::copy(iv.begin(), iv.end(), cipherData.begin());
  if (!b.empty())
    cipher_->encrypt(cipherData.subspan(iv.size()), b);
  // Two plain co_awaits: g++ 12 mishandles a co_await over a conditional expression.
  if (more)
    co_return co_await conn_->WriteMore(cipherData);
  co_return co_await conn_->Write(cipherData);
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
  leakyBuf.Put(std::move(readBuf_));
  leakyBuf.Put(std::move(writeBuf_));
}

std::unique_ptr<Conn> NewConn(std::unique_ptr<Connection> c, std::shared_ptr<Cipher> cipher) {
  return std::make_unique<Conn>(std::move(c), std::move(cipher));
}

} // namespace velkaro
