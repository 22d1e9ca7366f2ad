// Binary datagrams: input that goes stale quickly (pointer, wheel, scroll, zoom steps,
// gamepads, pen samples), the host's pointer state and the Opus sound packets. Every layout
// is big-endian with a kind byte and a 16-bit sequence number in front.
#pragma once

#include "protocol/bytes.h"
#include "protocol/records.h"

#include <cstdint>
#include <optional>
#include <variant>
#include <vector>

namespace varoproto {

// ---- Pen records (shared by the pen datagram and its recovery part) ----------------------

// One pen sample, 10 bytes on the wire.
struct PenRecord {
  std::uint16_t x = 0;         // fraction of the picture's width, 0..65535
  std::uint16_t y = 0;         // fraction of the picture's height, 0..65535
  std::uint16_t pressure = 0;  // 0..65535
  std::int8_t tiltX = 0;       // degrees, -90..90
  std::int8_t tiltY = 0;       // degrees, -90..90
  std::uint16_t twist = 0;     // degrees, 0..359

  // A record from the pen's raw input: position and pressure as fractions (clamped into
  // 0..1), tilts and twist in degrees (tilts rounded and clamped, twist wrapped into 0..359).
  static PenRecord from_input(double x, double y, double pressure, double tilt_x, double tilt_y,
                              double twist);
  friend bool operator==(const PenRecord&, const PenRecord&) = default;
};

// ---- Datagram kinds ----------------------------------------------------------------------

struct PointerMove {  // kind 1
  float dx = 0;
  float dy = 0;
  friend bool operator==(const PointerMove&, const PointerMove&) = default;
};
struct PointerPosition {  // kind 2
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  friend bool operator==(const PointerPosition&, const PointerPosition&) = default;
};
struct Scroll {  // kind 3
  float dx = 0;
  float dy = 0;
  std::uint8_t code_a = 0;  // below 6; checked, otherwise unused
  std::uint8_t code_b = 0;  // below 4; checked, otherwise unused
  friend bool operator==(const Scroll&, const Scroll&) = default;
};
struct Zoom {  // kind 4
  float value = 0;
  std::uint8_t phase = 1;  // 1 to 4, as a gesture's phase
  friend bool operator==(const Zoom&, const Zoom&) = default;
};
struct Wheel {  // kind 6
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  friend bool operator==(const Wheel&, const Wheel&) = default;
};
struct PointerDelta {  // kind 7
  std::int16_t dx = 0;
  std::int16_t dy = 0;
  friend bool operator==(const PointerDelta&, const PointerDelta&) = default;
};

// One controller's whole state, in the order and meaning of the XInput gamepad state.
struct PadState {
  std::uint16_t buttons = 0;
  std::uint8_t leftTrigger = 0;
  std::uint8_t rightTrigger = 0;
  std::int16_t thumbLX = 0;
  std::int16_t thumbLY = 0;
  std::int16_t thumbRX = 0;
  std::int16_t thumbRY = 0;
  bool neutral() const { return *this == PadState{}; }
  friend bool operator==(const PadState&, const PadState&) = default;
};
struct Gamepad {  // kind 8
  std::uint8_t slot = 0;  // 0 to 3
  PadState state;
  friend bool operator==(const Gamepad&, const Gamepad&) = default;
};
struct Pen {  // kind 9; the recovery part is read by datagram::decode_pen
  PenRecord record;
  friend bool operator==(const Pen&, const Pen&) = default;
};
struct Cursor {  // kind 16, from the host
  std::uint16_t x = 0;
  std::uint16_t y = 0;
  bool on_display = false;  // flag bit 0: the pointer is inside the captured picture
  bool in_picture = false;  // flag bit 1: the picture already shows it, so the client draws none
  std::uint32_t shape = 0;  // a CursorShape id
  friend bool operator==(const Cursor&, const Cursor&) = default;
};

// One input or pointer-state datagram with its sequence number.
struct Datagram {
  using Body = std::variant<PointerMove, PointerPosition, Scroll, Zoom, Wheel, PointerDelta, Gamepad,
                            Pen, Cursor>;
  std::uint16_t seq = 0;
  Body body;

