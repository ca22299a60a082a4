#include "velkaro/datagram.h"

#include <algorithm>
#include <array>
#include <vector>

#include <openssl/evp.h>

#include "velkaro/evpstream.h"
#include "velkaro/randombatch.h"
#include "velkaro/streams.h"
#include "velkaro/threadcontext.h"

namespace velkaro {

// One direction's stream and how it starts afresh on a datagram's IV.
struct DatagramStream {
  using Restart = void (*)(DatagramStream &, ConstBytes iv);

  std::unique_ptr<CipherStream> stream;
  Restart restart = nullptr; // none for the table, which holds no position
  std::shared_ptr<const std::vector<std::uint8_t>> key;
  // The keystream's block where its library works a ragged end in a call of its own; 1 where
  // it does not.
  std::size_t block = 1;

  // Works the bytes in place, and the spare ones behind them up to the block's end when there
  // are enough of them.
  void work(Bytes bytes, std::size_t spare) {
    const std::size_t whole = (bytes.size() + block - 1) / block * block;
    const Bytes worked(bytes.data(), whole - bytes.size() <= spare ? whole : bytes.size());
    stream->XORKeyStream(worked, worked);
  }
};

namespace {

evpStream &evp(DatagramStream &d) { return static_cast<evpStream &>(*d.stream); }

void restartOnIV(DatagramStream &d, ConstBytes iv) { evp(d).Restart({}, iv); }

// EVP's IV laid out as the connection's stream starts: a zero block counter, then the nonce.
void restartChaCha20(DatagramStream &d, ConstBytes iv) {
  evpMethod::IVBuffer evpIV{};
  evp(d).Restart({}, chacha20Method.toEVP(iv, evpIV));
}

void restartRC4MD5(DatagramStream &d, ConstBytes iv) {
  std::array<std::uint8_t, 32> keyThenIV{};
  const auto keyEnd = std::copy(d.key->begin(), d.key->end(), keyThenIV.begin());
  const auto end = std::copy(iv.begin(), iv.end(), keyEnd);
  std::array<std::uint8_t, 16> digest{};
  if (EVP_Digest(keyThenIV.data(), static_cast<std::size_t>(end - keyThenIV.begin()), digest.data(),
                 nullptr, EVP_md5(), nullptr) != 1)
    cryptoFailure("md5");
  evp(d).Restart(digest, {});
}

void restartRC4(DatagramStream &d, ConstBytes) { evp(d).Restart(*d.key, {}); }

void restartSalsa20(DatagramStream &d, ConstBytes iv) {
  auto &salsa = static_cast<salsaStreamCipher &>(*d.stream);
  std::copy_n(iv.begin(), salsa.nonce.size(), salsa.nonce.begin());
  salsa.counter = 0;
}

} // namespace

DatagramCipher::DatagramCipher(std::size_t ivLen, std::unique_ptr<DatagramStream> open,
                               std::unique_ptr<DatagramStream> seal)
    : ivLen_(ivLen), open_(std::move(open)), seal_(std::move(seal)) {}
DatagramCipher::DatagramCipher(DatagramCipher &&) noexcept = default;
DatagramCipher &DatagramCipher::operator=(DatagramCipher &&) noexcept = default;
DatagramCipher::~DatagramCipher() = default;

Result<DatagramCipher> DatagramCipher::Make(const Cipher &portTemplate) {
  const cipherInfo *info = portTemplate.info;
  if (info == nullptr)
    return Error("datagram cipher needs a port's template");
  auto open = std::make_unique<DatagramStream>();
  auto seal = std::make_unique<DatagramStream>();
  open->key = seal->key = portTemplate.key;

  if (info->newStream == nullptr) {
    if (const auto *table = dynamic_cast<const tableCipher *>(portTemplate.enc.get())) {
      // The tables hold no position: copies serve every datagram as they are.
      open->stream =
          std::make_unique<tableCipher>(static_cast<const tableCipher &>(*portTemplate.dec));
      seal->stream = std::make_unique<tableCipher>(*table);
    } else {
      Result<streamPair> rc4 = newRC4Cipher(*portTemplate.key);
      if (!rc4)
        return rc4.error();
      open->stream = std::move(rc4->dec);
      seal->stream = std::move(rc4->enc);
      open->restart = seal->restart = restartRC4;
    }
    return DatagramCipher(0, std::move(open), std::move(seal));
  }

  // Built once on a zero IV; every datagram restarts them on its own.
  const std::vector<std::uint8_t> zeroIV(static_cast<std::size_t>(info->ivLen));
  Result<std::unique_ptr<CipherStream>> opening =
      info->newStream(*portTemplate.key, zeroIV, Decrypt);
  if (!opening)
    return opening.error();
  Result<std::unique_ptr<CipherStream>> sealing =
      info->newStream(*portTemplate.key, zeroIV, Encrypt);
  if (!sealing)
    return sealing.error();
  open->stream = std::move(*opening);
  seal->stream = std::move(*sealing);
  DatagramStream::Restart restart = restartOnIV;
  if (info->newStream == newChaCha20Stream) {
    restart = restartChaCha20;
    // libcrypto's chacha20 works a ragged end as a block of its own, in a second call as costly
    // as the first: a 71-byte datagram took twice as long as a 64 or a 128-byte one.
    open->block = seal->block = chacha20Method.keystreamBlock;
  } else if (info->newStream == newRC4MD5Stream) {
    restart = restartRC4MD5;
  } else if (info->newStream == newSalsa20Stream) {
    restart = restartSalsa20;
  }
  open->restart = seal->restart = restart;
  return DatagramCipher(zeroIV.size(), std::move(open), std::move(seal));
}

Result<Bytes> DatagramCipher::Open(Bytes datagram, std::size_t spare) {
  if (datagram.size() < ivLen_)
    return Error(errc::unexpected_eof);
  const Bytes plain = datagram.subspan(ivLen_);
  if (open_->restart != nullptr)
    open_->restart(*open_, datagram.first(ivLen_));
  open_->work(plain, spare);
  return plain;
}

Error DatagramCipher::Seal(Bytes datagram, std::size_t spare) {
  if (datagram.size() < ivLen_)
    return Error(errc::unexpected_eof);
  const Bytes iv = datagram.first(ivLen_);
  if (!iv.empty())
    if (Error err = ThreadContext::ivs().Fill(iv))
      return err;
  if (seal_->restart != nullptr)
    seal_->restart(*seal_, iv);
  seal_->work(datagram.subspan(ivLen_), spare);
  return {};
}

Result<OpenedDatagram> OpenDatagram(DatagramCipher &cipher, Bytes datagram, std::size_t spare) {
  Result<Bytes> plain = cipher.Open(datagram, spare);
  if (!plain)
    return plain.error();
  Result<AddressPart> destination = ParseAddressPart(*plain);
  if (!destination)
    return destination.error();
  return OpenedDatagram{datagram.first(cipher.ivLen()), *destination,
                        plain->subspan(destination->size)};
}

} // namespace velkaro
