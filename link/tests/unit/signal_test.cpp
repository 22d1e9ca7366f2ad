// The service URL gate and the room and wake addresses built from an accepted URL.
#include "link/signal/signal.h"

#include <gtest/gtest.h>

using namespace varolink;

namespace {

// Three refusals: text that does not parse, http to a host that is not loopback, and a scheme
// other than http or https. The refused text is appended to the prefix, so the tests build the
// full message from both.
const std::string kNotUrl = "the service URL is not a URL: ";
const std::string kHttp = "the service URL must be https:// (http:// only to this computer): ";
const std::string kHttps = "the service URL must be https://host: ";

}  // namespace

TEST(ServiceUrl, AcceptsHttpsAndHttpOnlyToThisComputer) {
  struct Case {
    std::string text;
    std::string error;  // empty: accepted
    std::string normalised = "";
  };
  // Accepted rows show the normal form: outer white space trimmed, scheme and host in lower case,
  // dot segments resolved, and a port dropped only when it is the scheme's own, so https keeps
  // :80. Plain http passes for localhost, 127.x.x.x and ::1, but not for "localhost." or an
  // IPv4-mapped loopback address. "localhost:8080" fails on its scheme, since the part before the
  // colon is read as one.
  const Case cases[] = {
      {"https://signal.example.com", "", "https://signal.example.com/"},
      {"  https://signal.example.com/svc \n", "", "https://signal.example.com/svc"},
      {"HTTP://LocalHost:8080", "", "http://localhost:8080/"},
      {"http://127.8.9.10", "", "http://127.8.9.10/"},
      {"http://[::1]:9000", "", "http://[::1]:9000/"},
      {"http://[0:0::1]", "", "http://[::1]/"},
      {"http://localhost:80", "", "http://localhost/"},
      {"https://example.com:443/a/./b/../c", "", "https://example.com/a/c"},
      {"https://example.com:80", "", "https://example.com:80/"},
      {"https://[2001:db8::1]:8443", "", "https://[2001:db8::1]:8443/"},
      {"https://93.184.216.34", "", "https://93.184.216.34/"},
      {"http://localhost.", kHttp},
      {"http://[::ffff:127.0.0.1]", kHttp},
      {"http://192.168.1.20:8080", kHttp},
      {"http://10.0.0.1", kHttp},
      {"http://128.0.0.1", kHttp},
      {"http://localhostx", kHttp},
      {"wss://signal.example.com", kHttps},
      {"ftp://signal.example.com", kHttps},
      {"localhost:8080", kHttps},
      {"https:signal.example.com", kHttps},
      {"not a url", kNotUrl},
      {"", kNotUrl},
      {"https://", kNotUrl},
      {"https://example.com:70000", kNotUrl},
      {"https://exa mple.com", kNotUrl},
      {"//example.com", kNotUrl},
  };
  for (const auto& c : cases) {
    auto r = signal::check_service_url(c.text);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << c.text << ": " << r.error().text();
      EXPECT_EQ(r->text(), c.normalised) << c.text;
    } else {
      ASSERT_FALSE(r) << c.text << " -> " << r->text();
      // The whole error is compared, with the input as it was given, so a row that is refused for
      // the wrong reason fails too.
      EXPECT_EQ(r.error(), LinkError::invalid(c.error + c.text)) << c.text;
    }
  }
  // A refused address is quoted with its white space.
  auto spaced = signal::check_service_url("  http://10.0.0.1 ");
  ASSERT_FALSE(spaced);
  EXPECT_EQ(spaced.error().text(), "invalid: " + kHttp + "  http://10.0.0.1 ");
  // A refused address from a link or a file is shown cut and escaped, never whole.
  const std::string long_host = "http://" + std::string(20000, 'h') + ":42493";
  EXPECT_EQ(signal::check_service_url(long_host).error(),
            LinkError::invalid(kHttp + "http://" + std::string(53, 'h') + "\u2026"));
  // The escape byte comes out as four printable characters, so the message cannot send a control
  // sequence to a terminal.
  EXPECT_EQ(signal::check_service_url("x\x1b[2J").error(), LinkError::invalid(kNotUrl + "x\\x1B[2J"));
}

