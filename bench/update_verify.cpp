// How fast a downloaded program is checked: verify_download over 256 MiB against the openssl
// tool hashing the same file in the same run.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "testkit/testkit.h"
#include "update/digest.h"
#include "update/manifest.h"

// Writes a 256 MiB pseudo-random file to a temporary directory, takes its SHA-256 from openssl,
// then times verify_download and openssl on it in turn for three rounds. The best rate of each is
// printed with their ratio; a failure of either returns 1 before any figure.
int main() {
  constexpr std::size_t kSize = 256u << 20;
  varo::testkit::TempDir dir;
  const auto file = dir / "program";
  {
    std::vector<char> block(1 << 20);
    std::mt19937_64 random(7);
    // The block's size is a multiple of 8, so the last copy ends exactly at its end.
    for (std::size_t i = 0; i < block.size(); i += 8) {
      const std::uint64_t v = random();
      std::memcpy(block.data() + i, &v, 8);
    }
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < kSize / block.size(); ++i) {
      // 256 blocks are written, so the first byte takes each value from 0 to 255 once and no two
      // blocks are equal.
      block[0] = static_cast<char>(i);
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
    }
  }
  // Both read the file from the page cache: one warm-up read first.
  const auto expected = varo::testkit::run_command("openssl dgst -sha256 -r " + file.string());
  if (expected.code != 0) {
    std::fprintf(stderr, "openssl dgst failed: %s\n", expected.output.c_str());
    return 1;
  }
  // With -r the digest comes first, before the file name: 32 bytes as 64 hex digits.
  const std::string sha = expected.output.substr(0, 64);
  const double mb = static_cast<double>(kSize) / 1e6;
  double best_ours = 0, best_openssl = 0;
  for (int round = 0; round < 3; ++round) {
    auto t0 = std::chrono::steady_clock::now();
    auto checked = varoupdate::verify_download(file, sha, kSize);
    auto t1 = std::chrono::steady_clock::now();
    if (!checked) {
      std::fprintf(stderr, "verify_download: %s\n", checked.error().text().c_str());
      return 1;
    }
    // This time includes starting the openssl process.
    const auto ran = varo::testkit::run_command("openssl dgst -sha256 -r " + file.string() + " >/dev/null");
    auto t2 = std::chrono::steady_clock::now();
    if (ran.code != 0) return 1;
    best_ours = std::max(best_ours, mb / std::chrono::duration<double>(t1 - t0).count());
    best_openssl = std::max(best_openssl, mb / std::chrono::duration<double>(t2 - t1).count());
  }
  std::printf("figure update_verify_mb_s %.0f MB/s\n", best_ours);
  std::printf("figure openssl_sha256_mb_s %.0f MB/s\n", best_openssl);
  // Above 1, verify_download was the faster.
  std::printf("figure update_verify_vs_openssl %.2f ratio\n", best_ours / best_openssl);
  return 0;
}
