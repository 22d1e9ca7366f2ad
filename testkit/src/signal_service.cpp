// Starting and stopping varopane-signal for tests, and the throw-away TLS authority.
#include "testkit/signal_service.h"

#include <fstream>

namespace varo::testkit {

namespace {

// Makes short-lived certificates with the openssl tool and runs the signalling service as a child
// process on loopback. The constructor builds the command line, starts the service with its log in
// the object's folder and reads the port from that log, so url() is useful only after the service
// has announced itself. Certificates name localhost and the loopback addresses, which lets a
// client that trusts the test authority accept the address url() gives.
bool make_pair_of(const std::filesystem::path& dir, const std::string& tag, std::filesystem::path* cert,
                  std::filesystem::path* key) {
  std::string d = dir.string();
  std::string ca = d + "/" + tag + "-ca";
  std::ofstream(d + "/" + tag + "-ext.cnf")
      << "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\nbasicConstraints=CA:FALSE\n"
         "extendedKeyUsage=serverAuth\n";
  // Three steps joined by &&, so the first failure ends them: a self-signed authority, a key with
  // its signing request, and the certificate signed by that authority with the extensions written
  // above.
  std::string cmd =
      "cd '" + d + "' && "
      "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + tag + "-ca.key -out " +
      tag + "-ca.pem -days 2 -subj /CN=varo-test-" + tag +
      " -addext basicConstraints=critical,CA:TRUE -addext keyUsage=critical,keyCertSign,cRLSign && "
      "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -keyout " + tag + "-key.pem -out " + tag +
      ".csr -subj /CN=localhost && "
      "openssl x509 -req -in " + tag + ".csr -CA " + tag + "-ca.pem -CAkey " + tag + "-ca.key -CAcreateserial -out " +
      tag + "-cert.pem -days 2 -extfile " + tag + "-ext.cnf";
  auto r = run_command(cmd + " 2>&1");
  if (r.code != 0) return false;
  *cert = dir / (tag + "-cert.pem");
  *key = dir / (tag + "-key.pem");
  (void)ca;
  return true;
}

}  // namespace

// The "other" pair is signed by a separate authority, so a client that trusts only ca_pem refuses
// it. If either pair fails, all fields stay as constructed.
TestAuthority make_test_authority(const std::filesystem::path& folder) {
  TestAuthority a;
  std::filesystem::path cert, key, other_cert, other_key;
  if (!make_pair_of(folder, "test", &cert, &key) || !make_pair_of(folder, "other", &other_cert, &other_key)) return a;
  a.ca_pem = folder / "test-ca.pem";
  a.cert_pem = cert;
  a.key_pem = key;
  a.other_pem = other_cert;
  a.other_key = other_key;
  return a;
}

SignalService::SignalService(Config config) {
  std::vector<std::string> argv{config.binary, "--address", "127.0.0.1", "--port", std::to_string(config.port)};
  if (config.cert && config.key) {
    tls_ = true;
    argv.insert(argv.end(), {"--cert", config.cert->string(), "--key", config.key->string()});
  }
  argv.insert(argv.end(), config.extra_args.begin(), config.extra_args.end());
  // The launcher goes in front last, so it wraps the whole command: {"ip", "netns", "exec", "x"}
  // starts the service inside namespace x.
  argv.insert(argv.begin(), config.launcher.begin(), config.launcher.end());
  child_ = std::make_unique<Child>(argv, dir_ / "service.log", std::vector<std::string>{"VARO_LOG=varosignal=debug"});
  wait_until(
      [&] {
        std::string out = read_file(dir_ / "service.log");
        auto pos = out.find("listening on 127.0.0.1:");
        // Without the announcement the wait goes on only while the child runs; if it has ended,
        // port_ is left unset.
        if (pos == std::string::npos) return !child_->running();
        auto end = out.find('\n', pos);
        // The line must be complete, or "80" could be read from a half-written "8080". The 23
        // below is the length of the searched text.
        if (end == std::string::npos) return false;
        port_ = static_cast<std::uint16_t>(std::stoi(out.substr(pos + 23, end - pos - 23)));
        return true;
      },
      // Under a sanitizer on a machine running the whole suite, the service can take many
      // seconds to start; one that dies early ends the wait at once.
      std::chrono::seconds(60));
}

SignalService::~SignalService() {
  if (child_) child_->stop();
}

int SignalService::pid() const { return child_ ? child_->pid() : -1; }

std::string SignalService::url() const {
  return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_);
}

// child_ is kept after the stop, so the destructor calls stop() on the same Child again.
int SignalService::stop() { return child_ ? child_->stop() : -1; }

std::string SignalService::output() const { return read_file(dir_ / "service.log"); }

}  // namespace varo::testkit
