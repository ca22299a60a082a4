// LoadReplayFile on a file with arbitrary contents. The first input byte decides whether the
// file's checksum is made right first, so that the checks behind it are reached too. Whatever
// loads is a working filter that saves back to the very same bytes.
#include <cstdint>
#include <string>
#include <vector>

#include <sodium.h>

#include "inputfile.h"
#include "velkaro/replayfilter.h"

namespace {

// Small, so that a valid file is a few hundred bytes the fuzzer can reach.
constexpr std::size_t capacity = 64;

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace velkaro;
  if (size == 0)
    return 0;
  std::vector<std::uint8_t> file(data + 1, data + size);
  if ((data[0] & 1) != 0 && file.size() >= crypto_generichash_BYTES) {
    const std::size_t body = file.size() - crypto_generichash_BYTES;
    crypto_generichash(file.data() + body, crypto_generichash_BYTES, file.data(), body, nullptr, 0);
  }
  static fuzz::InputFile input("velkaro-replayfile-fuzz");
  const std::string &path = input.Write(file);

  Result<std::unique_ptr<ReplayFilter>> loaded = LoadReplayFile(path, capacity);
  if (!loaded) {
    FUZZ_CHECK(!loaded.error().message().empty());
    return 0;
  }
  ReplayFilter &filter = **loaded;
  FUZZ_CHECK(filter.Serialize() == file);
  const std::uint8_t iv[16] = {1, 2, 3};
  filter.Remember(iv, {});
  FUZZ_CHECK(!filter.Remember(iv, {}));
  return 0;
}
