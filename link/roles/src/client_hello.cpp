// The client's hello through the host's room: the socket to the room, the signed hello, the
// host's signed answer, and how service closes and failed QUIC connections read as link errors.
#include "link/roles/client.h"

#include "link/identity/identity.h"
#include "link/roles/pairing.h"
#include "link/quic/quic.h"
#include "link/session/session.h"
#include "link/identity/wire.h"
#include "link/identity/hex.h"
#include "link/identity/secret.h"
#include "link/identity/random.h"
#include "link/identity/derived_ids.h"
#include "base/text.h"

#include <fmt/core.h>

#include <variant>

namespace varolink::dial {

namespace {

// A clock set before 1970 gives a negative count, which becomes 0; the plain cast would wrap it to
// a huge number. The result goes into the signed hello, and the host checks that hello against its
// own wall clock.
std::uint64_t wall_ms(varo::Clock& clock) {
  auto since = clock.wall_now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

LinkError socket_closed() { return LinkError::service_unreachable("the service socket closed"); }

// One frame while waiting: a value ends the wait, none reads on.
template <class T>
using Step = std::optional<LinkResult<T>>;

// What every wait does with frames that are not text.
template <class T>
Step<T> end_of_wait(const ServiceFrame& frame) {
  // A text frame also comes back as nullopt, like the kinds no wait cares about, so each caller
  // still tests for Text itself before it reads `data`.
  if (frame.kind == ServiceFrame::Kind::Close) return LinkResult<T>(service_close_error(frame.code));
  if (frame.kind == ServiceFrame::Kind::End) return LinkResult<T>(socket_closed());
  return std::nullopt;
}

}  // namespace

// The limit counts bytes, so a name in a script that takes several bytes a character keeps fewer
// characters than an ASCII one.
std::string cut_name(std::string_view name) { return std::string(varo::utf8_cut(name, wire::kMaxNameBytes)); }

// A close without a code reads the same as a socket that simply ended. Codes without a case of
// their own keep their number in the text: 4001 gives "the service closed the socket (4001)".
LinkError service_close_error(std::optional<std::uint16_t> code) {
  if (!code) return socket_closed();
  switch (*code) {
    case 4000:
      return LinkError::host_offline();
    case 4002:
      return LinkError::closed(std::string(kEvicted));
    case 4003:
      return LinkError::rejected("kicked");
    default:
      return LinkError::closed(fmt::format("the service closed the socket ({})", *code));
  }
}

// QUIC keeps 0x100 to 0x1ff for TLS failures, with the alert in the low byte: 0x12a is 298, less
// 256 leaves 42, so it reads "CRYPTO_ERROR (TLS alert 42)". A code with neither range nor name,
// such as 0x11, comes out as "transport error 0x11". describe_tls_error searches these names, so
// changing their wording changes how errors are classed.
std::string transport_error_name(std::uint64_t code) {
  if (code >= 0x100 && code <= 0x1ff) return fmt::format("CRYPTO_ERROR (TLS alert {})", code - 0x100);
  switch (code) {
    case 0x0: return "NO_ERROR";
    case 0x1: return "INTERNAL_ERROR";
    case 0x2: return "CONNECTION_REFUSED";
    case 0x3: return "FLOW_CONTROL_ERROR";
    case 0x4: return "STREAM_LIMIT_ERROR";
    case 0x5: return "STREAM_STATE_ERROR";
    case 0x6: return "FINAL_SIZE_ERROR";
    case 0x7: return "FRAME_ENCODING_ERROR";
    case 0x8: return "TRANSPORT_PARAMETER_ERROR";
    case 0x9: return "CONNECTION_ID_LIMIT_ERROR";
    case 0xa: return "PROTOCOL_VIOLATION";
    case 0xb: return "INVALID_TOKEN";
    case 0xc: return "APPLICATION_ERROR";
    case 0xd: return "CRYPTO_BUFFER_EXCEEDED";
    case 0xe: return "KEY_UPDATE_ERROR";
    case 0xf: return "AEAD_LIMIT_REACHED";
    case 0x10: return "NO_VIABLE_PATH";
  }
  return fmt::format("transport error 0x{:x}", code);
}

LinkError describe_tls_error(const quic::CloseCause& cause) {
  using Kind = quic::CloseCause::Kind;
  // This side's own refusal of the host is known only by its text, so these words must stay the
  // same as those of the code that raises the error.
  if (cause.kind == Kind::LocalError && cause.text().find("unexpected device id") != std::string::npos)
    return LinkError::rejected("the host's identity did not match");
  if (cause.kind == Kind::PeerTransport) {
    // Only the code's name counts: a reason is the peer's free text.
    const std::string name = transport_error_name(cause.code);
    // A TLS alert from the host arrives as a CRYPTO_ERROR name and counts as a refusal. Other peer
    // codes, such as 0x2, fall through to the general closed error below.
    if (name.find("crypto") != std::string::npos || name.find("CRYPTO") != std::string::npos)
      return LinkError::rejected("the host refused this device's certificate");
  }
  if (cause.kind == Kind::IdleTimeout) return LinkError::timed_out();
  return LinkError::closed(session::end_reason(cause));
}

// Waits for "joined", sends one signed hello, then reads until the host's verified answer; the
// result is the host's cleaned name. It has no time limit of its own: join_room races it against a
// deadline. The arguments are references, so they must outlive the coroutine.
varo::awaitable<LinkResult<std::string>> exchange_hello(ServiceSocket& socket, const JoinArgs& args, bool resume,
                                                        varo::Clock& clock) {
  using Out = LinkResult<std::string>;
  // The service's confirmation first: a hello sent earlier would reach no host.
  for (;;) {
    auto next = socket.next_frame();
    ServiceFrame frame = co_await std::move(next);
    if (auto end = end_of_wait<std::string>(frame)) co_return std::move(*end);
    if (frame.kind != ServiceFrame::Kind::Text) continue;
    auto read = wire::FromService::read(frame.data);
    if (read && read->get<wire::Joined>()) break;
  }

  const Identity& me = *args.identity;
  // Each attempt draws a new nonce. The host refuses a replayed one, and the reply check below
  // takes this same value, so an answer to an earlier hello can't pass for the answer to this one.
  const auto nonce = crypto::random_bytes<16>();
  std::optional<std::array<std::uint8_t, 32>> proof;
  // A resumed hello never carries a proof, even when the pairing secret is still in `args`: it
  // asks for a session that already exists.
  if (args.pairing_secret && !resume) proof = wire::pairing_proof(*args.pairing_secret, args.host_id, me.device_id());
  wire::Hello hello = identity::sign_hello(me, args.host_id, args.name, nonce, wall_ms(clock), proof, resume);
  // The proof is needed only for signing, so this copy is erased before the coroutine suspends
  // again.
  if (proof) crypto::wipe(proof->data(), proof->size());
  auto send = socket.send_text(wire::msg_to_host(wire::Signal(std::move(hello))));
  auto sent = co_await std::move(send);
  if (!sent) {
    // The service may have closed the socket as the hello went out (an eviction does so right
    // after "joined"); its close frame then tells why, and an eviction is worth a retry.
    for (;;) {
      // Text still waiting in the socket is read past here, since only a close or an end can tell
      // why the send failed.
      auto next = socket.next_frame();
      ServiceFrame frame = co_await std::move(next);
      if (frame.kind == ServiceFrame::Kind::Close) co_return Out(service_close_error(frame.code));
      if (frame.kind == ServiceFrame::Kind::End) co_return Out(socket_closed());
    }
  }

  for (;;) {
    auto next = socket.next_frame();
    ServiceFrame frame = co_await std::move(next);
    if (auto end = end_of_wait<std::string>(frame)) co_return std::move(*end);
    if (frame.kind != ServiceFrame::Kind::Text) continue;
    auto read = wire::FromService::read(frame.data);
    // Unreadable text, other service frames and signals that don't verify are skipped and do not
    // fail the join, so a stray message from the room can't end the wait.
    if (!read) continue;
    const auto* msg = read->get<wire::Msg>();
    if (!msg) continue;
    // Whoever the service says sent it, only the host's signature counts.
    auto signal = wire::signal_from_value(msg->data);
    if (!signal) continue;
    auto reply = wire::verify_host_reply(args.host_id, me.device_id(), nonce, *signal);
    switch (reply.kind) {
      case wire::HostReply::Kind::Welcome:
        co_return Out(wire::clean_name(reply.text));
      case wire::HostReply::Kind::Rejected:
        co_return Out(LinkError::rejected(reply.text));
      case wire::HostReply::Kind::Ignored:
        break;
    }
  }
}

// Opens the socket and runs the hello exchange against a deadline. Success hands over the socket,
// still open and joined, with the host's name; run_link_loop uses it again for rejoining, with
// `resume` true.
varo::awaitable<LinkResult<std::pair<ServiceSocket, std::string>>> join_room(const JoinArgs& args, bool resume,
                                                                            varo::Clock& clock) {
  using Out = LinkResult<std::pair<ServiceSocket, std::string>>;
  auto open = signal::connect_timeout(args.room_url, std::nullopt, clock);
  auto opened = co_await std::move(open);
  if (!opened) co_return Out(from_service_reply(opened.error()));
  ServiceSocket socket = std::move(*opened);

  // A pairing hello may wait for the host's user to approve it.
  const auto limit = args.pairing_secret && !resume ? kPairingHelloLimit : kHelloLimit;
  // The exchange works on `socket` by reference, so the socket stays in this frame and is moved
  // out only after the race is over.
  auto exchange = exchange_hello(socket, args, resume, clock);
  auto deadline = clock.sleep_for(std::chrono::duration_cast<varo::Clock::duration>(limit));
  auto raced = co_await varo::race(std::move(exchange), std::move(deadline));
  // Index 1 is the sleep, the second argument of the race.
  if (raced.index() == 1) co_return Out(LinkError::timed_out());
  auto name = std::move(std::get<0>(raced));
  if (!name) co_return Out(std::move(name).error());
  co_return Out(std::pair<ServiceSocket, std::string>(std::move(socket), std::move(*name)));
}

// Never waits: a signal that the queue does not take is dropped, as happens once run_link_loop has
// closed the queue.
void queue_signal(varo::Channel<std::string>& text_out, const wire::Signal& signal) {
  (void)text_out.try_send(wire::msg_to_host(signal));
}

// Needs no connection: the code comes from the host id in the link and the id derived from this
// device's secret. The host derives its code for a PairingRequest event from the same two ids. A
// bad link or a bad secret returns its own error.
LinkResult<std::string> pair_code_for_link(std::string_view link_text, ByteView identity_secret) {
  auto link = pairing::parse_link(link_text);
  if (!link) return std::move(link).error();
  // The parsed secret is wiped when `link` goes.
  const std::string host = hex::to_hex(link->host_id.bytes());
  auto own = identity::device_id_of_secret(identity_secret);
  if (!own) return std::move(own).error();
  return derived::pair_code_hex(host, *own);
}

// Turns a parsed link into connect options; fields not set here keep their defaults. A pairing
// secret in the options is what makes join_room use the longer pairing limit and exchange_hello
// add a proof.
ConnectOptions pairing_options(const pairing::PairLink& link, Bytes identity_secret, std::string name) {
  ConnectOptions o;
  o.service_url = link.service_url;
  o.identity_secret = std::move(identity_secret);
  o.name = std::move(name);
  o.host_id = link.host_id.hex();
  o.pairing_secret = Bytes(link.secret.bytes().begin(), link.secret.bytes().end());
  return o;
}

}  // namespace varolink::dial
