// Opening the service connection: name lookup, TCP with no-delay, TLS 1.3 for wss, and the
// WebSocket upgrade, whose refusals are read from the bytes that came with the answer's head.
#include "link/signal/service_socket.h"

#include "base/json.h"
#include "base/text.h"
#include "service_tls.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <netdb.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cctype>
#include <cstring>
#include <mutex>

namespace varolink {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace http = boost::beast::http;
using tcp = net::ip::tcp;
using Strand = net::strand<varo::Executor>;

// The status and code are used for Refused only, and an empty code is left out, so a bare 404
// reads "refused 404". Unset leaves the switch by break and shares the final return, which also
// covers a kind outside the enum.
std::string ServiceError::describe() const {
  switch (kind()) {
    case Kind::Refused:
      return "refused " + std::to_string(status_) + (code().empty() ? "" : " " + varo::shown(code()));
    case Kind::Unreachable:
      return "unreachable: " + detail();
    case Kind::TimedOut:
      return "timed out";
    case Kind::Unset:
      break;
  }
  return "no result";
}

// Maps a failed connection to the error the rest of the link code handles. The order of the tests
// matters: the specific pairs of status and code come first, then any other 429, then every other
// status.
LinkError from_service_reply(const ServiceError& e) {
  switch (e.kind()) {
    case ServiceError::Kind::Refused:
      // A 404 without a code counts as an offline host as well, because refusal_code() gives an
      // empty string whenever the body is missing or unreadable. A 404 with any other code falls
      // through to the general answer below.
      if (e.status() == 404 && (e.code() == "host_offline" || e.code().empty())) return LinkError::host_offline();
      // Has to stand before the general 429 test, which would otherwise report a full room as rate
      // limiting.
      if (e.status() == 429 && e.code() == "room_full") return LinkError::rejected("room_full");
      // The code is the service's own text: shown cut and escaped.
      if (e.status() == 429)
        return LinkError::service_unreachable("the service is limiting requests (" + varo::shown(e.code()) + ")");
      return LinkError::service_unreachable("the service answered " + std::to_string(e.status()) + " " +
                                            varo::shown(e.code()));
    case ServiceError::Kind::Unreachable:
      return LinkError::service_unreachable(e.detail());
    case ServiceError::Kind::TimedOut:
      return LinkError::service_unreachable("timed out");
    case ServiceError::Kind::Unset:
      break;
  }
  return LinkError::service_unreachable("no result");
}

namespace {

// ---- The refusal's head and the body bytes that came with it ----------------------------------

// What the read tap saw of the upgrade answer. Recording stops at the end of the head.
struct HeadSeen {
  // Set when the head is complete or has outgrown kHeadLimit; in the second case status stays 0.
  bool done = false;
  // 0 means no readable status, and upgrade() then reports the handshake's own error instead of a
  // refusal.
  std::uint16_t status = 0;
  std::string head;  // while recording
  // Cut to Content-Length when the head gives a usable one. It may be shorter than the full body,
  // since nothing is read after the head to complete it.
  std::string body;  // the bytes after the head within the read that finished it
};

enum class TapError { Refused = 1 };
struct TapCategory : boost::system::error_category {
  const char* name() const noexcept override { return "varolink.upgrade"; }
  std::string message(int) const override { return "the upgrade was refused"; }
};
// Error categories compare by address, so every refusal has to refer to this one static object.
const TapCategory& tap_category() {
  static TapCategory c;
  return c;
}
boost::system::error_code refused_error() { return {static_cast<int>(TapError::Refused), tap_category()}; }

// Bounds the memory that an answer without an end of head can take up.
constexpr std::size_t kHeadLimit = 64 * 1024;

// Reads the status out of "HTTP/1.1 404 Not Found".
std::uint16_t status_of(std::string_view head) {
  // In "HTTP/1.1 404 Not Found" the space is at index 8, so at least 12 characters are needed and
  // the digits are read from 9 to 11: 4, 40, 404. A short line or a non-digit gives 0.
  auto sp = head.find(' ');
  if (sp == std::string_view::npos || head.size() < sp + 4) return 0;
  std::uint16_t s = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    char c = head[i];
    if (c < '0' || c > '9') return 0;
    s = static_cast<std::uint16_t>(s * 10 + (c - '0'));
  }
  return s;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // The casts to unsigned char are needed because std::tolower is undefined for negative values,
  // which a plain char can hold.
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

// The Content-Length of a head, when it has exactly one well-formed one.
std::optional<std::size_t> content_length(std::string_view head) {
  std::optional<std::size_t> found;
  // Starting at the first line break skips the status line. Each round begins at the break that
  // ended the previous line, and the blank line that closes the head yields an empty line without
  // a colon, after which the loop condition fails.
  std::size_t pos = head.find("\r\n");
  while (pos != std::string_view::npos && pos + 2 < head.size()) {
    std::size_t start = pos + 2;
    std::size_t end = head.find("\r\n", start);
    if (end == std::string_view::npos) break;
    std::string_view line = head.substr(start, end - start);
    auto colon = line.find(':');
    if (colon != std::string_view::npos && iequals(line.substr(0, colon), "content-length")) {
      std::string_view v = line.substr(colon + 1);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      while (!v.empty() && (v.back() == ' ' || v.back() == '\t')) v.remove_suffix(1);
      // Twelve digits at most keep the sum below from overflowing a 64-bit size. A second
      // Content-Length gives no result even when both agree, so the body is then left uncut.
      if (v.empty() || v.size() > 12 || found) return std::nullopt;
      std::size_t n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return std::nullopt;
        n = n * 10 + static_cast<std::size_t>(c - '0');
      }
      found = n;
    }
    pos = end;
  }
  return found;
}

// A stream layer under the WebSocket that watches the bytes of the upgrade answer. Once the
// head is complete it stops watching; when the status is not 101 it fails the next read, so
// the handshake never waits for a body the service may not bound.
template <class Next>
class HeadTap {
 public:
  using executor_type = typename Next::executor_type;
  using next_layer_type = Next;

