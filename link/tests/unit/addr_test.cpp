// Address rules of the link: usable candidates, path kinds, unmapping, text forms, the socket.
#include "link/net/addr.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace varolink {
namespace {

// A text that does not parse is reported as a test failure, but the caller still gets a default
// address, so the rest of a table keeps running.
SocketAddress sa(std::string_view text) {
  auto a = SocketAddress::parse(text);
  EXPECT_TRUE(a.has_value()) << text;
  return a.value_or(SocketAddress());
}

// Usability and path kind are checked apart: a candidate that may not be used still has a kind.
TEST(Addr, UsableAndPathKindTable) {
  struct Case {
    const char* text;
    bool usable;
    // Differs from usable in the three loopback rows and nowhere else, so the flag must let in
    // loopback and no other refused range.
    bool usable_with_loopback;
    PathKind kind;
  };
  const Case cases[] = {
      {"192.168.1.10:0", false, false, PathKind::DirectLocal},
      {"192.168.1.10:5000", true, true, PathKind::DirectLocal},
      {"100.64.1.1:5000", true, true, PathKind::DirectInternet},
      {"127.0.0.1:5000", false, true, PathKind::Loopback},
      {"[::ffff:127.0.0.1]:5000", false, true, PathKind::Loopback},
      {"[::1]:5000", false, true, PathKind::Loopback},
      {"[::ffff:192.0.2.7]:5000", false, false, PathKind::DirectInternet},
      {"[::ffff:10.1.2.3]:5000", true, true, PathKind::DirectLocal},
      {"[fe80::1]:5000", false, false, PathKind::DirectLocal},
      {"[fd00::1]:5000", true, true, PathKind::DirectLocal},
      {"[2001:db8::1]:5000", false, false, PathKind::DirectIpv6},
      {"[100::1]:5000", false, false, PathKind::DirectIpv6},
      {"[100:1::1]:5000", false, false, PathKind::DirectIpv6},
      {"[2a01::1]:5000", true, true, PathKind::DirectIpv6},
      {"[ff02::1]:5000", false, false, PathKind::DirectIpv6},
      {"[::]:5000", false, false, PathKind::DirectIpv6},
      {"224.0.0.1:1", false, false, PathKind::DirectInternet},
      {"239.255.255.250:1900", false, false, PathKind::DirectInternet},
      {"255.255.255.255:9", false, false, PathKind::DirectInternet},
      {"223.255.255.255:1", true, true, PathKind::DirectInternet},
      {"0.1.2.3:1", false, false, PathKind::DirectInternet},
      {"169.254.3.4:1", false, false, PathKind::DirectLocal},
      {"198.51.100.9:1", false, false, PathKind::DirectInternet},
      {"203.0.113.9:1", false, false, PathKind::DirectInternet},
      {"172.31.0.1:1", true, true, PathKind::DirectLocal},
      {"172.32.0.1:1", true, true, PathKind::DirectInternet},
  };
  for (const auto& c : cases) {
    SocketAddress a = sa(c.text);
    EXPECT_EQ(addr::is_usable(a, false), c.usable) << c.text;
    EXPECT_EQ(addr::is_usable(a, true), c.usable_with_loopback) << c.text;
    EXPECT_EQ(addr::path_kind(a), c.kind) << c.text;
  }
}

TEST(Addr, PathKindNamesAndOrder) {
  const std::pair<PathKind, const char*> names[] = {{PathKind::Relay, "relay"},
                                                    {PathKind::DirectLocal, "direct (LAN)"},
                                                    {PathKind::DirectIpv6, "direct (IPv6)"},
                                                    {PathKind::DirectInternet, "direct (internet)"},
                                                    {PathKind::Loopback, "loopback"}};
  for (size_t i = 0; i < std::size(names); ++i) {
    // Ties the numeric values to the order of this table, from Relay as 0 to Loopback as 4, so
    // reordering the enum fails here.
    EXPECT_EQ(static_cast<size_t>(names[i].first), i);
    EXPECT_EQ(label(names[i].first), names[i].second);
  }
  // to_string gives the enumerator's own name, unlike label, which gives the wording for people.
  EXPECT_EQ(to_string(PathKind::DirectLocal), "DirectLocal");
  EXPECT_EQ(to_string(PathKind::DirectInternet), "DirectInternet");
}

TEST(Addr, UnmapAndTextForms) {
  EXPECT_EQ(addr::unmap_v4(sa("[::ffff:1.2.3.4]:99")), sa("1.2.3.4:99"));
  SocketAddress scoped = SocketAddress(sa("[fe80::1]:7").ip(), 7, 5, 3);
  // Even an address that is not IPv4-mapped comes back changed: the extra 5 and 3 are dropped, so
  // it equals the plain form.
  EXPECT_EQ(addr::unmap_v4(scoped), sa("[fe80::1]:7"));
  EXPECT_EQ(addr::unmap_v4(sa("1.2.3.4:5")), sa("1.2.3.4:5"));
  EXPECT_NE(scoped, sa("[fe80::1]:7"));  // scope id takes part in equality

  // The longest run of zero groups becomes "::", and the single zero before the 7 stays written
  // out.
  EXPECT_EQ(sa("[2a01:0:7:0:0:0:0:20]:52000").to_string(), "[2a01:0:7::20]:52000");
  // With two runs of equal length the first is shortened, and hex digits come out in lower case.
  EXPECT_EQ(sa("[2001:DB8:0:0:1:0:0:1]:1").to_string(), "[2001:db8::1:0:0:1]:1");
  // One zero group on its own is not shortened to "::".
  EXPECT_EQ(sa("[2001:db8:0:1:1:1:1:1]:1").to_string(), "[2001:db8:0:1:1:1:1:1]:1");
  EXPECT_EQ(sa("192.168.1.20:52000").to_string(), "192.168.1.20:52000");
  EXPECT_EQ(sa("[fe80::1%3]:5").scope_id(), 3u);
  EXPECT_EQ(sa("[fe80::1%3]:5").to_string(), "[fe80::1%3]:5");
  // Parsing keeps the mapped form; turning it into plain IPv4 takes a call to unmap_v4.
  EXPECT_EQ(sa("[::ffff:1.2.3.4]:9").to_string(), "[::ffff:1.2.3.4]:9");

  // The port is required and must fit 16 bits, so 65536 is one too many. IPv6 needs brackets and
  // IPv4 must not have them. Host names, spaces and a scope given as an interface name are refused
  // too.
  for (const char* bad : {"", "1.2.3.4", "1.2.3.4:", "1.2.3.4:65536", "::1:5", "[::1]5", "[1.2.3.4]:5",
                          "host:80", "1.2.3.4:-1", "[::1]:", "1.2.3.4: 5", "[fe80::1%lo]:5"})
    EXPECT_FALSE(SocketAddress::parse(bad).has_value()) << bad;
}

TEST(Addr, LinkSocketIsDualStackAndNonBlocking) {
  auto fd = addr::bind_link_socket();
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  // Starts at 1 so that the check for 0 proves the option was really read. With 0, IPv4 peers can
  // reach the IPv6 socket through mapped addresses.
  int v6only = 1;
  socklen_t len = sizeof v6only;
  ASSERT_EQ(getsockopt(*fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6only, &len), 0);
  EXPECT_EQ(v6only, 0);
  sockaddr_in6 local{};
  // The length is both input and output, and getsockopt has just set it to the size of an int, so
  // it must be set again.
  len = sizeof local;
  ASSERT_EQ(getsockname(*fd, reinterpret_cast<sockaddr*>(&local), &len), 0);
  // A port other than 0 shows that the socket is already bound.
  EXPECT_NE(local.sin6_port, 0);
  char buf[8];
  EXPECT_LT(recv(*fd, buf, sizeof buf, 0), 0);  // would block rather than hang
  EXPECT_TRUE(errno == EAGAIN || errno == EWOULDBLOCK);
  close(*fd);
}

// The result depends on the machine: either family may be absent, and its checks are then skipped.
TEST(Addr, LocalAddressesNeverGiveUnusableIpv6) {
  auto local = addr::local_addresses();
  if (local.ipv6) {
    EXPECT_NE(addr::path_kind(SocketAddress(*local.ipv6, 1)), PathKind::Loopback);
    // Matches the link-local range fe80::/10, whose second byte has 10 as its top two bits. For
    // example 0xBF & 0xC0 is 0x80, so febf:: is still inside, while 0xC0 gives 0xC0 and is
    // outside.
    EXPECT_FALSE(local.ipv6->bytes()[0] == 0xFE && (local.ipv6->bytes()[1] & 0xC0) == 0x80);
  }
  if (local.ipv4) {
    EXPECT_TRUE(local.ipv4->is_v4());
  }
  // Probing towards a loopback target reports the loopback source.
  auto lo = addr::probe_local_ip(SocketAddress::v4({0, 0, 0, 0}, 0), SocketAddress::v4({127, 0, 0, 1}, 53));
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->to_string(), "127.0.0.1");
}

}  // namespace
}  // namespace varolink
