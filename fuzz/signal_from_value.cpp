// Fuzzes the signal reader on any JSON value: what reads as a signal writes and reads back to
// the same signal, and neither the client's check of a host answer nor the host's check of a
// hello accepts a message that is not signed.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/json.h"
#include "link/identity/hex.h"
#include "link/identity/wire.h"

using namespace varolink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = varo::json::parse(text);
  if (!value) return 0;
  auto signal = wire::signal_from_value(*value);
  if (!signal) return 0;
  auto again = wire::signal_from_value(wire::signal_to_value(*signal));
  if (!again || !(*again == *signal)) std::abort();
  // No fuzzer-made answer carries a valid signature by this fixed host key.
  static const DeviceId host(std::array<std::uint8_t, 32>{9, 9, 9});
  static const DeviceId own(std::array<std::uint8_t, 32>{7, 7, 7});
  std::array<std::uint8_t, 16> nonce{};
  if (auto n = signal->get<wire::Welcome>()) {
    if (auto h = hex::hex16(n->nonce)) nonce = *h;
  }
  if (auto r = signal->get<wire::Reject>()) {
    if (auto h = hex::hex16(r->nonce)) nonce = *h;
  }
  if (wire::verify_host_reply(host, own, nonce, *signal).kind != wire::HostReply::Kind::Ignored) std::abort();
  // Nor does any fuzzer-made hello pass the host's check: it is not signed by the key it names
  // over a transcript for this host.
  if (auto h = signal->get<wire::Hello>()) {
    if (wire::check_hello(host, *h, h->ts)) std::abort();
  }
  return 0;
}