  // The arguments go straight to the wrapped stream: a strand for plain TCP, a strand and a TLS
  // context for wss.
  template <class... Args>
  explicit HeadTap(Args&&... args) : next_(std::forward<Args>(args)...) {}

  executor_type get_executor() noexcept { return next_.get_executor(); }
  Next& next_layer() noexcept { return next_; }
  const Next& next_layer() const noexcept { return next_; }
  HeadSeen& seen() { return seen_; }

  // Reads go through ReadOp, a small state machine that async_compose calls once to start and
  // again when the read below completes. The same bytes and error are handed on, so the WebSocket
  // parser notices nothing of the copy taken.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& buffers, Token&& token) {
    return net::async_compose<Token, void(boost::system::error_code, std::size_t)>(
        ReadOp<Buffers>{this, buffers}, token, next_);
  }
  // Writes need no watching and go directly to the layer below.
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& buffers, Token&& token) {
    return next_.async_write_some(buffers, std::forward<Token>(token));
  }

 private:
  template <class Buffers>
  struct ReadOp {
    HeadTap* tap;
    Buffers buffers;
    // 0: not started; 1: a real read is under way; 2: the refusal has been posted and the next
    // call only completes with it.
    int state = 0;

    template <class Self>
    void operator()(Self& self, boost::system::error_code ec = {}, std::size_t n = 0) {
      if (state == 0) {
        state = 1;
        // Reached when the parser wants more after a refusal's head, for example a 404 whose body
        // has not fully arrived. No read is started, so a slow or endless body can't hold up the
        // handshake.
        if (tap->seen_.done && tap->seen_.status != 101) {
          state = 2;
          // Posted rather than completed here, because an asynchronous operation must not call its
          // handler from within the function that starts it.
          net::post(tap->get_executor(), [s = std::move(self)]() mutable { s(refused_error(), 0); });
          return;
        }
        tap->next_.async_read_some(buffers, std::move(self));
        return;
      }
      // Bytes can arrive together with an error, so the test is on n and not on ec.
      if (state == 1 && !tap->seen_.done && n > 0) tap->watch(buffers, n);
      self.complete(ec, n);
    }
  };

  template <class Buffers>
  void watch(const Buffers& buffers, std::size_t n) {
    // Appends this read to what is already recorded, then searches the whole head again. That
    // finds an end mark split over two reads, such as "\r\n\r" in one and "\n" in the next.
    std::size_t before = seen_.head.size();
    seen_.head.resize(before + n);
    net::buffer_copy(net::buffer(seen_.head.data() + before, n), buffers, n);
    std::size_t end = seen_.head.find("\r\n\r\n");
    if (end == std::string::npos) {
      if (seen_.head.size() > kHeadLimit) {  // no head within reason: let the parser fail
        // With done set and status still 0, later reads pass through unwatched and the handshake
        // ends with whatever the parser decides.
        seen_.done = true;
        seen_.head.clear();
      }
      return;
    }
    seen_.done = true;
    // The body has to be taken before the next line cuts it off. The head keeps its closing blank
    // line, which content_length() relies on to find the end of the last header.
    seen_.body = seen_.head.substr(end + 4);
    seen_.head.resize(end + 4);
    seen_.status = status_of(seen_.head);
    // Bytes past the declared length don't belong to the body and would make its JSON unreadable.
    // Without a usable length everything that came along is kept.
    if (auto len = content_length(seen_.head); len && seen_.body.size() > *len) seen_.body.resize(*len);
  }

  Next next_;
  HeadSeen seen_;
};

