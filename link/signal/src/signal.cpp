// Service URL checks and the room and wake addresses, over Boost.URL with the few steps of
// browser-style URL parsing the checks rely on (lower-case scheme and host names, no default
// port, "/" as the path of a bare host, dot segments resolved).
#include "link/signal/signal.h"

#include "base/text.h"

#include <boost/url.hpp>

#include <cctype>

namespace varolink::signal {

namespace urls = boost::urls;

// Turns text into a checked service URL and derives the WebSocket addresses for rooms and wakes
// from it. check_service_url parses, normalises and applies the scheme and host rules before it
// wraps the result in a Url. room_url and wake_url then take such a base, switch it to ws or wss
// and add encoded segments after its path. The accessors read the one parsed URL held here, so
// they report the normalised form and not the text that was typed.
struct Url::Impl {
  urls::url u;
};

Url::Url(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Copies are deep and dereference the source, so the source must not have been moved from: its
// pointer is null then.
Url::Url(const Url& o) : impl_(std::make_unique<Impl>(*o.impl_)) {}
Url& Url::operator=(const Url& o) {
  if (this != &o) impl_ = std::make_unique<Impl>(*o.impl_);
  return *this;
}
// The moves and the destructor are defaulted here because unique_ptr can delete an Impl only where
// the type is complete.
Url::Url(Url&&) noexcept = default;
Url& Url::operator=(Url&&) noexcept = default;
Url::~Url() = default;

namespace {

// Compares exactly, so the scheme must be in lower case already.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

std::string lower(std::string s) {
  // Without the cast to unsigned char, a negative char would be undefined behaviour in tolower.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Drops the port when it equals the scheme's default, as browsers do.
void drop_default_port(urls::url& u) {
  if (!u.has_port()) return;
  auto d = default_port(u.scheme());
  if (d && u.port_number() == *d) u.remove_port();
}

// The browser-style steps on top of the RFC 3986 parse; false when the result is no URL.
bool normalise(urls::url& u) {
  u.normalize_scheme();
  // A copy, because the edits below can rewrite the buffer that a view of the scheme points into.
  const std::string scheme = std::string(u.scheme());
  if (u.has_authority()) {
    if (u.has_port()) {
      std::string_view digits = u.port();
      if (digits.empty()) {
        u.remove_port();
      } else {
        std::uint32_t n = 0;
        for (char c : digits) {
          n = n * 10 + static_cast<std::uint32_t>(c - '0');
          // Checked after each digit, so n cannot overflow however long the port is: 65536 goes
          // from 6553 to 65536 and fails here.
          if (n > 65535) return false;
        }
        // Writes the number back without leading zeros, so "00443" becomes 443 and is then dropped
        // for https.
        u.set_port_number(static_cast<std::uint16_t>(n));
        drop_default_port(u);
      }
    }
    switch (u.host_type()) {
      case urls::host_type::name: {
        std::string host = lower(u.host());
        if (host.empty() && is_special(scheme)) return false;
        u.set_host(host);
        break;
      }
      case urls::host_type::ipv6:
        u.set_host_ipv6(u.host_ipv6_address());  // the canonical text of the address
        break;
      case urls::host_type::none:
        if (is_special(scheme)) return false;
        break;
      default:
        break;
    }
    if (is_special(scheme) && u.encoded_path().empty()) u.set_encoded_path("/");
  }
  u.normalize_path();
  return true;
}

bool is_this_computer(const urls::url& u) {
  switch (u.host_type()) {
    case urls::host_type::name: {
      std::string host = u.host();
      return host.size() == 9 && lower(host) == "localhost";
    }
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_bytes()[0] == 127;
    case urls::host_type::ipv6:
      return u.host_ipv6_address() == urls::ipv6_address::loopback();
    default:
      return false;
  }
}

// The base's path without the slashes at its end.
std::string path_prefix(const urls::url& u) {
  // "/api/" gives "/api" and "/" gives an empty string, so set_path can start each segment with a
  // slash without doubling it.
  std::string p = std::string(u.encoded_path());
  while (!p.empty() && p.back() == '/') p.pop_back();
  return p;
}

urls::url websocket_base(const urls::url& base) {
  urls::url u = base;
  // Anything but https becomes ws, which relies on check_service_url letting through only http and
  // https.
  u.set_scheme(base.scheme() == "https" ? "wss" : "ws");
  drop_default_port(u);
  u.remove_query();
  u.remove_fragment();
  return u;
}

void set_path(urls::url& u, const std::string& prefix, std::initializer_list<std::string_view> segments) {
  std::string path = prefix;
  for (std::string_view s : segments) {
    path += '/';
    // Escapes a slash inside a segment, so "a/b" stays one segment as "a%2Fb". The prefix is
    // encoded already and is not encoded again.
    path += urls::encode(s, urls::pchars);
  }
  u.set_encoded_path(path);
}

}  // namespace

std::string Url::text() const { return std::string(impl_->u.buffer()); }
std::string Url::scheme() const { return std::string(impl_->u.scheme()); }
std::string Url::host() const { return std::string(impl_->u.encoded_host()); }
// Unlike host(), this gives an IPv6 address without brackets and a name with its percent escapes
// decoded.
std::string Url::host_name() const {
  if (impl_->u.host_type() == urls::host_type::ipv6) return impl_->u.host_ipv6_address().to_string();
  return impl_->u.host();
}
// Empty also when the text named the scheme's default port, since normalise removed it;
// effective_port fills that in.
std::optional<std::uint16_t> Url::port() const {
  if (!impl_->u.has_port()) return std::nullopt;
  return impl_->u.port_number();
}
std::uint16_t Url::effective_port() const {
  if (auto p = port()) return *p;
  return default_port(impl_->u.scheme()).value_or(0);
}
std::string Url::path() const { return std::string(impl_->u.encoded_path()); }
std::string Url::place() const {
  std::string host = host_name();
  while (!host.empty() && host.front() == '[') host.erase(host.begin());
  while (!host.empty() && host.back() == ']') host.pop_back();
  return varo::shown(host) + ":" + std::to_string(effective_port());
}
// Path and query as an HTTP request line carries them; the fragment is left out.
std::string Url::target() const {
  std::string t = path();
  if (t.empty()) t = "/";
  if (impl_->u.has_query()) t += "?" + std::string(impl_->u.encoded_query());
  return t;
}

LinkResult<Url> check_service_url(std::string_view text) {
  std::string_view trimmed = varo::trim_white_space(text);
  auto parsed = urls::parse_absolute_uri(trimmed);
  // The absolute form allows no fragment, so text with one gets a second try. Both need a scheme.
  if (!parsed) parsed = urls::parse_uri(trimmed);
  // The text came from a link, a file or the command line: the errors show it cut and escaped.
  if (!parsed) return LinkError::invalid("the service URL is not a URL: " + varo::shown(text));
  auto impl = std::make_unique<Url::Impl>();
  impl->u = *parsed;
  if (!normalise(impl->u)) return LinkError::invalid("the service URL is not a URL: " + varo::shown(text));
  const urls::url& u = impl->u;
  if (u.scheme() == "http") {
    if (!u.has_authority() || !is_this_computer(u))
      return LinkError::invalid("the service URL must be https:// (http:// only to this computer): " +
                                varo::shown(text));
  } else if (u.scheme() != "https" || !u.has_authority() || u.host_type() == urls::host_type::none) {
    return LinkError::invalid("the service URL must be https://host: " + varo::shown(text));
  }
  return Url(std::move(impl));
}

Url room_url(const Url& base, std::string_view room, bool join) {
  auto impl = std::make_unique<Url::Impl>();
  impl->u = websocket_base(base.impl_->u);
  set_path(impl->u, path_prefix(base.impl_->u), {"v1", "rooms", room, join ? "join" : "host"});
  return Url(std::move(impl));
}

Url wake_url(const Url& base, std::string_view wake_id) {
  auto impl = std::make_unique<Url::Impl>();
  impl->u = websocket_base(base.impl_->u);
  set_path(impl->u, path_prefix(base.impl_->u), {"v1", "wake", wake_id, "ask"});
  return Url(std::move(impl));
}

}  // namespace varolink::signal
