#pragma once

#include <cstddef>
#include <memory>

#include "velkaro/addresspart.h"
#include "velkaro/encrypt.h"
#include "velkaro/error.h"

namespace velkaro {

// One direction's reusable stream, private to the datagram cipher.
struct DatagramStream;

// The ciphers of one port's datagrams. Every datagram is the method's IV, fresh for each, and
// then its bytes encrypted with a cipher state of their own keyed from the port's key and that
// IV; "rc4" and "table" have no IV and start their keystream afresh for every datagram. One
// DatagramCipher serves one thread: it keeps one state per direction and restarts it for each
// datagram, so that neither sealing nor opening allocates.
class DatagramCipher {
public:
  // The cipher for the datagrams of the port whose template NewCipher made.
  static Result<DatagramCipher> Make(const Cipher &portTemplate);

  DatagramCipher(DatagramCipher &&) noexcept;
  DatagramCipher &operator=(DatagramCipher &&) noexcept;
  ~DatagramCipher();

  std::size_t ivLen() const { return ivLen_; }

  // Decrypts the datagram in place and returns its plaintext, the bytes behind the IV; fails
  // with errc::unexpected_eof when the datagram is shorter than the IV. spare: bytes of the
  // caller's buffer right behind the datagram that it may overwrite, so that a keystream of
  // blocks (chacha20's) is worked whole in one library call instead of a second for a ragged end.
  Result<Bytes> Open(Bytes datagram, std::size_t spare = 0);
  // Draws a fresh IV into the first ivLen() bytes of datagram and encrypts the rest, the
  // plaintext, in place; spare as for Open.
  Error Seal(Bytes datagram, std::size_t spare = 0);

private:
  DatagramCipher(std::size_t ivLen, std::unique_ptr<DatagramStream> open,
                 std::unique_ptr<DatagramStream> seal);

  std::size_t ivLen_ = 0;
  std::unique_ptr<DatagramStream> open_;
  std::unique_ptr<DatagramStream> seal_;
};

// A client's datagram opened in place: its IV, the destination it names and the payload behind,
// all inside the datagram.
struct OpenedDatagram {
  ConstBytes iv;
  AddressPart destination;
  ConstBytes payload;
};

// Fails with errc::unexpected_eof for a datagram too short for its IV and address part, and
// with errc::addr_type for an address type that does not exist. spare as for Open.
Result<OpenedDatagram> OpenDatagram(DatagramCipher &cipher, Bytes datagram, std::size_t spare = 0);

} // namespace velkaro
