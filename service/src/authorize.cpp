// The service's admission rule: the request's path through Boost.URL, then the authorization
// each role must show.
#include "service/authorize.h"

#include "link/identity/derived_ids.h"
#include "link/identity/identity.h"

#include <boost/url/parse.hpp>

#include <algorithm>
#include <cctype>
#include <vector>

namespace varosignal {
namespace {

// Upper-case digits are refused, not folded, because the id is later compared as text with ids
// derived from keys.
bool is_id(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Either case passes here, so the caller has to fold the key before using it.
bool is_listen_key(std::string_view s) {
  return s.size() == 64 &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; });
}

std::string to_lower(std::string_view s) {
  std::string out(s);
  // The cast matters: a negative char passed to tolower is undefined behaviour.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The empty log texts keep such a refusal out of the log, since the caller writes a line only when
// there is something in them.
Refusal not_found() { return Refusal{404, "not_found", {}, {}}; }

bool fresh(std::uint64_t when, std::int64_t now, std::chrono::seconds skew) {
  // The claimed time is unsigned and may be huge. Capping it before the cast keeps it from turning
  // negative. Both ends of the window count: with now 1000 and skew 300, 700 and 1300 pass while
  // 699 and 1301 fail.
  auto t = static_cast<std::int64_t>(std::min<std::uint64_t>(when, INT64_MAX / 2));
  return t >= now - skew.count() && t <= now + skew.count();
}

std::variant<Admission, Refusal> admit_host(std::string id, std::string_view auth, std::int64_t now,
                                            std::chrono::seconds skew) {
  varolink::DeviceId key;
  std::uint64_t when = 0;
  // The order matters, as the key and time mean something only once verification has succeeded.
  // The key must also derive the room id in the path, so a valid signature by another room's host
  // does not open this one.
  bool good = varolink::identity::verify_host_authorization(auth, &key, &when) &&
              varolink::derived::room_id(key.bytes()) == id && fresh(when, now, skew);
  if (!good) return Refusal{403, "forbidden", "a host of room=" + id, "its authorization does not hold"};
  return Admission{Role::Host, std::move(id), {}};
}

std::variant<Admission, Refusal> admit_wake(Role role, std::string id, std::string_view auth) {
  constexpr std::string_view scheme = "VaroWake ";
  // The scheme must match exactly, case and single space included; anything else leaves an empty
  // value.
  std::string_view value = auth.starts_with(scheme) ? auth.substr(scheme.size()) : std::string_view();
  std::string listen_key;
  bool good = false;
  if (role == Role::WakeListener) {
    // A listener shows the listen key: the wake id names its channel but opens nothing.
    good = is_listen_key(value);
    // Folding lets the same key written in either case name one channel.
    if (good) listen_key = to_lower(value);
  } else {
    // The asker shows the token instead: its wake id must equal the one in the path, and the
    // listen key derived from it is handed on to find the channel's listeners.
    auto wid = varolink::derived::wake_id(value);
    auto key = varolink::wake_listen_key(value);
    good = wid && *wid == id && key;
    if (good) listen_key = *key;
  }
  if (!good)
    return Refusal{403, "forbidden", std::string("a ") + role_name(role) + " for wake=" + id,
                   role == Role::WakeListener ? "no wake listen key in its authorization"
                                              : "no wake token in its authorization"};
  return Admission{role, std::move(id), std::move(listen_key)};
}

}  // namespace

const char* role_name(Role r) {
  switch (r) {
    case Role::Host: return "host";
    case Role::Member: return "member";
    case Role::WakeListener: return "wake listener";
    case Role::WakeAsker: return "wake request";
  }
  return "?";
}

std::variant<Admission, Refusal> authorize(const Request& request, std::int64_t now, std::chrono::seconds skew) {
  // Segments are compared still percent-encoded, so "%68ost" does not count as "host".
  auto url = boost::urls::parse_origin_form(request.target);
  if (!url) return not_found();
  // Empty segments ("//") are skipped, as a prefix in front of the service may leave them.
  std::vector<std::string_view> parts;
  for (auto segment : url->encoded_segments())
    if (!segment.empty()) parts.emplace_back(segment.data(), segment.size());
  // The size test must come first, because the unsigned subtractions would wrap with fewer than
  // four parts. For "/p/v1/rooms/<id>/host" there are five parts, and "v1" is looked for at index
  // 1.
  if (parts.size() < 4 || parts[parts.size() - 4] != "v1" || !is_id(parts[parts.size() - 2]) || !request.upgrade)
    return not_found();
  std::string_view kind = parts[parts.size() - 3];
  std::string id(parts[parts.size() - 2]);
  std::string_view what = parts[parts.size() - 1];
  if (kind == "rooms" && what == "host") return admit_host(std::move(id), request.authorization, now, skew);
  // A join is admitted on the room id alone; the caller then checks for a host and a free place.
  if (kind == "rooms" && what == "join") return Admission{Role::Member, std::move(id), {}};
  if (kind == "wake" && what == "listen") return admit_wake(Role::WakeListener, std::move(id), request.authorization);
  if (kind == "wake" && what == "ask") return admit_wake(Role::WakeAsker, std::move(id), request.authorization);
  return not_found();
}

}  // namespace varosignal
