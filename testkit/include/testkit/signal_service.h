// The signalling service for tests and benchmarks: `varopane-signal` started as a child process
// on a free loopback port (plain, or TLS with a throw-away certificate authority), stopped when
// dropped.
#pragma once

#include "testkit/testkit.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varo::testkit {

// A certificate authority and one server certificate it signed for localhost, 127.0.0.1 and
// ::1, made with the openssl command in a temporary folder.
struct TestAuthority {
  std::filesystem::path ca_pem;     // the authority's certificate, to trust
  std::filesystem::path cert_pem;   // the server's certificate
  std::filesystem::path key_pem;    // the server's key
  std::filesystem::path other_pem;  // a certificate for the same names from another authority
  std::filesystem::path other_key;
  std::string ca_text() const { return read_file(ca_pem); }
};
// Empty paths when the openssl command failed.
TestAuthority make_test_authority(const std::filesystem::path& folder);

class SignalService {
 public:
  struct Config {
    std::string binary;                       // the program; see signal_service_binary()
    std::optional<std::filesystem::path> cert;  // TLS when given
    std::optional<std::filesystem::path> key;
    std::vector<std::string> extra_args;
    // Runs the program through another, e.g. {"prlimit", "--nofile=64:64"}.
    std::vector<std::string> launcher;
    // 0: a free port of the system's choice; else this one, e.g. an instance started again.
    std::uint16_t port = 0;
  };
  // Starts the program and waits (up to 60 s) until it prints its port.
  explicit SignalService(Config config);
  ~SignalService();
  SignalService(const SignalService&) = delete;
  SignalService& operator=(const SignalService&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  int pid() const;
  // "http://127.0.0.1:PORT" or "https://localhost:PORT".
  std::string url() const;
  // SIGTERM; the exit status.
  int stop();
  // What the program wrote so far (log lines and the port line).
  std::string output() const;

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

#ifdef VARO_BINARY_DIR
inline std::string signal_service_binary() { return VARO_BINARY_DIR "/service/varopane-signal"; }
#endif

}  // namespace varo::testkit
