// The host's display list: every attached display as a `HostDisplay`, numbered, named, scaled and
// ordered the one way every user of it (the client's choice, capture, injection, previews, the
// virtual display and the maintenance commands) expects. Nothing is cached: each call reads
// afresh.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "host/neighbours/neighbours.h"

namespace varoplatform {
class DisplayCapture;
class Graphics;
}  // namespace varoplatform

namespace varopane::host::displays {

// The displays, primary first, then by left and then top edge. The adapter names come from
// `graphics`; a display whose adapter cannot be read ends the call with that error. A name is
// at most 64 UTF-16 units, an adapter's 128.
[[nodiscard]] varo::Result<std::vector<HostDisplay>> list(varoplatform::DisplayCapture& capture,
                                                          varoplatform::Graphics& graphics);

// Stable: primary before the others, then left ascending, then top ascending.
void sort(std::vector<HostDisplay>& list);

// The number in the device name from its first digit to its end (\\.\DISPLAY12 gives 12); when
// there is no digit, the rest is not all digits or it overflows: 1000 + `position`.
uint32_t id_from_device(std::string_view device, uint32_t position);

// A refresh rate as reported: 0 and 1 (the hardware default) read as 60.
uint32_t refresh_or_default(uint32_t hz);

// The display with this id, or none.
const HostDisplay* find(const std::vector<HostDisplay>& list, uint32_t id);

}  // namespace varopane::host::displays