// Beast looks up the teardown functions by the stream's type and knows nothing of HeadTap, so this
// overload and the next pass the call to the wrapped layer. The using lines bring in both
// namespaces where Beast keeps its overloads.
template <class Next, class Handler>
void async_teardown(beast::role_type role, HeadTap<Next>& s, Handler&& handler) {
  using beast::async_teardown;
  using beast::websocket::async_teardown;
  async_teardown(role, s.next_layer(), std::forward<Handler>(handler));
}
template <class Next>
void teardown(beast::role_type role, HeadTap<Next>& s, boost::system::error_code& ec) {
  using beast::teardown;
  using beast::websocket::teardown;
  teardown(role, s.next_layer(), ec);
}

// ---- TLS settings -----------------------------------------------------------------------------

// Parsed once; every connection's store takes its own references.
struct Roots {
  // Guards certs and loaded; hold it while reading or changing either.
  std::mutex mu;
  std::vector<X509*> certs;
  bool loaded = false;
  // Drops only this list's own references; a store that still holds a certificate keeps it alive.
  ~Roots() {
    for (X509* x : certs) X509_free(x);
  }
};
Roots& roots() {
  static Roots r;
  return r;
}

// Appends each certificate of the PEM text in turn and stops at the end or at the first block that
// can't be read; those already added stay.
void add_pem(Roots& r, std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (!bio) return;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) r.certs.push_back(x);
  // The loop ends on a failed read, which leaves an entry in the thread's OpenSSL error queue.
  // Left there, a later TLS call on this thread could take it for its own failure.
  ERR_clear_error();
  BIO_free(bio);
}

}  // namespace

