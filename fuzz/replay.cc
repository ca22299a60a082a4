// Runs a fuzz target once over every file of the given files and folders, so that the seed
// corpus and every input that once crashed are tests of the ordinary build.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace {

void runFile(const std::filesystem::path &path) {
  std::ifstream file(path, std::ios::binary);
  std::vector<std::uint8_t> input((std::istreambuf_iterator<char>(file)),
                                  std::istreambuf_iterator<char>());
  LLVMFuzzerTestOneInput(input.data(), input.size());
}

} // namespace

int main(int argc, char **argv) {
  int inputs = 0;
  for (int i = 1; i < argc; ++i) {
    const std::filesystem::path arg = argv[i];
    if (!std::filesystem::is_directory(arg)) {
      runFile(arg);
      ++inputs;
      continue;
    }
    for (const auto &entry : std::filesystem::recursive_directory_iterator(arg))
      if (entry.is_regular_file()) {
        runFile(entry.path());
        ++inputs;
      }
  }
  std::printf("%d inputs ran\n", inputs);
  // An empty corpus would pass without testing anything.
  return inputs > 0 ? 0 : 1;
}
