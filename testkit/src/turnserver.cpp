// Starting and stopping coturn's turnserver as a loopback STUN server for tests.
#include "testkit/turnserver.h"

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

namespace varo::testkit {

// Looks the port up in the kernel's own socket tables instead of sending anything to the server.
// Only the port is compared, not the address or the owning process, so another program's socket
// counts too. A table that cannot be opened yields no lines and is passed over.
bool udp_port_bound(int port) {
  for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local;
      fields >> slot >> local;
      auto colon = local.rfind(':');
      if (colon == std::string::npos) continue;
      // The port is the hex part after the last colon: 0100007F:0D96 gives 0D96, which is 3478.
      if (std::stoi(local.substr(colon + 1), nullptr, 16) == port) return true;
    }
  }
  return false;
}

std::unique_ptr<TurnServer> TurnServer::start(std::string* why) {
  if (!have_program("turnserver")) {
    if (why) *why = "turnserver is not installed";
    return nullptr;
  }
  std::unique_ptr<TurnServer> s(new TurnServer());
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Each try asks for a port again, since another process can bind the chosen one before
    // turnserver does.
    s->port_ = free_udp_port();
    std::string d = s->dir_.path().string();
    std::vector<std::string> argv;
    // A test that dies half-way must not leave its server running: the kernel ends it too.
    if (have_program("setpriv")) argv = {"setpriv", "--pdeathsig", "KILL"};
    std::vector<std::string> server{"turnserver", "-c", "/dev/null", "--listening-ip=127.0.0.1",
                                    "--listening-port=" + std::to_string(s->port_), "--alt-listening-port=0",
                                    "--stun-only", "--no-cli", "--no-tls", "--no-dtls", "-m", "1", "--simple-log",
                                    "--log-file=stdout", "--pidfile=" + d + "/turnserver.pid",
                                    "--userdb=" + d + "/turndb"};
    argv.insert(argv.end(), server.begin(), server.end());
    s->child_ = std::make_unique<Child>(argv, s->dir_ / "turnserver.log");
    // The wait also ends when the child exits, so a failed start need not cost ten seconds.
    // running() is asked again because the port may be bound by another process while the child is
    // dead.
    if (wait_until([&] { return udp_port_bound(s->port_) || !s->child_->running(); },
                   std::chrono::milliseconds(10000)) &&
        s->child_->running())
      return s;
    s->child_->stop();
  }
  if (why) *why = "turnserver did not come up: " + s->log();
  return nullptr;
}

TurnServer::~TurnServer() {
  if (child_) child_->stop();
}

std::string TurnServer::log() const { return read_file(dir_ / "turnserver.log"); }

}  // namespace varo::testkit