namespace signal {

// Builds a new context from the shared certificate list. It checks the chain only; the name or
// address to match is set for each connection in connect().
std::shared_ptr<net::ssl::context> tls_connector() {
  auto ctx = std::make_shared<net::ssl::context>(net::ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  SSL_CTX_set_min_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_max_proto_version(native, TLS1_3_VERSION);
  SSL_CTX_set_session_cache_mode(native, SSL_SESS_CACHE_OFF);
  // ALPN wire form: a length byte, then the name, here 8 and the eight characters of "http/1.1".
  // There is no terminating zero, hence sizeof for the length below.
  static const unsigned char alpn[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};
  SSL_CTX_set_alpn_protos(native, alpn, sizeof(alpn));
  // Our own store only: the system's certificate folders are never consulted.
  X509_STORE* store = X509_STORE_new();
  {
    Roots& r = roots();
    std::lock_guard lk(r.mu);
    // The PEM text is parsed once per process, by whichever connection or test gets here first,
    // under the lock.
    if (!r.loaded) {
      add_pem(r, built_in_roots_pem());
      r.loaded = true;
    }
    // Adding raises the certificate's reference count, so the list and each store can be freed
    // independently.
    for (X509* x : r.certs) X509_STORE_add_cert(store, x);
  }
  // The context takes over the store and frees it, so it must not be freed here.
  SSL_CTX_set_cert_store(native, store);
  SSL_CTX_set_verify(native, SSL_VERIFY_PEER, nullptr);
  return ctx;
}

namespace testing {
// Loads the built-in roots first if needed, so the test authority is added to them and does not
// replace them. Contexts built before this call keep their own store and don't see it.
void trust_test_authority(const std::string& pem) {
  Roots& r = roots();
  std::lock_guard lk(r.mu);
  if (!r.loaded) {
    add_pem(r, built_in_roots_pem());
    r.loaded = true;
  }
  add_pem(r, pem);
}
}  // namespace testing

// Returns the "error" string of a JSON object: {"error":"room_full"} gives room_full. Text that
// doesn't parse, a value that is no object, or an "error" that is missing or not a string all give
// an empty string.
std::string refusal_code(std::string_view body) {
  auto v = varo::json::parse(body);
  if (!v) return {};
  if (!v->if_object()) return {};
  const varo::json::Value* e = v->find("error");
  if (!e || !e->if_string()) return {};
  return *e->if_string();
}

}  // namespace signal

// ---- The open socket --------------------------------------------------------------------------

struct ServiceSocket::Impl {
  virtual ~Impl() = default;
  virtual varo::awaitable<boost::system::error_code> write(bool text, std::string bytes) = 0;
  virtual varo::awaitable<boost::system::error_code> close_frame() = 0;
  virtual void shut() = 0;  // on the strand
  // Serialises the reader, writes and shutdown; the stream itself has no locking.
  Strand strand;
  // Frames the reader has received and next_frame() has not yet taken.
  varo::Channel<ServiceFrame> inbox{64};
  // Its coroutine holds a shared pointer to this same object, so the object lives until the read
  // loop ends. Dropping the last outside pointer is not enough, which is why close() shuts the
  // connection and aborts the reader.
  varo::Task<void> reader;
  explicit Impl(Strand s) : strand(std::move(s)) {}
};

namespace {

template <class Next>
struct SocketImpl final : ServiceSocket::Impl, std::enable_shared_from_this<SocketImpl<Next>> {
  websocket::stream<HeadTap<Next>> ws;

  template <class... Args>
  SocketImpl(Strand s, Args&&... args) : Impl(s), ws(std::forward<Args>(args)...) {}

