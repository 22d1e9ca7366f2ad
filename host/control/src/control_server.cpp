// The control pipe's server: the accept loop, one task per connection (one command, one reply,
// 3 seconds), the caller's rights by the kernel's and logind's word on who connected, and each command's
// effect on the link host, the control state, the session and the host run.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>

#include "base/log.h"
#include "host/control/control.h"
#include "host/session/session.h"
#include "host/control/show_pairing.h"
#include "platform/system/local_socket.h"
#include "platform/system/session.h"
#include "link/roles/host.h"

namespace varopane::host::control {

namespace {

namespace net = boost::asio;
using Socket = net::local::stream_protocol::socket;
using namespace std::chrono_literals;

constexpr const char* kTarget = "varopane::host::control";
constexpr std::size_t kReadChunk = 512;
constexpr auto kConnectionLimit = 3s;
// At most 8 ends at once, one of them listening: 7 connections are served, and a newcomer
// waits in the backlog until one of them ends.
constexpr int kMostServed = 7;

bool allowed(const ControlState& state, const Caller& caller, const Command& command) {
  bool manage = may_manage(state, caller);
  return std::visit(
      [&](const auto& c) {
        using C = std::decay_t<decltype(c)>;
        if constexpr (std::is_same_v<C, command::State> || std::is_same_v<C, command::Disconnect>) {
          return manage || caller.same_session;
        } else if constexpr (std::is_same_v<C, command::ShowPairing>) {
          return caller.same_session;
        } else if constexpr (std::is_same_v<C, command::Quit> || std::is_same_v<C, command::Restart>) {
          return manage && !state.facts().as_service;
        } else {
          return manage;
        }
      },
      command);
}

std::string refusal(const ControlState& state, const Command& command) {
  bool ends_host = std::holds_alternative<command::Quit>(command) || std::holds_alternative<command::Restart>(command);
  if (ends_host && state.facts().as_service)
    return "the system service keeps this host running: stop the service instead";
  if (state.administrator()) return "this needs an administrator";
  return "this host is another user's";
}

// Carries out an allowed command; the error of show_pairing and settings goes into the reply.
std::optional<std::string> act(ControlState& state, const Command& command) {
  const auto& host = state.link_host();
  if (std::holds_alternative<command::BeginPairing>(command)) {
    std::string link = host ? host->open_pairing() : std::string();
    VARO_INFO(kTarget, "pairing opened from the tray");
    state.with_lock([&](ControlState::Locked& l) {
      l.pairing_link = link;
      l.request.reset();
    });
  } else if (std::holds_alternative<command::ShowPairing>(command)) {
    // Blocking (sessions, a start as another user): this runs off the runtime's threads.
    if (auto shown = show_pairing(state, process_pane_slot()); !shown) return shown.error().text();
  } else if (std::holds_alternative<command::CancelPairing>(command)) {
    if (host) host->close_pairing();
    state.with_lock([](ControlState::Locked& l) {
      l.pairing_link.reset();
      l.request.reset();
    });
  } else if (auto* approve = std::get_if<command::Approve>(&command)) {
    if (host) host->approve_pairing(approve->device_id);
    state.clear_request(approve->device_id);
  } else if (auto* deny = std::get_if<command::Deny>(&command)) {
    if (host) host->deny_pairing(deny->device_id);
    state.clear_request(deny->device_id);
  } else if (auto* forget = std::get_if<command::Forget>(&command)) {
    state.send({RunRequest::Forget{forget->device_id}});
    state.with_lock([&](ControlState::Locked& l) {
      std::erase_if(l.paired, [&](const Device& d) { return d.device_id == forget->device_id; });
    });
  } else if (std::holds_alternative<command::Disconnect>(command)) {
    std::shared_ptr<HostSession> session;
    if (const auto& slot = state.session_slot()) {
      std::lock_guard lock(slot->mu);
      session = slot->session;
    }
    if (session) {
      VARO_INFO(kTarget, "disconnected from the tray: {}", session->fmt_status());
      session::send_bye(*session, "disconnected at the host");
    }
  } else if (std::holds_alternative<command::Quit>(command)) {
    state.send({RunRequest::Quit{}});
  } else if (std::holds_alternative<command::Restart>(command)) {
    state.send({RunRequest::Restart{}});
  } else if (auto* change = std::get_if<command::ChangeSettings>(&command)) {
    const auto& privacy = state.privacy();
    varo::Status changed = privacy.change ? privacy.change(change->settings)
                                          : varo::fail("the privacy settings cannot be changed on this host");
    if (!changed) return changed.error().text();
  }
  return std::nullopt;
}

// Who the caller is, by the kernel's word: its user, its groups, and its login session against
// the one this host serves (for the service's host, the console session it was started for).
Caller identify(const varoplatform::local_socket::Peer& peer) {
  namespace sessions = varoplatform::sessions;
  Caller caller;
  caller.same_user = peer.uid == ::geteuid();
  caller.admin = sessions::is_administrator(peer.uid, peer.groups);
  auto theirs = sessions::session_of(peer.pid, peer.uid);
  auto ours = sessions::own_session();
  caller.same_session = theirs && ours && *theirs == *ours;
  return caller;
}

// One connection: read one line, identify, check, act, reply, then wait for the client to go.
// Any way out without a reply closes the connection, which is all the client needs to know.
net::awaitable<void> serve_connection(Socket& socket, std::shared_ptr<ControlState> state) {
  std::string buffer;
  char chunk[kReadChunk];
  while (buffer.find('\n') == std::string::npos) {
    auto [ec, n] = co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
    if (ec || n == 0) co_return;  // closed without a line, or a failed read
    if (buffer.size() + n > max_command_bytes) co_return;  // not a command
    buffer.append(chunk, n);
  }
  auto command = read_command(buffer);
  if (!command) co_return;
  auto peer = varoplatform::local_socket::peer_of(socket.native_handle());
  if (!peer) co_return;  // the caller would not say who it is
  Caller caller = identify(*peer);
  std::string line;
  if (is_state(*command)) {
    // The tray's poll only copies what the state holds, under short locks: answered in place,
    // without two hops to the blocking threads and back.
    line = reply_line(answer(*state, caller, *command));
  } else {
    // Acting may touch files (the privacy settings) or start a program: off the runtime's threads.
    auto work = [state, caller, c = std::move(*command)] { return reply_line(answer(*state, caller, c)); };
    line = co_await varo::run_blocking(std::move(work));
  }
  auto [wec, written] = co_await net::async_write(socket, net::buffer(line), net::as_tuple(net::use_awaitable));
  if (wec) co_return;
  // The client reads the reply before the connection goes: wait for it to close its end.
  auto [rec, rest] = co_await socket.async_read_some(net::buffer(chunk), net::as_tuple(net::use_awaitable));
  (void)rec;
  (void)rest;
}

net::awaitable<void> serve_task(Socket socket, std::shared_ptr<ControlState> state,
                                std::shared_ptr<std::atomic<int>> open) {
  // The 3 seconds end the connection where it stands: the timer closes the socket, and the
  // read or write waiting on it ends with an error code. A timer on the task's own strand costs
  // less than a race, whose losing branch is cancelled by an exception on every connection.
  auto done = std::make_shared<bool>(false);
  net::steady_timer limit(co_await net::this_coro::executor, kConnectionLimit);
  limit.async_wait([&socket, done](boost::system::error_code ec) {
    if (ec || *done) return;  // served in time: the socket may be gone already
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  co_await serve_connection(socket, state);
  *done = true;
  limit.cancel();
  boost::system::error_code ec;
  socket.shutdown(Socket::shutdown_both, ec);
  socket.close(ec);
  open->fetch_sub(1);
}

net::awaitable<void> accept_loop(std::shared_ptr<net::local::stream_protocol::acceptor> acceptor,
                                 std::shared_ptr<ControlState> state, varoplatform::local_socket::Listener listener) {
  auto open = std::make_shared<std::atomic<int>>(0);
  auto executor = co_await net::this_coro::executor;
  for (;;) {
    // While 7 connections are served, newcomers wait in the backlog; when it is full they are
    // told the pipe is busy.
    while (open->load() >= kMostServed) co_await varo::real_clock().sleep_for(20ms);
    auto [ec, socket] = co_await acceptor->async_accept(net::as_tuple(net::use_awaitable));
    if (ec) {
      if (ec == net::error::operation_aborted) co_return;
      co_await varo::real_clock().sleep_for(100ms);
      continue;
    }
    open->fetch_add(1);
    auto task = serve_task(std::move(socket), state, open);
    varo::spawn(executor, std::move(task)).detach();
  }
  // The listener's lock and file live as long as the loop.
  (void)listener;
}

}  // namespace

bool may_manage(const ControlState& state, const Caller& caller) {
  return state.administrator() ? caller.admin : caller.same_user;
}

Reply answer(ControlState& state, const Caller& caller, const Command& command) {
  Reply reply;
  bool manage = may_manage(state, caller);
  if (!allowed(state, caller, command)) {
    reply.error = refusal(state, command);
    if (caller.same_session || manage) reply.state = state.snapshot(manage);
    return reply;
  }
  reply.error = act(state, command);
  reply.state = state.snapshot(manage);
  return reply;
}

varo::Status start_server(const std::shared_ptr<ControlState>& state, const std::string& pipe_name,
                          const varo::Executor& executor) {
  auto listener = varoplatform::local_socket::listen(pipe_name, state->administrator());
  if (!listener) return std::move(listener).error().context("the control pipe " + pipe_name + " could not be made");
  auto acceptor = std::make_shared<net::local::stream_protocol::acceptor>(executor);
  boost::system::error_code ec;
  acceptor->assign(net::local::stream_protocol(), listener->socket.get(), ec);
  if (ec) {
    return varo::Error(ec.message()).context("the control pipe " + pipe_name + " could not be made");
  }
  listener->socket.release();  // the acceptor owns it now
  auto loop = accept_loop(acceptor, state, std::move(*listener));
  varo::spawn(executor, std::move(loop)).detach();
  return varo::ok();
}

}  // namespace varopane::host::control
