// The service's command line.
#include "service/server.h"

#include <charconv>

#include "base/text.h"

namespace varosignal {

namespace {

// Turns the service's argument list into an Options value, or into an error message for the user.
// One pass from left to right starts from the defaults of Options, lets an option that needs a
// value consume the argument after it, and hands numeric values to a range-checked parser. The
// first error ends the pass, so a caller gets either a complete Options or a message. The rule
// that ties two options together is checked after the pass, which makes their order irrelevant.
template <class T>
varo::Result<T> number(const std::string& name, const std::string& text, T min, T max) {
  T v{};
  auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // Leftover characters count as failure, so "80x" is refused although 80 was read, as are empty
  // text and, for the unsigned types used here, "-1". A number too big for T gives an error code
  // instead of wrapping around.
  if (ec != std::errc() || p != text.data() + text.size() || v < min || v > max)
    return varo::fail(name + " takes a number from " + std::to_string(min) + " to " + std::to_string(max) +
                      ", not " + varo::quote(text));
  return v;
}

}  // namespace

std::string usage() {
  return "usage: varopane-signal [--address ADDR] [--port PORT] [--cert FILE --key FILE]\n"
         "                       [--members-per-room N] [--connections-per-second N]\n"
         "                       [--connection-burst N] [--max-connections N] [--idle-seconds N]\n"
         "                       [--connections-per-address N] [--queue-budget-mib N] [--threads N]\n"
         "                       [--trust-forwarded-from ADDR]...\n"
         "Serves rooms on ADDR (default 127.0.0.1) and PORT (default 0: any free port, printed on start).\n"
         "--threads N serves on N threads (default: the machine's cores, at most 8; 1 to 256).\n"
         "--trust-forwarded-from ADDR: connections from the load balancer at ADDR name their client\n"
         "in X-Forwarded-For, and the per-address limits count that client (repeat for several).\n"
         "GET /v1/status, from this machine only, answers the counts of rooms and connections.\n"
         "Without --cert and --key the service speaks plain WebSocket, which it allows on loopback only.\n";
}

varo::Result<Options> parse_options(const std::vector<std::string>& args) {
  Options o;
  for (std::size_t i = 0; i < args.size(); ++i) {
    // Bound to the element, not to the position: `value` moves `i` on, and `a` still names the
    // option in later error messages.
    const std::string& a = args[i];
    auto value = [&]() -> varo::Result<std::string> {
      if (i + 1 >= args.size()) return varo::fail(a + " needs a value");
      // Moving `i` here keeps the loop from reading the value as an option of its own.
      return args[++i];
    };
    if (a == "--address") {
      auto v = value();
      if (!v) return v.error();
      o.address = *v;
    } else if (a == "--port") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<unsigned>(a, *v, 0, 65535);
      if (!n) return n.error();
      // The range check above keeps this cast lossless, as 65535 is the largest 16-bit value.
      o.port = static_cast<std::uint16_t>(*n);
    } else if (a == "--cert") {
      auto v = value();
      if (!v) return v.error();
      o.cert_file = *v;
    } else if (a == "--key") {
      auto v = value();
      if (!v) return v.error();
      o.key_file = *v;
    } else if (a == "--members-per-room") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<std::size_t>(a, *v, 1, 4096);
      if (!n) return n.error();
      o.limits.members_per_room = *n;
    } else if (a == "--connections-per-second") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<unsigned>(a, *v, 1, 1000000);
      if (!n) return n.error();
      o.limits.connections_per_second = *n;
    } else if (a == "--connection-burst") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<unsigned>(a, *v, 1, 1000000);
      if (!n) return n.error();
      o.limits.connection_burst = *n;
    } else if (a == "--max-connections") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<std::size_t>(a, *v, 1, 1000000);
      if (!n) return n.error();
      o.limits.max_connections = *n;
    } else if (a == "--connections-per-address") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<std::size_t>(a, *v, 1, 1000000);
      if (!n) return n.error();
      o.limits.connections_per_address = *n;
    } else if (a == "--queue-budget-mib") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<std::size_t>(a, *v, 1, 1024 * 1024);
      if (!n) return n.error();
      // Given in MiB but kept in bytes: 64 becomes 67108864, and the largest accepted value,
      // 1048576, becomes 2^40.
      o.limits.max_total_queued_bytes = *n * 1024 * 1024;
    } else if (a == "--threads") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<std::size_t>(a, *v, 1, 256);
      if (!n) return n.error();
      o.threads = *n;
    } else if (a == "--trust-forwarded-from") {
      auto v = value();
      if (!v) return v.error();
      auto client = forwarded_client(*v);
      // X-Forwarded-For may list several addresses split by commas. This option names one
      // balancer, so a comma is refused even when a client could be read from the text.
      if (!client || v->find(',') != std::string::npos)
        return varo::fail(a + " takes the balancer's IP address, not " + varo::quote(*v));
      // Repeats add up here, while repeating a single-valued option overwrites the earlier value.
      o.trusted_balancers.push_back(*client);
    } else if (a == "--idle-seconds") {
      auto v = value();
      if (!v) return v.error();
      auto n = number<unsigned>(a, *v, 1, 86400);
      if (!n) return n.error();
      o.limits.idle_limit = std::chrono::seconds(*n);
    } else {
      return varo::fail("unknown option " + varo::quote(a));
    }
  }
  // True when exactly one of the two was given; both or neither passes.
  if (o.cert_file.has_value() != o.key_file.has_value()) return varo::fail("--cert and --key go together");
  return o;
}

}  // namespace varosignal