  // Every operation on the stream runs on its strand, beside the reader, through run_on so
  // that a late cancellation never reaches a finished operation. The operations are coroutine
  // functions, not lambdas: GCC 12 mishandles lambda temporaries inside co_await.
  varo::awaitable<boost::system::error_code> write(bool text, std::string bytes) override {
    // The coroutine gets its own shared pointer and the bytes themselves, so both outlive the
    // write even if the owner closes the socket meanwhile. Beast allows one write at a time on a
    // stream and nothing here queues them, so a send has to finish before the next begins.
    auto op = write_on_strand(this->shared_from_this(), text, std::move(bytes));
    auto ec = co_await varo::run_on(strand, std::move(op));
    co_return ec;
  }
  varo::awaitable<boost::system::error_code> close_frame() override {
    auto op = close_on_strand(this->shared_from_this());
    auto ec = co_await varo::run_on(strand, std::move(op));
    co_return ec;
  }
  static varo::awaitable<boost::system::error_code> write_on_strand(std::shared_ptr<SocketImpl> self, bool text,
                                                                    std::string bytes) {
    // Text or binary is a setting of the stream that applies to the message written next, so it is
    // set on the strand right before the write.
    self->ws.text(text);
    auto [ec, n] = co_await self->ws.async_write(net::buffer(bytes), net::as_tuple(net::use_awaitable));
    (void)n;
    co_return ec;
  }
  static varo::awaitable<boost::system::error_code> close_on_strand(std::shared_ptr<SocketImpl> self) {
    // An empty close_reason sends a close frame without a code.
    auto [ec] = co_await self->ws.async_close(websocket::close_reason{}, net::as_tuple(net::use_awaitable));
    co_return ec;
  }
  // Ends the TCP connection at once, with no close frame. Pending reads and writes then complete
  // with an error. The error codes are ignored because the socket may already be closed.
  void shut() override {
    boost::system::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
  }

  // Reads ahead into the inbox until the socket ends; the last item is Close or End.
  static varo::awaitable<void> read_loop(std::shared_ptr<SocketImpl> self) {
    // A handle to the same channel, which the control callback can keep without pointing back at
    // the socket.
    varo::Channel<ServiceFrame> inbox = self->inbox;
    // Beast runs this inside a read and it can't wait there, so try_send is used and a ping or
    // pong may be dropped if the inbox is full. Beast answers pings itself; the frames are passed
    // on only as signs of life. Close frames are reported through the read error below.
    self->ws.control_callback([inbox](websocket::frame_type kind, beast::string_view) mutable {
      if (kind == websocket::frame_type::ping) inbox.try_send(ServiceFrame{ServiceFrame::Kind::Ping, {}, {}});
      if (kind == websocket::frame_type::pong) inbox.try_send(ServiceFrame{ServiceFrame::Kind::Pong, {}, {}});
    });
    for (;;) {
      // A fresh buffer for each message, so no bytes of the last one are carried into the next.
      beast::flat_buffer buf;
      auto [ec, n] = co_await self->ws.async_read(buf, net::as_tuple(net::use_awaitable));
      (void)n;
      if (ec) {
        ServiceFrame end;
        // Only a close frame from the service gives this error; a broken connection gives another
        // one and leaves the kind at its default. The code is set only when the close frame
        // carried one.
        if (ec == websocket::error::closed) {
          end.kind = ServiceFrame::Kind::Close;
          if (self->ws.reason().code != websocket::close_code::none)
            end.code = static_cast<std::uint16_t>(self->ws.reason().code);
        }
        // Sent before the channel is closed, so the receiver gets every queued frame and then the
        // ending.
        co_await inbox.send(std::move(end));
        inbox.close();
        co_return;
      }
      ServiceFrame f;
      f.kind = self->ws.got_text() ? ServiceFrame::Kind::Text : ServiceFrame::Kind::Binary;
      f.data = beast::buffers_to_string(buf.data());
      // A failed send means nobody takes frames any more, so reading stops.
      if (!co_await inbox.send(std::move(f))) co_return;
    }
  }
};

using PlainSocket = SocketImpl<beast::tcp_stream>;
using TlsSocket = SocketImpl<net::ssl::stream<beast::tcp_stream>>;

// True when the value holds a control character other than tab. A CR LF in it, for instance, would
// end the header line and start another one in the request.
bool bad_header_value(std::string_view v) {
  for (unsigned char c : v)
    if ((c < 0x20 && c != 0x09) || c == 0x7f) return true;
  return false;
}

// A DNS name as a TLS server name: letters, digits, '-', '_' and dots between non-empty labels.
bool plausible_dns_name(std::string_view h) {
  if (h.empty() || h.size() > 253) return false;
  // Counts the characters since the last dot; the 64th in a row is refused, as DNS labels hold at
  // most 63.
  std::size_t label = 0;
  for (std::size_t i = 0; i < h.size(); ++i) {
    char c = h[i];
    if (c == '.') {
      if (label == 0 && i + 1 != h.size()) return false;
      label = 0;
      continue;
    }
    bool okc = std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_';
    if (!okc || ++label > 63) return false;
  }
  return true;
}

// Holds either an error text or the addresses found; connect() looks at the error first.
struct Resolved {
  std::vector<tcp::endpoint> endpoints;
  std::string error;
};

// Blocks its thread for as long as the lookup takes, so connect() hands it to run_blocking and not
// to the network executor.
Resolved resolve_blocking(const std::string& host, std::uint16_t port) {
  Resolved r;
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo would list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res);
  if (rc != 0) {
    r.error = ::gai_strerror(rc);
    return r;
  }
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET || a->ai_family == AF_INET6) {
      tcp::endpoint ep;
      // The address already contains the port, because it was passed to getaddrinfo as the
      // service. An endpoint has room for either family, and resize() then sets the length that
      // matches the one copied.
      std::memcpy(ep.data(), a->ai_addr, a->ai_addrlen);
      ep.resize(a->ai_addrlen);
      r.endpoints.push_back(ep);
    }
  }
  ::freeaddrinfo(res);
  return r;
}

