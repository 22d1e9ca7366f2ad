// Who a request to the service may be, decided from its target and Authorization header
// alone. This is the service's security boundary, kept free of sockets and room state so that
// every case can be tested as a table; the room's own checks (is there a host, is it full, does
// a wake key listen) follow it in the server.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace varosignal {

enum class Role { Host, Member, WakeListener, WakeAsker };

// "host", "member", "wake listener", "wake request": as the log names a connection.
const char* role_name(Role r);

struct Admission {
  Role role;
  std::string id;          // the room id or wake id: 32 lower-case hex digits
  std::string listen_key;  // for the wake roles: the key of the channel, in lower case
};

struct Refusal {
  unsigned status;   // the HTTP status of the answer
  std::string code;  // the answer's "error" text
  // For the log, both empty when the refusal is not worth a line: what was refused ("a host
  // of room=...") and why.
  std::string what;
  std::string why;
};

struct Request {
  std::string_view target;         // the HTTP request target, e.g. "/v1/rooms/<id>/host"
  std::string_view authorization;  // the Authorization header, empty when absent
  bool upgrade = false;            // whether it asks for a WebSocket upgrade
};

// The role a request asks for, when its path is one of the service's and its authorization
// holds: "/…/v1/rooms/<room id>/host" with a fresh host authorization for that room,
// "/…/v1/rooms/<room id>/join", "/…/v1/wake/<wake id>/listen" with "VaroWake <listen key>",
// "/…/v1/wake/<wake id>/ask" with "VaroWake <wake token>". Only the last four segments count,
// so the service may sit under a prefix. `now` is the Unix time the host's signed time must be
// within `skew` of.
[[nodiscard]] std::variant<Admission, Refusal> authorize(const Request& request, std::int64_t now,
                                                         std::chrono::seconds skew);

}  // namespace varosignal
