// nginx in front of varopane-signal instances for tests and benchmarks, with the tree's own
// deployment configuration (service/deploy/nginx) set to loopback: a listener on a free port
// of 127.0.0.1, the given instances as the upstream, nginx's connections to them made from
// 127.0.0.2, the address the instances are told to trust, and the service's public name, where
// nginx checks it on their certificates, made localhost. Started with its pid, logs and temp
// folders in a folder of its own; stopped when dropped.
#pragma once

#include "base/error.h"
#include "testkit/testkit.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace varo::testkit {

class Balancer {
 public:
  // The address nginx connects to the instances from.
  static constexpr const char* kBalancerAddress = "127.0.0.2";

  struct Config {
    std::filesystem::path site;  // the tree's service/deploy/nginx/varopane-signal.conf
    std::vector<std::uint16_t> instances;  // ports on 127.0.0.1
    // TLS towards clients and towards the instances when given; plain both ways when not.
    std::optional<std::filesystem::path> cert;
    std::optional<std::filesystem::path> key;
    std::optional<std::filesystem::path> ca;  // what the instances' certificates are checked against
    int workers = 2;
  };
  // Writes the configuration and starts nginx; started() says whether it listens. The reason
  // it did not is in output().
  explicit Balancer(Config config);
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;

  bool started() const { return port_ != 0; }
  std::uint16_t port() const { return port_; }
  // nginx's master process; -1 when it is not running.
  int pid() const;
  // "https://localhost:PORT" or "http://127.0.0.1:PORT".
  std::string url() const;
  int stop();
  // The configuration it runs with and its error log.
  std::string config() const;
  std::string output() const;

  // The tree's configuration made fit for loopback, or the reason it could not be (a line the
  // test expects is gone from it).
  // The nginx program: on the PATH, else Debian's /usr/sbin/nginx (a user's PATH may lack
  // /usr/sbin); empty when neither is there.
  static std::string program();

  static varo::Result<std::string> loopback_config(const Config& config, std::uint16_t port);

 private:
  TempDir dir_;
  std::unique_ptr<Child> child_;
  std::uint16_t port_ = 0;
  bool tls_ = false;
};

}  // namespace varo::testkit
