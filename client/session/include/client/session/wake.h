// Wake-on-LAN: the magic packet that wakes a sleeping host on this PC's own local network, sent
// from the interface on the host's subnet to the host's last address and to the subnet's broadcast.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/records.h"

namespace varopane::client::session::wake {

using WakeInfo = varoproto::WakeInfo;

// An IPv4 address in host byte order: 192.168.1.5 is 0xC0A80105.
using Ipv4 = std::uint32_t;

// One row of this PC's IPv4 address table.
struct InterfaceAddr {
  Ipv4 addr = 0;
  Ipv4 mask = 0;
  friend bool operator==(const InterfaceAddr&, const InterfaceAddr&) = default;
};

// Where the packets go: from local_addr to host_addr, then to broadcast_addr.
struct WakeTarget {
  Ipv4 local_addr = 0;
  Ipv4 host_addr = 0;
  Ipv4 broadcast_addr = 0;
  friend bool operator==(const WakeTarget&, const WakeTarget&) = default;
};

inline constexpr std::uint16_t kWakePort = 9;
inline constexpr std::size_t kMagicPacketSize = 102;
using MacAddress = std::array<std::uint8_t, 6>;

// This PC's IPv4 addresses with their masks, in the system's order, loopback and unconfigured
// rows included. Empty when the table cannot be read.
std::vector<InterfaceAddr> ipv4_interfaces();

// Sends the magic packet for the host when one of `interfaces` lies on the subnet of its last
// address. True when at least one of the two datagrams went out; false when the MAC text or the
// address is unusable, no interface is on that subnet, the socket cannot be opened on the
// interface (logged), or both sends failed. Blocking, short: two sends and nothing to wait for.
bool send_magic_packet(const WakeInfo& wake_info, const std::vector<InterfaceAddr>& interfaces);

// Six two-digit hex parts separated all by "-" or all by ":"; the all-zero and all-ones
// addresses are refused.
std::optional<MacAddress> parse_mac(std::string_view text);

// The first interface on the subnet that holds the host's last address, unless that address is
// the subnet's own or its broadcast address or the interface's own address.
std::optional<WakeTarget> find_subnet(const WakeInfo& wake_info,
                                      const std::vector<InterfaceAddr>& interfaces);

// The 102 bytes: six 0xFF, then the MAC sixteen times.
std::array<std::uint8_t, kMagicPacketSize> magic_packet(const MacAddress& mac);

// Dotted IPv4 text: four decimal numbers 0..255 of one to three digits without leading zeros.
std::optional<Ipv4> parse_ipv4(std::string_view text);
std::string format_ipv4(Ipv4 addr);

}  // namespace varopane::client::session::wake
