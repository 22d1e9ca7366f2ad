// HEVC byte-stream helpers: the encoder delivers and the decoder takes Annex B access
// units, while a video frame carries parameter sets apart and the other NAL units with
// 32-bit length prefixes. These routines convert between the two forms.
#pragma once

#include "protocol/bytes.h"

#include <optional>
#include <vector>

namespace varoproto::hevc {

// NAL unit types this code looks at.
inline constexpr int kVps = 32;
inline constexpr int kSps = 33;
inline constexpr int kPps = 34;
inline constexpr int kAccessUnitDelimiter = 35;

// The type of a NAL unit from its first header byte.
inline int nal_type(std::uint8_t first_byte) { return (first_byte >> 1) & 0x3F; }

// The NAL units of a byte stream, start codes, leading garbage and trailing zero bytes
// removed, as views into `stream`. Empty units are dropped.
std::vector<ByteView> split_annex_b(ByteView stream);

// One access unit taken apart for a video frame.
struct NalScan {
  std::vector<Bytes> parameter_sets;  // every VPS, then every SPS, then every PPS
  Bytes data;                         // the other units, each behind a big-endian u32 length
  bool key = false;                   // some unit of the data is a random access point picture
};

// Takes one access unit in Annex B form apart; access unit delimiters are dropped.
NalScan scan_nal_units(ByteView access_unit);

// Rebuilds an Annex B access unit (four-byte start codes, parameter sets first); nothing
// when `data` is not a clean run of length-prefixed units.
std::optional<Bytes> to_annex_b(const std::vector<Bytes>& parameter_sets, ByteView data);

}  // namespace varoproto::hevc
