// The pairing-link reader and writer. Every copy of the link text and of the decoded secret
// made here is wiped before it is released.
#include "link/roles/pairing.h"

#include "link/signal/signal.h"
#include "link/identity/wire.h"
#include "link/identity/hex.h"
#include "link/identity/secret.h"
#include "base/text.h"

#include <boost/url.hpp>

#include <array>
#include <optional>

namespace varolink::pairing {
namespace {

namespace urls = boost::urls;

// A string whose bytes are overwritten when it goes out of scope.
struct WipedString {
  std::string s;
  WipedString() = default;
  WipedString(const WipedString&) = delete;
  WipedString& operator=(const WipedString&) = delete;
  ~WipedString() { crypto::wipe(s.data(), s.size()); }
};

LinkError not_a_link(std::string_view reason) {
  return LinkError::invalid("not a Varo Pane pairing link: " + std::string(reason));
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding: "+" is a space, %XX a byte. The bytes must be strict UTF-8 (no overlong forms,
// surrogates or values past U+10FFFF): false otherwise, and `out` is left empty.
bool form_decode(std::string_view in, std::string& out) {
  out.clear();
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '+') {
      out += ' ';
    } else if (in[i] == '%' && i + 2 < in.size() && hex_value(in[i + 1]) >= 0 && hex_value(in[i + 2]) >= 0) {
      out += static_cast<char>(hex_value(in[i + 1]) << 4 | hex_value(in[i + 2]));
      i += 2;
    } else {
      out += in[i];
    }
  }
  if (varo::valid_utf8(out)) return true;
  crypto::wipe(out.data(), out.size());
  out.clear();
  return false;
}

constexpr std::array<std::string_view, 5> kKeys = {"v", "host", "secret", "svc", "name"};

}  // namespace

std::string percent_encode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size() * 3);
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string link_text(const DeviceId& host, const crypto::Secret<16>& secret, std::string_view service_url,
                      std::string_view name) {
  return "varopane://pair?v=1&host=" + host.hex() + "&secret=" + hex::to_hex(secret.view()) +
         "&svc=" + percent_encode(service_url) + "&name=" + percent_encode(name);
}

LinkResult<PairLink> parse_link(std::string_view text) {
  WipedString work;
  // Strict URL syntax: a space, a byte outside ASCII or a "%" without two hex digits makes
  // the text unreadable. The host writes every such byte percent-encoded.
  work.s = std::string(varo::trim_white_space(text));
  auto parsed = urls::parse_uri(work.s);
  if (!parsed) return not_a_link("unreadable");
  urls::url_view u = *parsed;
  std::string scheme(u.scheme());
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "varopane" || !u.has_authority() || u.encoded_host() != "pair")
    return not_a_link("expected varopane://pair");

  // One slot per known key; the values are wiped when this function returns.
  std::array<std::optional<WipedString>, kKeys.size()> values;
  std::string_view query = u.has_query() ? std::string_view(u.encoded_query()) : std::string_view();
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (piece.empty()) continue;
    std::size_t eq = piece.find('=');
    std::string key;
    if (!form_decode(piece.substr(0, eq), key)) continue;  // no key of ours
    std::size_t slot = 0;
    while (slot < kKeys.size() && kKeys[slot] != key) ++slot;
    if (slot == kKeys.size()) continue;
    if (values[slot]) return not_a_link("a repeated field");
    values[slot].emplace();
    if (!form_decode(eq == std::string_view::npos ? std::string_view() : piece.substr(eq + 1), values[slot]->s))
      return not_a_link("a field that is not UTF-8");
  }
  auto& v = values[0];
  auto& host = values[1];
  auto& secret = values[2];
  auto& svc = values[3];
  auto& name = values[4];

  if (!v || v->s != "1") return not_a_link("unsupported version");
  if (!host) return not_a_link("no host");
  auto host_id = DeviceId::parse(host->s);
  if (!host_id) return host_id.error();
  if (!secret) return not_a_link("no secret");
  auto secret_bytes = hex::hex16(secret->s);
  if (!secret_bytes) return not_a_link("the secret is 32 hex digits");
  PairLink link;
  link.secret = crypto::Secret<16>(*secret_bytes);
  crypto::wipe(secret_bytes->data(), secret_bytes->size());
  if (!svc) return not_a_link("no service URL");
  auto checked = signal::check_service_url(svc->s);
  if (!checked) return checked.error();
  link.host_id = *host_id;
  link.service_url = svc->s;
  link.name = name ? wire::clean_name(name->s) : std::string();
  return link;
}

}  // namespace varolink::pairing
