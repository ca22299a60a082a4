// LoadReplayFile on a file with arbitrary contents. The first input byte decides whether the
// file's checksum is made right first, so that the checks behind it are reached too. Whatever
// loads is a working filter that saves back to the very same bytes.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <sodium.h>

#include "chunked.h"
#include "velkaro/replayfilter.h"

namespace {

// Small, so that a valid file is a few hundred bytes the fuzzer can reach.
constexpr std::size_t capacity = 64;

// One file per process, rewritten for every input.
const std::string &replayPath() {
  static const std::string path = [] {
    std::string pattern = "/tmp/velkaro-replayfile-fuzz-XXXXXX";
    int fd = ::mkstemp(pattern.data());
    FUZZ_CHECK(fd >= 0);
    ::close(fd);
    std::atexit([] { ::unlink(replayPath().c_str()); });
    return pattern;
  }();
  return path;
}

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
  const std::string &path = replayPath();
  std::FILE *out = std::fopen(path.c_str(), "wb");
  FUZZ_CHECK(out != nullptr);
  FUZZ_CHECK(std::fwrite(file.data(), 1, file.size(), out) == file.size());
  FUZZ_CHECK(std::fclose(out) == 0);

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
