// Reading STUN Binding responses: attribute order, padding, families and malformed input.
#include "link/net/stun.h"

#include <gtest/gtest.h>

#include <vector>

namespace varolink {
namespace {

using Bytes = std::vector<uint8_t>;
// header() uses this id unless a test passes another, and parsed() asks for it, so a test that
// gives no id of its own cannot fail on the id match.
const stun::TransactionId kId{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};

// Bytes 2 and 3, the message length, stay zero and attr() does not update them. The expected
// results therefore rest on the parser finding attributes by the size of the buffer, not by this
// field.
Bytes header(uint16_t type = 0x0101, const stun::TransactionId& id = kId) {
  Bytes b{uint8_t(type >> 8), uint8_t(type), 0, 0, 0x21, 0x12, 0xA4, 0x42};
  b.insert(b.end(), id.begin(), id.end());
  return b;
}

// The length field counts the value without its padding: five bytes are written as length 5 but
// take up 8. Padding is worked out from the whole buffer, which is right because the header is 20
// bytes and earlier attributes end on a multiple of 4.
void attr(Bytes& b, uint16_t type, const Bytes& value, bool pad = true) {
  b.insert(b.end(), {uint8_t(type >> 8), uint8_t(type), uint8_t(value.size() >> 8), uint8_t(value.size())});
  b.insert(b.end(), value.begin(), value.end());
  while (pad && b.size() % 4) b.push_back(0);
}

// Port and address are stored XORed with the magic cookie, the port with its upper half. Port
// 52000 is 0xCB20 and goes out as 0xEA32; a first address byte of 81 (0x51) goes out as 0x70.
Bytes xor_v4(uint8_t a, uint8_t b_, uint8_t c, uint8_t d, uint16_t port) {
  port ^= 0x2112;
  return {0, 1, uint8_t(port >> 8), uint8_t(port), uint8_t(a ^ 0x21), uint8_t(b_ ^ 0x12), uint8_t(c ^ 0xA4),
          uint8_t(d ^ 0x42)};
}

// A refusal becomes nullopt and an address becomes text, so one comparison covers family, address
// and port.
std::optional<std::string> parsed(const Bytes& b) {
  auto a = stun::parse_binding_response(b, kId);
  if (!a) return std::nullopt;
  return a->to_string();
}

TEST(Stun, RequestLayout) {
  auto r = stun::binding_request(kId);
  Bytes expect{0, 1, 0, 0, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
  EXPECT_EQ(Bytes(r.begin(), r.end()), expect);
  EXPECT_NE(stun::new_transaction_id(), stun::new_transaction_id());
}

TEST(Stun, ReadsMappedAddresses) {
  Bytes plain_first = header();
  attr(plain_first, 0x0001, {0, 1, 0x1F, 0x90, 10, 0, 0, 1});  // MAPPED 10.0.0.1:8080
  attr(plain_first, 0x0020, xor_v4(81, 0, 2, 9, 52000));
  EXPECT_EQ(parsed(plain_first), "10.0.0.1:8080");

  Bytes after_unknown = header();
  attr(after_unknown, 0x8022, {'a', 'b', 'c', 'd', 'e'});  // 4 + 8 bytes with padding
  attr(after_unknown, 0x0020, xor_v4(81, 0, 2, 9, 52000));
  // If the three padding bytes were not skipped, the next attribute header would be read three
  // bytes too early and the address missed.
  EXPECT_EQ(parsed(after_unknown), "81.0.2.9:52000");

  // IPv6: address XOR cookie followed by the transaction id.
  std::array<uint8_t, 16> v6{0x2a, 0x01, 0, 0, 0, 7, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x20};
  Bytes v6attr{0, 2, uint8_t((52000 ^ 0x2112) >> 8), uint8_t((52000 ^ 0x2112) & 0xFF)};
  // Index 4 is the first byte to use the transaction id, at kId[0]. The last byte, 0x20, is XORed
  // with kId[11], which is 12, and is stored as 0x2C.
  for (size_t i = 0; i < 16; ++i) v6attr.push_back(v6[i] ^ (i < 4 ? stun::kMagicCookie[i] : kId[i - 4]));
  Bytes six = header();
  attr(six, 0x0020, v6attr);
  EXPECT_EQ(parsed(six), "[2a01:0:7::20]:52000");

  // The IPv4-mapped form is reported as it stands; the Mux unmaps it.
  Bytes mapped = header();
  attr(mapped, 0x0001, {0, 2, 0, 9, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 1, 2, 3, 4});
  EXPECT_EQ(parsed(mapped), "[::ffff:1.2.3.4]:9");
}

TEST(Stun, RefusesWhatIsNotAnAnswer) {
  Bytes short_v6 = header();
  // Family 2 needs 16 address bytes and only 4 follow. The attribute's own length is correct, so
  // the refusal has to come from checking the value's size against its family.
  attr(short_v6, 0x0020, {0, 2, 0, 1, 0, 0, 0, 0});
  EXPECT_EQ(parsed(short_v6), std::nullopt);

  EXPECT_EQ(parsed(header()), std::nullopt);  // exactly 20 bytes

  Bytes overrun = header();
  attr(overrun, 0x0020, xor_v4(1, 2, 3, 4, 5));
  // The value is 8 bytes and has no padding, so the byte removed belongs to the address itself.
  overrun.pop_back();  // last attribute runs 1 byte past the end
  EXPECT_EQ(parsed(overrun), std::nullopt);

  Bytes other_id = header(0x0101, {9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9, 9});
  attr(other_id, 0x0020, xor_v4(1, 2, 3, 4, 5));
  EXPECT_EQ(parsed(other_id), std::nullopt);

  // 0x0111 is the error class of the Binding method, while 0x0101 is the success class. The
  // address is readable and the id matches, so the type alone causes the refusal.
  Bytes error_response = header(0x0111);
  attr(error_response, 0x0020, xor_v4(1, 2, 3, 4, 5));
  EXPECT_EQ(parsed(error_response), std::nullopt);
  EXPECT_FALSE(stun::success_response_id(error_response).has_value());

  Bytes family3 = header();
  attr(family3, 0x0020, {0, 3, 0, 1, 0, 0, 0, 0});
  attr(family3, 0x0001, {0, 1, 0, 1, 1, 1, 1, 1});
  EXPECT_EQ(parsed(family3), std::nullopt);  // the first address attribute decides

  Bytes none = header();
  // The attribute is well formed but of a kind that holds no address, so the walk reaches the end
  // with nothing to report.
  attr(none, 0x8022, {1, 2, 3, 4});
  EXPECT_EQ(parsed(none), std::nullopt);
}

TEST(Stun, ResolvesLiteralsByFamilyWithoutLookup) {
  // The flag picks the family, true for IPv6. An IPv4 literal is refused then, not turned into a
  // mapped IPv6 address.
  EXPECT_EQ(stun::resolve_server("192.0.2.1:3478", true), std::nullopt);
  EXPECT_EQ(stun::resolve_server("192.0.2.1:3478", false)->to_string(), "192.0.2.1:3478");
  EXPECT_EQ(stun::resolve_server("[::1]:19302", true)->to_string(), "[::1]:19302");
  EXPECT_EQ(stun::resolve_server("localhost:3478", false)->to_string(), "127.0.0.1:3478");
  EXPECT_EQ(stun::resolve_server("no port", false), std::nullopt);
}

}  // namespace
}  // namespace varolink
