// FoldReplayJournal over arbitrary bytes. The first input byte decides whether each batch's
// checksum is made right first, walking the batches as the fold does, so that the checks behind
// it are reached too. Whatever folds is a working filter that holds at most two generations.
#include <cstdint>
#include <vector>

#include <sodium.h>

#include "inputfile.h"
#include "velkaro/replayjournal.h"

namespace {

// Small, so that batches of every allowed count are within the fuzzer's reach.
constexpr std::size_t capacity = 64;
constexpr velkaro::ReplayFilter::Key key = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

void sealBatches(std::vector<std::uint8_t> &journal) {
  for (std::size_t at = 0; journal.size() - at >= 4;) {
    const std::size_t count = journal[at] | journal[at + 1] << 8 | journal[at + 2] << 16 |
                              std::size_t{journal[at + 3]} << 24;
    const std::size_t size = 4 + count * 8;
    if (count > 2 * capacity || journal.size() - at < size + 16)
      return;
    crypto_generichash(journal.data() + at + size, 16, journal.data() + at, size, key.data(),
                       key.size());
    at += size + 16;
  }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size) {
  using namespace velkaro;
  if (size == 0)
    return 0;
  std::vector<std::uint8_t> journal(data + 1, data + size);
  if ((data[0] & 1) != 0)
    sealBatches(journal);

  ReplayFilter filter(capacity, key);
  Result<std::size_t> folded = FoldReplayJournal(journal, filter);
  FUZZ_CHECK(folded || !folded.error().message().empty());
  FUZZ_CHECK(filter.Entries() <= 2 * capacity);
  const std::uint8_t iv[16] = {1, 2, 3};
  filter.Remember(iv, {});
  FUZZ_CHECK(!filter.Remember(iv, {}));
  return 0;
}