  // The datagram's bytes; a Pen is written without its recovery part (13 bytes).
  Bytes encode() const;
  // Reads one received datagram; nothing for an unknown kind, a short datagram or a field
  // out of range. Longer datagrams are accepted and the extra bytes ignored.
  static std::optional<Datagram> decode(ByteView bytes);

  friend bool operator==(const Datagram&, const Datagram&) = default;
};

// ---- Sound packets -------------------------------------------------------------------------

inline constexpr std::uint8_t kMicrophoneAudio = 5;
inline constexpr std::uint8_t kHostAudio = 17;

// One Opus packet as received, viewing the datagram it came in.
struct AudioPacket {
  std::uint16_t seq = 0;
  bool microphone = false;  // kind 5 (the client's microphone) rather than 17 (the host's sound)
  std::uint8_t channels = 0;
  ByteView opus;
};

// ---- Pen datagram with recovery ------------------------------------------------------------

struct PenDatagram {
  std::uint16_t seq = 0;
  PenRecord record;
  std::optional<std::uint16_t> counter;  // the pen counter, when the datagram carries one
  std::vector<PenRecord> history;       // earlier records, newest first
  friend bool operator==(const PenDatagram&, const PenDatagram&) = default;
};

// The client's pen numbering and recent records (one per session, under its lock).
class PenSender {
 public:
  static constexpr std::size_t kHistory = 7;

  // The next pen datagram's content: the next counter and up to 7 earlier records.
  PenDatagram next_datagram(std::uint16_t seq, const PenRecord& record);
  // Forgets the recent records but keeps the numbering (after each "pen" message).
  void clear_history() { recent_.clear(); }
  // The counter of the last pen datagram made, 65535 when none was made yet.
  std::uint16_t last_index() const { return started_ ? counter_ : 0xFFFF; }

 private:
  std::uint16_t counter_ = 0;
  bool started_ = false;
  std::vector<PenRecord> recent_;  // newest first
};

// The host's memory of the last pen counter applied (one per session).
class PenReceiver {
 public:
  // The records of `datagram` not applied yet, oldest first.
  std::vector<PenRecord> accept(const PenDatagram& datagram);

 private:
  std::uint16_t last_ = 0;
  bool has_last_ = false;
};

namespace datagram {

// A 16-bit sequence number n is newer than m when (n - m) mod 65536, read as signed, is > 0.
inline bool is_newer(std::uint16_t n, std::uint16_t m) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(n - m)) > 0;
}

// The length of a kind's layout: what `Datagram::encode` writes and the least `Datagram::decode`
// reads (a pen datagram without its recovery part). 0 for a byte that is no datagram kind.
std::size_t layout_length(std::uint8_t kind);

// A fraction of the picture (clamped into 0..1; NaN counts as 0) as 0..65535.
std::uint16_t to_fraction16(double f);

// The sound datagram: kind, sequence number, channel count, then the Opus packet.
Bytes encode_audio(std::uint16_t seq, bool microphone, std::uint8_t channels, ByteView opus);
// The checks both sessions make before anything else: kind 5 or 17, 5 to 1004 bytes,
// one or two channels.
std::optional<AudioPacket> decode_audio(ByteView bytes);

// The pen datagram with its counter and history (15 + 10 x history bytes). A content
// without a counter is written as the bare 13-byte datagram.
Bytes encode_pen(const PenDatagram& pen);
// The whole pen datagram, tilts and twist brought into range; nothing unless it is kind 9
// of at least 13 bytes.
std::optional<PenDatagram> decode_pen(ByteView bytes);

// The region to stream for a requested one, or none for the whole picture.
std::optional<Region> clamp_region(const Region& requested);

}  // namespace datagram

}  // namespace varoproto
