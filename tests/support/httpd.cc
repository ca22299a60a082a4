/*
 * Starts the Python HTTP server as a child process and learns its port from its first line of
 * output; a separate helper hashes files, so that a test can compare contents by digest.
 */
#include "support/httpd.h"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace velkaro::test {

HttpDestination::HttpDestination(const std::filesystem::path &folder) {
  const std::string python = Which("python3");
  if (python.empty())
    throw std::runtime_error("python3 is not on PATH");
  process_ = std::make_unique<Process>(
      python, std::vector<std::string>{VELKARO_TEST_SUPPORT_DIR "/httpd.py", folder.string()},
      folder.string());
  // Waiting for the newline ensures that the number is whole: without it, "port 80" could be read
  // from a partly written "port 8080".
  if (!process_->WaitForStdout("\n", std::chrono::seconds(20)) ||
      std::sscanf(process_->Stdout().c_str(), "port %hu", &port_) != 1)
    throw std::runtime_error("httpd.py did not start: " + process_->Stdout() + process_->Stderr());
}

std::string Sha256Hex(const std::filesystem::path &file) {
  std::ifstream in(file, std::ios::binary);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
  std::vector<char> chunk(1 << 20);
  // The last read usually falls short and fails, yet its bytes count. A file of 1.5 MiB gives 1
  // MiB, then a failed read with 524288 bytes, then one with 0 that ends the loop.
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    EVP_DigestUpdate(ctx.get(), chunk.data(), static_cast<std::size_t>(in.gcount()));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  std::string hex;
  for (unsigned int i = 0; i < length; ++i)
    hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

} // namespace velkaro::test
