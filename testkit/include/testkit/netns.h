// Network namespaces joined by veth pairs, made by a test (we run as root in the sandbox) with
// private addresses only, and removed when dropped, also when the test fails half-way.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace varo::testkit {

class NetNamespaces {
 public:
  // Makes the namespaces (names get a unique suffix; see name()). On failure `ok()` is false
  // and `error()` says why; whatever was made is removed again.
  explicit NetNamespaces(const std::vector<std::string>& names);
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The real name of namespace `i`.
  const std::string& name(size_t i) const { return names_.at(i); }

  // Joins namespaces a and b with a veth pair; the ends are named `a_end` inside a and `b_end`
  // inside b, both up, loopback up too. Returns false (and sets error()) on failure.
  bool link(size_t a, const std::string& a_end, size_t b, const std::string& b_end);
  // Runs `ip <args>` inside namespace i; false (and error()) on failure.
  bool ip(size_t i, const std::string& args);
  // The command prefix that runs a program inside namespace i: {"ip", "netns", "exec", name}.
  std::vector<std::string> exec_prefix(size_t i) const;

  // Runs `f` on a thread of this process that has joined namespace i, so that the sockets and
  // address tables it uses are the namespace's; false (and error()) when it could not join.
  bool run_inside(size_t i, const std::function<void()>& f);
  // The same for a value: what `f` returned there, or none when the thread could not join.
  template <class F>
  auto value_inside(size_t i, F f) -> std::optional<decltype(f())> {
    std::optional<decltype(f())> result;
    run_inside(i, [&] { result.emplace(f()); });
    return result;
  }

  // True when this process may make namespaces (root with the ip tool).
  static bool available(std::string* why = nullptr);

 private:
  bool run(const std::string& command);
  std::vector<std::string> names_;
  std::string error_;
};

}  // namespace varo::testkit
