// Network namespaces and veth pairs for tests that need a LAN of their own.
#include "testkit/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include "testkit/testkit.h"

namespace varo::testkit {

namespace {
std::atomic<int> counter{0};
}

bool NetNamespaces::available(std::string* why) {
  if (::geteuid() != 0) {
    if (why) *why = "network namespaces need root";
    return false;
  }
  if (!have_program("ip")) {
    if (why) *why = "the ip tool is not installed";
    return false;
  }
  return true;
}

NetNamespaces::NetNamespaces(const std::vector<std::string>& names) {
  std::string suffix = "-" + std::to_string(::getpid()) + "-" + std::to_string(counter++);
  for (const auto& n : names) {
    std::string full = "varo-" + n + suffix;
    if (!run("ip netns add " + full)) return;
    names_.push_back(full);
    if (!run("ip -n " + full + " link set lo up")) return;
  }
}

NetNamespaces::~NetNamespaces() {
  // Deleting a namespace removes the veth ends inside it, and with them their peers.
  for (const auto& n : names_) run_command("ip netns del " + n + " 2>&1");
}

bool NetNamespaces::run(const std::string& command) {
  auto r = run_command(command + " 2>&1");
  if (r.code != 0) {
    if (error_.empty()) error_ = command + ": " + r.output;
    return false;
  }
  return true;
}

bool NetNamespaces::link(size_t a, const std::string& a_end, size_t b, const std::string& b_end) {
  if (!ok()) return false;
  // Made in namespace a, then one end moves to b, so nothing is ever left in the root namespace.
  return run("ip -n " + name(a) + " link add " + a_end + " type veth peer name " + b_end) &&
         run("ip -n " + name(a) + " link set " + b_end + " netns " + name(b)) &&
         run("ip -n " + name(a) + " link set " + a_end + " up") &&
         run("ip -n " + name(b) + " link set " + b_end + " up");
}

bool NetNamespaces::ip(size_t i, const std::string& args) { return ok() && run("ip -n " + name(i) + " " + args); }

std::vector<std::string> NetNamespaces::exec_prefix(size_t i) const { return {"ip", "netns", "exec", name(i)}; }

bool NetNamespaces::run_inside(size_t i, const std::function<void()>& f) {
  std::string failure;
  std::thread t([&] {
    int fd = ::open(("/run/netns/" + names_.at(i)).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) failure = std::strerror(errno);
    if (fd >= 0) ::close(fd);
    if (failure.empty()) f();
  });
  t.join();
  if (!failure.empty()) error_ = "joining " + names_.at(i) + ": " + failure;
  return failure.empty();
}

}  // namespace varo::testkit
