// A feed on loopback for the updater's tests: keys and signatures made with the openssl tool,
// files served by `python3 -m http.server` on a free port, started and stopped by the test.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "testkit/testkit.h"
#include "update/digest.h"

namespace varopane::update::test {

namespace fs = std::filesystem;

inline std::string quoted(const fs::path& p) { return "'" + p.string() + "'"; }

inline void write_file(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

inline std::string sha_of(std::string_view bytes) { return varoupdate::sha256_hex(varo::as_bytes(bytes)); }

// The SHA-256 of a file, read 1 MiB at a time (the program under test is hundreds of MiB).
inline std::string sha_of_file(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  varoupdate::Sha256 digest;
  std::vector<char> chunk(1 << 20);
  while (in.read(chunk.data(), static_cast<std::streamsize>(chunk.size())) || in.gcount() > 0)
    digest.update(varo::as_bytes(std::string_view(chunk.data(), static_cast<std::size_t>(in.gcount()))));
  return varoupdate::hex_digest(digest.finish());
}

// An Ed25519 key pair in a PEM file, made by the openssl tool.
class OpensslKey {
 public:
  explicit OpensslKey(const fs::path& pem) : pem_(pem) {
    auto made = varo::testkit::run_command("openssl genpkey -algorithm ed25519 -out " + quoted(pem));
    EXPECT_EQ(made.code, 0) << made.output;
    auto pub = varo::testkit::run_command("openssl pkey -in " + quoted(pem) + " -pubout -outform DER | tail -c 32 | base64 -w0");
    EXPECT_EQ(pub.code, 0) << pub.output;
    public_b64_ = std::string(varo::trim_white_space(pub.output));
  }
  const std::string& public_b64() const { return public_b64_; }
  // The base64 Ed25519 signature of the file's exact bytes.
  std::string sign_file(const fs::path& file) const {
    auto sig = varo::testkit::run_command("openssl pkeyutl -sign -inkey " + quoted(pem_) + " -rawin -in " + quoted(file) +
                                          " | base64 -w0");
    EXPECT_EQ(sig.code, 0) << sig.output;
    return std::string(varo::trim_white_space(sig.output));
  }

 private:
  fs::path pem_;
  std::string public_b64_;
};

// The files of a feed below root/v1/updates/, served over HTTP on 127.0.0.1.
class LoopbackFeed {
 public:
  LoopbackFeed() : key_(dir_ / "feed.pem") {
    fs::create_directories(updates() / "files");
    port_ = varo::testkit::free_tcp_port();
    server_ = std::make_unique<varo::testkit::Child>(
        std::vector<std::string>{"python3", "-m", "http.server", std::to_string(port_), "--bind", "127.0.0.1",
                                 "--directory", (dir_ / "root").string()},
        dir_ / "server.log");
    const bool up = varo::testkit::wait_until([&] { return accepts(); });
    EXPECT_TRUE(up) << varo::testkit::read_file(dir_ / "server.log");
  }

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  fs::path updates() const { return dir_ / "root" / "v1" / "updates"; }
  const OpensslKey& key() const { return key_; }
  const fs::path& scratch() const { return dir_.path(); }

  // Writes manifest.json as given and manifest.sig signed over `signed_text` (the same text
  // unless a test changes a byte after signing).
  void publish(const std::string& manifest, const std::string& channel_folder = "",
               std::optional<std::string> signed_text = std::nullopt) {
    const fs::path folder = channel_folder.empty() ? updates() : updates() / channel_folder;
    const fs::path to_sign = dir_ / "to-sign";
    write_file(to_sign, signed_text.value_or(manifest));
    write_file(folder / "manifest.json", manifest);
    write_file(folder / "manifest.sig", key_.sign_file(to_sign) + "\n");
  }
  void put_file(const std::string& name, std::string_view bytes) { write_file(updates() / "files" / name, bytes); }

 private:
  bool accepts() const {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    return ok;
  }

  varo::testkit::TempDir dir_;
  OpensslKey key_;
  int port_ = 0;
  std::unique_ptr<varo::testkit::Child> server_;
};

// A manifest of format 1 with one artifact for this platform.
inline std::string manifest_text(std::uint64_t build, const std::string& file, const std::string& sha256,
                                 std::uint64_t size, const std::string& extra_artifact = "",
                                 const std::string& channel = "release") {
  return R"({"format":1,"version":"0.3.0","build":)" + std::to_string(build) + R"(,"channel":")" + channel +
         R"(","notes":"Faster start.","artifacts":{"linux-x64":{"file":")" + file + R"(","sha256":")" + sha256 +
         R"(","size":)" + std::to_string(size) + extra_artifact + "}}}";
}

}  // namespace varopane::update::test