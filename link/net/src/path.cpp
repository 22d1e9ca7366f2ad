// Path probe packets: layout and shape test.
#include "link/net/path.h"

#include <algorithm>

namespace varolink::path {

std::optional<ProbeId> probe_shape(std::span<const uint8_t> data) {
  if (data.size() != kProbeSize) return std::nullopt;
  if (!std::equal(kProbeMagic.begin(), kProbeMagic.end(), data.begin())) return std::nullopt;
  ProbeId id;
  std::copy_n(data.begin() + kProbeIdOffset, id.size(), id.begin());
  return id;
}

}  // namespace varolink::path
