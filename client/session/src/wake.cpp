// Wake-on-LAN over a plain UDP socket: the subnet check, the magic packet and its two sends.
#include "client/session/wake.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/core.h>

#include "base/log.h"

namespace varopane::client::session::wake {

namespace {

// Wakes a host by broadcasting and unicasting a magic packet from the interface on its subnet. The
// caller supplies the address rows, normally from ipv4_interfaces(); send_magic_packet() then
// parses the MAC, lets find_subnet() choose the addresses, and sends from a socket bound to the
// chosen local one. Addresses stay in host byte order throughout and are converted only where they
// meet socket structures, so masks and shifts work on plain numbers.
constexpr const char* kLog = "varopane::client::session::wake";
constexpr std::size_t kLongestIpv4Text = 15;

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

sockaddr_in socket_address(Ipv4 addr, std::uint16_t port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(addr);
  sa.sin_port = htons(port);
  return sa;
}

// Closes the socket however the call ends.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    // A failed ::socket() leaves -1 here, and there is nothing to close.
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor twice.
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

std::vector<InterfaceAddr> ipv4_interfaces() {
  std::vector<InterfaceAddr> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  for (const ifaddrs* i = list; i; i = i->ifa_next) {
    // getifaddrs() also lists interfaces without an address, where ifa_addr is null.
    if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
    InterfaceAddr row;
    row.addr = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
    // Without an IPv4 netmask the mask stays 0, and find_subnet() passes over such a row.
    if (i->ifa_netmask && i->ifa_netmask->sa_family == AF_INET)
      row.mask = ntohl(reinterpret_cast<const sockaddr_in*>(i->ifa_netmask)->sin_addr.s_addr);
    out.push_back(row);
  }
  ::freeifaddrs(list);
  return out;
}

std::optional<MacAddress> parse_mac(std::string_view text) {
  // One separator holds for the whole text. In "00-1A:2B-3C-4D-5E" the second part becomes
  // "1A:2B", which is not two characters long, so mixed text is refused.
  const char separator = text.find('-') != std::string_view::npos ? '-' : ':';
  MacAddress mac{};
  std::size_t count = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find(separator, start);
    std::string_view part =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // The count is tested before the write below, so a seventh part cannot run past the array.
    if (count == mac.size() || part.size() != 2) return std::nullopt;
    int high = hex_digit(part[0]), low = hex_digit(part[1]);
    if (high < 0 || low < 0) return std::nullopt;
    mac[count++] = static_cast<std::uint8_t>(high << 4 | low);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  if (count != mac.size()) return std::nullopt;
  if (mac == MacAddress{} || mac == MacAddress{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) return std::nullopt;
  return mac;
}

std::optional<Ipv4> parse_ipv4(std::string_view text) {
  Ipv4 addr = 0;
  std::size_t start = 0;
  for (int part = 0; part < 4; ++part) {
    std::size_t end = text.find('.', start);
    // The first three parts must end in a dot and the fourth must not: "1.2.3" fails at its third
    // part, "1.2.3.4.5" at its fourth.
    if ((part < 3) == (end == std::string_view::npos)) return std::nullopt;
    std::string_view digits =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Three digits at most also keep value at 999 or less, so it cannot overflow before the range
    // check.
    if (digits.empty() || digits.size() > 3 || (digits.size() > 1 && digits[0] == '0')) return std::nullopt;
    unsigned value = 0;
    for (char c : digits) {
      if (c < '0' || c > '9') return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value > 255) return std::nullopt;
    addr = addr << 8 | value;
    // After the last part end is npos and this wraps to 0, but the loop is over and start is not
    // read again.
    start = end + 1;
  }
  return addr;
}

std::string format_ipv4(Ipv4 addr) {
  return fmt::format("{}.{}.{}.{}", addr >> 24, (addr >> 16) & 0xFF, (addr >> 8) & 0xFF, addr & 0xFF);
}

std::optional<WakeTarget> find_subnet(const WakeInfo& wake_info,
                                      const std::vector<InterfaceAddr>& interfaces) {
  if (!wake_info.ipv4 || wake_info.ipv4->size() > kLongestIpv4Text) return std::nullopt;
  std::optional<Ipv4> host = parse_ipv4(*wake_info.ipv4);
  if (!host) return std::nullopt;
  for (const InterfaceAddr& i : interfaces) {
    // A zero mask would match every host, and an all-ones mask leaves no room for another one.
    if (i.mask == 0 || i.mask == 0xFFFFFFFFu) continue;
    if (i.addr == *host) continue;  // the host is this PC
    if ((i.addr & i.mask) != (*host & i.mask)) continue;
    const Ipv4 host_part = *host & ~i.mask;
    if (host_part == 0 || host_part == ~i.mask) continue;  // the subnet's own or broadcast address
    return WakeTarget{i.addr, *host, *host | ~i.mask};
  }
  return std::nullopt;
}

std::array<std::uint8_t, kMagicPacketSize> magic_packet(const MacAddress& mac) {
  std::array<std::uint8_t, kMagicPacketSize> packet{};
  std::fill_n(packet.begin(), 6, std::uint8_t{0xFF});
  // The sixteenth copy starts at byte 96 and ends exactly at the packet's 102 bytes.
  for (std::size_t i = 0; i < 16; ++i) std::copy(mac.begin(), mac.end(), packet.begin() + 6 + 6 * i);
  return packet;
}

bool send_magic_packet(const WakeInfo& wake_info, const std::vector<InterfaceAddr>& interfaces) {
  std::optional<MacAddress> mac = parse_mac(wake_info.mac);
  if (!mac) return false;
  std::optional<WakeTarget> target = find_subnet(wake_info, interfaces);
  if (!target) return false;
  const auto packet = magic_packet(*mac);

  Socket socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
  // Port 0 lets the system pick a free one; the address ties the packets to the interface on the
  // host's subnet.
  sockaddr_in local = socket_address(target->local_addr, 0);
  if (socket.fd() < 0 || ::bind(socket.fd(), reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    // Saved at once, because formatting and logging may change errno.
    const int err = errno;
    // Nothing can go out, so the caller must not believe the host was woken.
    VARO_WARN(kLog, "no wake-up socket on {}: {}", format_ipv4(target->local_addr), std::strerror(err));
    return false;
  }
  const int on = 1;
  // Without broadcast the unicast may still wake the host; go on either way.
  (void)::setsockopt(socket.fd(), SOL_SOCKET, SO_BROADCAST, &on, sizeof on);

  bool sent = false;
  for (Ipv4 to : {target->host_addr, target->broadcast_addr}) {
    sockaddr_in dest = socket_address(to, kWakePort);
    ssize_t n = ::sendto(socket.fd(), packet.data(), packet.size(), 0,
                         reinterpret_cast<const sockaddr*>(&dest), sizeof dest);
    // One failed send does not stop the other, and either success is enough for true. That means a
    // datagram was handed to the system, not that the host woke.
    if (n < 0) {
      const int err = errno;
      VARO_DEBUG(kLog, "magic packet to {}:{}: {}", format_ipv4(to), kWakePort, std::strerror(err));
      continue;
    }
    sent = true;
  }
  return sent;
}

}  // namespace varopane::client::session::wake
