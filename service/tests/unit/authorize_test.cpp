// The admission rule on its own: which target and Authorization give which role, and what
// every other request is answered.
#include "service/authorize.h"

#include "link/identity/derived_ids.h"
#include "link/identity/identity.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace varosignal {
namespace {

using namespace std::chrono_literals;

// A fixed clock, handed to authorize() as its current time, so the edges of the time window are
// tested to the second whatever the real time is.
constexpr std::int64_t kNow = 1765000000;
// The window includes its old edge: an authorization made at kNow - 300 is admitted, while kNow -
// 301 and kNow + 301 are both refused with 403.
constexpr std::chrono::seconds kSkew = 300s;

// The table fills this by position, so the order of the fields matters. A case that expects a role
// leaves status at 0, which is then not read; a refusal must give std::nullopt and its status.
struct Case {
  std::string what;
  std::string target;
  std::string authorization;
  bool upgrade = true;
  std::optional<Role> role;  // none: refused
  unsigned status = 0;       // the refusal's status
};

TEST(Authorize, EachPathAndAuthorizationGivesItsRoleOrItsRefusal) {
  const varolink::Identity host = varolink::Identity::generate();
  const varolink::Identity other = varolink::Identity::generate();
  const std::string room = varolink::derived::room_id(host.device_id().bytes());
  // Always made with `host`'s identity. The case for another host's room therefore carries a
  // genuine, fresh authorization, and is refused only because it doesn't belong to that room.
  const auto auth_at = [&](std::int64_t t) {
    return varolink::identity::host_authorization(host, static_cast<std::uint64_t>(t));
  };
  // The wake values form a chain: the secret gives the token, and the token gives both the wake id
  // in the path and the listen key. An asker shows the token, a listener only the key derived from
  // it.
  const std::string token = varolink::derived::wake_token(host.secret().bytes());
  const std::string wake = *varolink::derived::wake_id(token);
  const std::string listen = *varolink::wake_listen_key(token);
  const std::string other_token = varolink::derived::wake_token(other.secret().bytes());
  // Upper case is accepted in the listen key but not in a room id. The listener case sends this
  // form and still expects the lower-case `listen` back in the Admission.
  std::string upper_listen = listen;
  // Without the cast to unsigned char, std::toupper would be undefined for a negative char.
  for (char& c : upper_listen) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  std::string upper_room = room;
  for (char& c : upper_room) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

  // A target of the wrong shape gets 404 even with a good authorization, as the host on the wake
  // path shows; 403 is for a well-formed target whose authorization doesn't fit.
  const std::vector<Case> cases = {
      {"host, fresh", "/v1/rooms/" + room + "/host", auth_at(kNow), true, Role::Host},
      {"host, at the edge of the skew", "/v1/rooms/" + room + "/host", auth_at(kNow - 300), true, Role::Host},
      {"host, too old", "/v1/rooms/" + room + "/host", auth_at(kNow - 301), true, std::nullopt, 403},
      {"host, too far ahead", "/v1/rooms/" + room + "/host", auth_at(kNow + 301), true, std::nullopt, 403},
      {"host, another host's room", "/v1/rooms/" + varolink::derived::room_id(other.device_id().bytes()) + "/host",
       auth_at(kNow), true, std::nullopt, 403},
      {"host, no authorization", "/v1/rooms/" + room + "/host", "", true, std::nullopt, 403},
      {"join", "/v1/rooms/" + room + "/join", "", true, Role::Member},
      {"join under a prefix, with a query", "/signal/v1/rooms/" + room + "/join?x=1", "", true, Role::Member},
      {"join with empty segments", "//v1//rooms/" + room + "/join", "", true, Role::Member},
      {"join without an upgrade", "/v1/rooms/" + room + "/join", "", false, std::nullopt, 404},
      {"an upper-case room id", "/v1/rooms/" + upper_room + "/join", "", true, std::nullopt, 404},
      {"another version", "/v2/rooms/" + room + "/join", "", true, std::nullopt, 404},
      {"a version spelt in percent escapes", "/v%31/rooms/" + room + "/join", "", true, std::nullopt, 404},
      {"a broken percent escape", "/%zz/v1/rooms/" + room + "/join", "", true, std::nullopt, 404},
      {"an unknown action", "/v1/rooms/" + room + "/watch", "", true, std::nullopt, 404},
      {"a host on the wake path", "/v1/wake/" + wake + "/host", auth_at(kNow), true, std::nullopt, 404},
      {"too few segments", "/rooms/" + room + "/join", "", true, std::nullopt, 404},
      {"wake listener", "/v1/wake/" + wake + "/listen", "VaroWake " + upper_listen, true, Role::WakeListener},
      {"wake listener, short key", "/v1/wake/" + wake + "/listen", "VaroWake " + listen.substr(1), true,
       std::nullopt, 403},
      {"wake listener, no scheme", "/v1/wake/" + wake + "/listen", listen, true, std::nullopt, 403},
      {"wake request", "/v1/wake/" + wake + "/ask", "VaroWake " + token, true, Role::WakeAsker},
      {"wake request, another host's token", "/v1/wake/" + wake + "/ask", "VaroWake " + other_token, true,
       std::nullopt, 403},
      {"wake request, the listen key instead", "/v1/wake/" + wake + "/ask", "VaroWake " + listen, true,
       std::nullopt, 403},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = authorize(Request{c.target, c.authorization, c.upgrade}, kNow, kSkew);
    if (c.role) {
      // The message is evaluated only when the assertion fails, so std::get<Refusal> doesn't throw
      // on an admitted case. A failed ASSERT also ends the whole test, leaving later cases unrun,
      // whereas a failed EXPECT carries on.
      ASSERT_TRUE(std::holds_alternative<Admission>(got)) << std::get<Refusal>(got).code;
      const auto& a = std::get<Admission>(got);
      EXPECT_EQ(a.role, *c.role);
      // Every admitted room case uses `room`, so the id must come out the same through a prefix, a
      // query or empty segments.
      EXPECT_EQ(a.id, c.target.find("/wake/") != std::string::npos ? wake : room);
      // Both wake roles end on the same channel key, whichever secret they showed.
      EXPECT_EQ(a.listen_key, a.role == Role::WakeListener || a.role == Role::WakeAsker ? listen : "");
    } else {
      ASSERT_TRUE(std::holds_alternative<Refusal>(got)) << role_name(std::get<Admission>(got).role);
      const auto& r = std::get<Refusal>(got);
      EXPECT_EQ(r.status, c.status);
      EXPECT_EQ(r.code, c.status == 403 ? "forbidden" : "not_found");
      // Only the refusals of a bad authorization are worth a log line.
      EXPECT_EQ(r.what.empty(), c.status == 404);
    }
  }
}

}  // namespace
}  // namespace varosignal