// The upgrade on an open (and, for wss, TLS-wrapped) stream.
template <class Sock>
varo::awaitable<ServiceResult> upgrade(std::shared_ptr<Sock> sock, const signal::Url& url,
                                       const std::optional<std::string>& authorization) {
  // Checked before anything is written, so a bad value never reaches the request.
  if (authorization && bad_header_value(*authorization)) co_return ServiceError::unreachable("bad authorization");
  std::optional<std::string> auth = authorization;
  // Beast keeps the decorator in the stream and calls it on the request it has built, so the
  // authorization is captured by value.
  sock->ws.set_option(websocket::stream_base::decorator([auth](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    if (auth) req.set(http::field::authorization, *auth);
  }));
  // The Host header takes the bracketed form and only a port written in the URL, giving
  // "[::1]:8080" for an IPv6 address with a port and the bare name for a default port.
  std::string host = url.host();
  if (auto p = url.port()) host += ":" + std::to_string(*p);
  std::string target = url.target();
  // A request line needs a path, so an address without one asks for "/".
  if (target.empty()) target = "/";
  auto [ec] = co_await sock->ws.async_handshake(host, target, net::as_tuple(net::use_awaitable));
  const HeadSeen& seen = sock->ws.next_layer().seen();
  // Looked at before ec, because after a refusal ec says only that the upgrade failed, while the
  // recorded head has the status and the service's code. An answer of 101 that still fails the
  // handshake is reported by the next line.
  if (seen.done && seen.status != 0 && seen.status != 101)
    co_return ServiceError::refused(seen.status, signal::refusal_code(seen.body));
  if (ec) co_return ServiceError::unreachable(ec.message());
  // Started only once the upgrade is done, because the handshake reads from the same stream. It
  // runs on the socket's strand, like the writes.
  sock->reader = varo::spawn(varo::Executor(sock->strand), Sock::read_loop(sock));
  co_return ServiceSocket(std::static_pointer_cast<ServiceSocket::Impl>(sock));
}

}  // namespace

