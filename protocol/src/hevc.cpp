// Annex B splitting and joining for the HEVC video path.
#include "protocol/hevc.h"

namespace varoproto::hevc {

namespace {

// Converts between Annex B streams and units that each carry a 32-bit length. scan_nal_units cuts
// an access unit with split_annex_b, sets parameter sets aside and length-prefixes the remaining
// units, while to_annex_b takes such sets and data and puts start codes back. The views from
// split_annex_b point into the caller's stream, so that buffer must outlive them.
constexpr std::uint8_t kStartCode[] = {0, 0, 0, 1};

ByteView trim_trailing_zeros(ByteView unit) {
  std::size_t n = unit.size();
  while (n > 0 && unit[n - 1] == 0) --n;
  return unit.first(n);
}

}  // namespace

std::vector<ByteView> split_annex_b(ByteView stream) {
  std::vector<ByteView> units;
  const std::size_t n = stream.size();
  std::size_t unit_start = 0;
  bool in_unit = false;
  std::size_t i = 0;
  while (i + 2 < n) {
    if (stream[i] == 0 && stream[i + 1] == 0 && stream[i + 2] == 1) {
      if (in_unit) {
        // A four-byte start code matches from its second byte, so its first zero lies at the end
        // of the previous unit and is trimmed here.
        ByteView u = trim_trailing_zeros(stream.subspan(unit_start, i - unit_start));
        if (!u.empty()) units.push_back(u);
      }
      i += 3;
      unit_start = i;
      in_unit = true;
      continue;
    }
    ++i;
  }
  if (in_unit) {
    ByteView u = trim_trailing_zeros(stream.subspan(unit_start));
    if (!u.empty()) units.push_back(u);
  }
  return units;
}

NalScan scan_nal_units(ByteView access_unit) {
  NalScan scan;
  std::vector<ByteView> vps, sps, pps;
  BeWriter data(scan.data);
  for (ByteView unit : split_annex_b(access_unit)) {
    // Reading unit[0] relies on split_annex_b dropping empty units.
    const int type = nal_type(unit[0]);
    switch (type) {
      case kAccessUnitDelimiter:
        break;
      case kVps:
        vps.push_back(unit);
        break;
      case kSps:
        sps.push_back(unit);
        break;
      case kPps:
        pps.push_back(unit);
        break;
      default:
        data.u32(static_cast<std::uint32_t>(unit.size()));
        data.bytes(unit);
        if ((unit[0] & 0x70) == 0x20) scan.key = true;  // types 16 to 23: IRAP pictures
        break;
    }
  }
  // The sets leave in VPS, SPS, PPS order whatever order they arrived in, because each kind refers
  // to the one before it.
  for (const auto* list : {&vps, &sps, &pps}) {
    for (ByteView unit : *list) scan.parameter_sets.emplace_back(unit.begin(), unit.end());
  }
  return scan;
}

std::optional<Bytes> to_annex_b(const std::vector<Bytes>& parameter_sets, ByteView data) {
  Bytes out;
  std::size_t total = data.size();
  for (const Bytes& set : parameter_sets) total += set.size() + 4;
  out.reserve(total);
  BeWriter w(out);
  for (const Bytes& set : parameter_sets) {
    w.bytes(kStartCode);
    w.bytes(set);
  }
  BeReader r(data);
  while (r.remaining() > 0) {
    auto len = r.u32();
    if (!len) return std::nullopt;
    auto unit = r.take(*len);
    // A length that runs past the data discards the whole result.
    if (!unit) return std::nullopt;
    w.bytes(kStartCode);
    w.bytes(*unit);
  }
  return out;
}

}  // namespace varoproto::hevc
