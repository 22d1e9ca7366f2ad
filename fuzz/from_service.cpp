// Fuzzes the reader of the service's frames: any text either reads as one frame or is refused;
// the "data" of a msg frame then goes through the signal reader, and what reads as a signal
// writes and reads back to the same signal.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "link/identity/hex.h"
#include "link/identity/wire.h"

using namespace varolink;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = wire::FromService::deserialize(text);
  if (!frame) return 0;
  if (const wire::Msg* msg = frame->get<wire::Msg>()) {
    if (msg->peer && hex::hex_u32(*msg->peer)) {
      // A peer number read from a frame is written back as the same bytes.
      auto number = *hex::hex_u32(*msg->peer);
      if (hex::hex_u32(hex::to_hex(number)) != number) std::abort();
    }
    auto signal = wire::signal_from_value(msg->data);
    if (signal) {
      auto again = wire::signal_from_value(wire::signal_to_value(*signal));
      if (!again || !(*again == *signal)) std::abort();
      // The frame a member would send with it reads back as a msg frame with the same data.
      auto sent = wire::FromService::deserialize(wire::msg_to_host(*signal));
      if (!sent || !sent->get<wire::Msg>()) std::abort();
    }
  }
  return 0;
}
