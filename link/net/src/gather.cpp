// Candidate gathering: a task per Mux that looks every 5 seconds for a changed port or local
// address and gathers afresh then, or when 120 seconds have passed.
#include "link/net/gather.h"

#include "base/scope_guard.h"

#include <algorithm>
#include <optional>

#include "base/log.h"
#include "link/net/mux.h"
#include "link/net/stun.h"

namespace varolink::gather {

namespace {

// Publishes the addresses a Mux may be reached at through a watch. The start function spawns run,
// which polls the port and local addresses and, when a round is due, awaits gather_once and sets
// its list on the watch the caller holds. A round puts loopback and local addresses first, then
// those STUN servers report. The loop ends when the stop watch changes or the Mux has no port, and
// the output watch closes with it.
constexpr const char* kTarget = "varolink::gather";

void add(Candidates& list, const SocketAddress& a) {
  // Once the list is full, later addresses are dropped silently, so the order of calls decides
  // which ones survive.
  if (list.size() < kMaxCandidates && std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

varo::awaitable<std::optional<SocketAddress>> reflexive(Mux& mux, const std::string& server, bool want_ipv6) {
  // A named job: GCC 12 mishandles a lambda temporary inside a co_await expression.
  auto job = [server, want_ipv6] { return stun::resolve_server(server, want_ipv6); };
  auto target = co_await varo::run_blocking(job);
  if (!target) co_return std::nullopt;
  // Empty when no usable answer came, just as for a name that did not resolve; the caller then
  // skips this server.
  co_return co_await mux.stun_query(*target);
}

varo::awaitable<Candidates> gather_once(Mux& mux, const GatherOptions& options, uint16_t port,
                                        const addr::LocalAddresses& local) {
  Candidates list;
  if (options.include_loopback || options.loopback_only) add(list, SocketAddress::v4({127, 0, 0, 1}, port));
  if (!options.loopback_only) {
    if (local.ipv4) add(list, SocketAddress(*local.ipv4, port));
    if (local.ipv6) add(list, SocketAddress(*local.ipv6, port));
    std::vector<SocketAddress> seen;
    for (const auto& server : options.stun_servers)
      if (auto mapped = co_await reflexive(mux, server, false)) seen.push_back(*mapped);
    if (local.ipv6)
      if (auto mapped = co_await reflexive(mux, options.stun_servers[1], true)) seen.push_back(*mapped);
    for (const auto& a : seen) add(list, a);
  }
  VARO_DEBUG(kTarget, "candidates: {}", debug_text(list));
  co_return list;
}

}  // namespace

std::string debug_text(const Candidates& list) {
  std::string s = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) s += ", ";
    s += list[i].to_string();
  }
  return s + "]";
}

varo::Watch<Candidates> start(varo::Executor executor, std::shared_ptr<Mux> mux, GatherOptions options,
                              varo::Watch<bool> stop, varo::Clock& clock) {
  varo::Watch<Candidates> out;
  // Without a port there is nothing to gather, so the caller gets a watch that is already closed
  // and no task runs.
  if (!mux || !mux->local_port()) {
    out.close();
    return out;
  }
  varo::spawn(executor, run(std::move(mux), std::move(options), std::move(stop), out, clock)).detach();
  return out;
}

varo::awaitable<void> run(std::shared_ptr<Mux> mux, GatherOptions options, varo::Watch<bool> stop,
                          varo::Watch<Candidates> out, varo::Clock& clock) {
  // The watch closes however the task ends, an abort included.
  varo::ScopeGuard closer([&out] { out.close(); });
  auto stop_reader = stop.subscribe();
  auto last_gathering = clock.now() - kRegather;
  std::optional<uint16_t> last_port;
  std::optional<addr::LocalAddresses> last_pair;
  for (;;) {
    auto port = mux->local_port();
    if (!port) break;
    if (port != last_port) {
      last_port = port;
      // Backdating by the full interval makes the age test below pass at once: with 120 seconds,
      // now - (now - 120) >= 120.
      last_gathering = clock.now() - kRegather;
    }
    addr::LocalAddresses pair;
    if (!options.loopback_only) {
      try {
        pair = co_await varo::run_blocking(options.local_addresses);
      } catch (const boost::system::system_error&) {
        throw;  // cancellation ends the task
      } catch (...) {
        // A failed lookup counts as having no local addresses, so losing a known pair this way
        // also triggers a round.
        pair = {};
      }
    }
    bool due = !last_pair || *last_pair != pair || clock.now() - last_gathering >= kRegather;
    last_pair = pair;
    if (due) {
      // Taken before the round, so slow STUN queries do not push the next one back.
      last_gathering = clock.now();
      out.set(co_await gather_once(*mux, options, *port, pair));
    }
    auto woke = co_await varo::race(stop_reader.changed(), clock.sleep_for(kTick));
    // Index 0 is the stop watch; its new value is not read, as a change of any kind ends the task.
    if (woke.index() == 0) break;
  }
}

}  // namespace varolink::gather