ServiceSocket::ServiceSocket() = default;
ServiceSocket::ServiceSocket(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Drops the connection without a close frame; await send_close() first where the service should
// get one.
ServiceSocket::~ServiceSocket() { close(); }
ServiceSocket::ServiceSocket(ServiceSocket&&) noexcept = default;
// The socket held so far is closed before the new one is taken over. The self check keeps a
// self-assignment from closing the socket it should keep.
ServiceSocket& ServiceSocket::operator=(ServiceSocket&& o) noexcept {
  if (this != &o) {
    close();
    impl_ = std::move(o.impl_);
  }
  return *this;
}

// Can be called repeatedly: impl_ is moved out first, so a second call returns at once and later
// sends fail with a message. The work is posted to the strand, where shut() must run, and the
// captured pointer keeps the socket alive until then.
void ServiceSocket::close() {
  if (!impl_) return;
  auto impl = std::move(impl_);
  // The TCP connection goes first, so the cancelled reader has nothing left to write on.
  net::post(impl->strand, [impl] {
    impl->shut();
    impl->reader.abort();
  });
}

varo::awaitable<varo::Status> ServiceSocket::send_text(std::string text) {
  if (!impl_) co_return varo::fail("the service socket is closed");
  auto ec = co_await impl_->write(true, std::move(text));
  if (ec) co_return varo::fail(ec.message());
  co_return varo::ok();
}

varo::awaitable<varo::Status> ServiceSocket::send_binary(std::vector<std::uint8_t> bytes) {
  if (!impl_) co_return varo::fail("the service socket is closed");
  auto ec = co_await impl_->write(false, std::string(bytes.begin(), bytes.end()));
  if (ec) co_return varo::fail(ec.message());
  co_return varo::ok();
}

// Leaves impl_ in place, so the connection stays until close() or the destructor ends it.
varo::awaitable<varo::Status> ServiceSocket::send_close() {
  if (!impl_) co_return varo::fail("the service socket is closed");
  auto ec = co_await impl_->close_frame();
  if (ec) co_return varo::fail(ec.message());
  co_return varo::ok();
}

// A closed socket and an inbox that is closed and drained both give a default frame, so calls
// after the end return at once instead of waiting.
varo::awaitable<ServiceFrame> ServiceSocket::next_frame() {
  if (!impl_) co_return ServiceFrame{};
  auto f = co_await impl_->inbox.receive();
  co_return f ? std::move(*f) : ServiceFrame{};
}

// No value means nothing has arrived yet; a default frame means the socket has ended. The queue is
// tried before is_closed(), so frames that came before the end are still delivered.
std::optional<ServiceFrame> ServiceSocket::try_next_frame() {
  if (!impl_) return ServiceFrame{};
  if (auto f = impl_->inbox.try_receive()) return f;
  if (impl_->inbox.is_closed()) return ServiceFrame{};
  return std::nullopt;
}

namespace signal {

// Works through lookup, TCP, TLS and upgrade in order, and each failure returns at once with a
// text naming the step or the place. It sets no time limit of its own; connect_timeout() adds one.
varo::awaitable<ServiceResult> connect(Url url, std::optional<std::string> authorization) {
  // 1-2: where to.
  std::string host = url.host_name();
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  if (host.empty()) co_return ServiceError::unreachable("no host");
  std::string scheme = url.scheme();
  std::uint16_t port = url.effective_port();
  if (port == 0) co_return ServiceError::unreachable("no port");
  std::string where = url.place();

  // 3: the addresses, in the order the resolver gives them.
  boost::system::error_code ec;
  // Used as a test: if the host parses as an IP address, the lookup is skipped, and the
  // certificate is later checked against the address instead of a name.
  net::ip::address literal = net::ip::make_address(host, ec);
  bool is_literal = !ec;
  std::vector<tcp::endpoint> endpoints;
  if (is_literal) {
    endpoints.emplace_back(literal, port);
  } else {
    // Named, not a temporary inside the co_await: GCC 12 mishandles non-trivial temporaries there.
    auto name = std::make_shared<const std::string>(host);
    auto lookup = [name, port] { return resolve_blocking(*name, port); };
    Resolved r = co_await varo::run_blocking(std::move(lookup));
    if (!r.error.empty()) co_return ServiceError::unreachable(where + ": " + r.error);
    if (r.endpoints.empty()) co_return ServiceError::unreachable(where + ": could not resolve to any address");
    endpoints = std::move(r.endpoints);
  }

  auto ex = co_await net::this_coro::executor;
  Strand strand = net::make_strand(ex);
  // Any scheme other than wss takes the plain branch, so the URL has to be a WebSocket address, as
  // room_url() and wake_url() build it.
  bool tls = scheme == "wss";
  std::shared_ptr<PlainSocket> plain;
  std::shared_ptr<TlsSocket> secure;
  std::shared_ptr<net::ssl::context> ctx;
  if (tls) {
    // The TLS stream made from the context holds its own reference to the OpenSSL settings, so ctx
    // may go when this function returns.
    ctx = tls_connector();
    secure = std::make_shared<TlsSocket>(strand, strand, *ctx);
  } else {
    plain = std::make_shared<PlainSocket>(strand, strand);
  }
  // The TCP socket under either kind of stream, so that one connect loop serves both.
  tcp::socket& raw = tls ? beast::get_lowest_layer(secure->ws).socket() : beast::get_lowest_layer(plain->ws).socket();

  boost::system::error_code last;
  bool connected = false;
  for (const auto& ep : endpoints) {
    // A failed attempt leaves the socket open for that address's family. Closing it lets
    // async_connect open it anew, for example as IPv4 after an IPv6 address failed.
    raw.close(ec);
    auto [cec] = co_await raw.async_connect(ep, net::as_tuple(net::use_awaitable));
    if (!cec) {
      connected = true;
      break;
    }
    // When no address answers, only the error of the last one tried is reported.
    last = cec;
  }
  if (!connected) co_return ServiceError::unreachable(where + ": " + last.message());

  // 4: small frames leave at once; a failure here costs only latency.
  raw.set_option(tcp::no_delay(true), ec);

  if (!tls) co_return co_await upgrade(plain, url, authorization);

  // 5: TLS 1.3 with the service's name checked against the built-in roots.
  SSL* ssl = secure->ws.next_layer().next_layer().native_handle();
  if (is_literal) {
    // A literal address is matched against the IP addresses in the certificate. No server name is
    // sent, since that TLS extension carries DNS names only.
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host.c_str());
  } else {
    if (!plausible_dns_name(host)) co_return ServiceError::unreachable("bad host name " + varo::shown(host));
    // Two separate settings: this one tells the server which certificate to present, the next
    // makes OpenSSL check that the certificate matches the name. Without the second, a valid
    // certificate for any other name would be accepted.
    SSL_set_tlsext_host_name(ssl, host.c_str());
    SSL_set1_host(ssl, host.c_str());
  }
  auto [tec] = co_await secure->ws.next_layer().next_layer().async_handshake(net::ssl::stream_base::client,
                                                                             net::as_tuple(net::use_awaitable));
  // Returning here keeps the authorization header from being sent before the service's certificate
  // has been verified.
  if (tec) co_return ServiceError::unreachable("TLS with " + varo::shown(host) + ": " + tec.message());
  co_return co_await upgrade(secure, url, authorization);
}

varo::awaitable<ServiceResult> connect_timeout(Url url, std::optional<std::string> authorization,
                                               varo::Clock& clock) {
  // The limit covers the whole of connect(), from the name lookup to the upgrade answer. Index 1
  // means the sleep finished first; otherwise slot 0 holds connect()'s own result, be it a socket
  // or an error.
  auto r = co_await varo::race(connect(std::move(url), std::move(authorization)), clock.sleep_for(kConnectLimit));
  if (r.index() == 1) co_return ServiceError::timed_out();
  co_return std::move(std::get<0>(r));
}

}  // namespace signal

}  // namespace varolink
