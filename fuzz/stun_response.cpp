// Fuzzes the STUN Binding response reader: the first 12 bytes are the transaction id the
// reader expects, the rest is the datagram. Half the time the datagram's own id is expected, so
// the attribute walk is reached. An address comes back only for a well-formed answer.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "link/net/addr.h"
#include "link/net/stun.h"

using namespace varolink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 13) return 0;
  stun::TransactionId expected;
  std::copy(data, data + 12, expected.begin());
  std::span<const std::uint8_t> datagram(data + 13, size - 13);
  if ((data[12] & 1) && datagram.size() >= 20) std::copy(datagram.begin() + 8, datagram.begin() + 20, expected.begin());

  auto mapped = stun::parse_binding_response(datagram, expected);
  if (!mapped) return 0;
  // Only a Binding Success Response to the expected transaction, with room for an attribute.
  auto id = stun::success_response_id(datagram);
  if (!id || *id != expected || datagram.size() < 24) std::abort();
  if (mapped->is_v6() && (mapped->flowinfo() != 0 || mapped->scope_id() != 0)) std::abort();
  // Its text form reads back as the same address, once normalised as the Mux hands it on.
  SocketAddress plain = addr::unmap_v4(*mapped);
  auto again = SocketAddress::parse(plain.to_string());
  if (!again || *again != plain) std::abort();
  return 0;
}