TEST(ServiceUrl, ExposesThePartsAConnectionNeeds) {
  auto u = signal::check_service_url("http://[::1]:9000/svc?x=1");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme(), "http");
  // An IPv6 host keeps its brackets in host(), as a URL needs them, while host_name() gives the
  // bare address.
  EXPECT_EQ(u->host(), "[::1]");
  EXPECT_EQ(u->host_name(), "::1");
  EXPECT_EQ(u->port(), 9000);
  EXPECT_EQ(u->target(), "/svc?x=1");
  auto d = signal::check_service_url("https://Example.COM");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host_name(), "example.com");
  // port() is empty when the URL names none; effective_port() then falls back to the scheme's
  // default.
  EXPECT_FALSE(d->port());
  EXPECT_EQ(d->effective_port(), 443);
  // Where a connection went, as its errors say it: the host cut, whatever its length.
  EXPECT_EQ(u->place(), "::1:9000");
  EXPECT_EQ(d->place(), "example.com:443");
  // The 60-character cut applies to the host alone, so the port stays readable after the ellipsis.
  EXPECT_EQ(signal::check_service_url("https://" + std::string(20000, 'h'))->place(), std::string(60, 'h') + "\u2026:443");
}

TEST(ServiceUrl, RoomAndWakeAddresses) {
  const std::string room = "00112233445566778899aabbccddeeff";
  const std::string wake = "ffeeddccbbaa99887766554433221100";
  struct Case {
    std::string base;
    int builder;  // 0 room join, 1 room host, 2 wake
    std::string want;
  };
  // The scheme turns from http to ws and from https to wss. The base path is kept without its
  // trailing slashes, the query and fragment are dropped, and user info stays. Port 443 on a ws
  // address is not the default and must remain, just as port 80 must on wss.
  const Case cases[] = {
      {"http://localhost:8080", 0, "ws://localhost:8080/v1/rooms/" + room + "/join"},
      {"http://localhost:8080/svc/?x=1#y", 1, "ws://localhost:8080/svc/v1/rooms/" + room + "/host"},
      {"http://localhost:443", 0, "ws://localhost:443/v1/rooms/" + room + "/join"},
      {"http://localhost/svc", 2, "ws://localhost/svc/v1/wake/" + wake + "/ask"},
      {"http://localhost:80", 0, "ws://localhost/v1/rooms/" + room + "/join"},
      {"https://signal.example.com", 0, "wss://signal.example.com/v1/rooms/" + room + "/join"},
      {"https://signal.example.com:80/", 1, "wss://signal.example.com:80/v1/rooms/" + room + "/host"},
      {"https://signal.example.com/svc///", 1, "wss://signal.example.com/svc/v1/rooms/" + room + "/host"},
      {"https://u:p@signal.example.com:8443/a?q#f", 2, "wss://u:p@signal.example.com:8443/a/v1/wake/" + wake + "/ask"},
  };
  for (const auto& c : cases) {
    auto base = signal::check_service_url(c.base);
    ASSERT_TRUE(base) << c.base;
    // The last argument of room_url picks the end of the path: true gives /join, false gives
    // /host.
    signal::Url got = c.builder == 2 ? signal::wake_url(*base, wake) : signal::room_url(*base, room, c.builder == 0);
    EXPECT_EQ(got.text(), c.want) << c.base;
  }
  // A base with or without the final slash must lead to the same room, or two sides configured
  // differently would not meet.
  auto slash = signal::check_service_url("https://e.example/");
  auto bare = signal::check_service_url("https://e.example");
  EXPECT_EQ(signal::room_url(*slash, room, true).text(), signal::room_url(*bare, room, true).text());
  EXPECT_EQ(signal::room_url(*bare, room, true).target(), "/v1/rooms/" + room + "/join");
  // The built address has the wss scheme, so this also checks that its default port is known to be
  // 443.
  EXPECT_EQ(signal::room_url(*bare, room, true).effective_port(), 443);
}
