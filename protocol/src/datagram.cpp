// Byte layouts of the session's datagrams, the pen recovery rules and region clamping.
#include "protocol/datagram.h"

#include <algorithm>
#include <cmath>

namespace varoproto {

namespace {

// The first byte of a datagram. These values go over the wire, and kind_of, layout_length and
// Datagram::decode must agree on them. A number without a layout, such as 5, is refused by decode.
enum : std::uint8_t {
  kPointerMove = 1,
  kPointerPosition = 2,
  kScroll = 3,
  kZoom = 4,
  kWheel = 6,
  kPointerDelta = 7,
  kGamepad = 8,
  kPen = 9,
  kCursor = 16,
};

// 1 byte of kind, 2 of sequence number and 10 of record.
constexpr std::size_t kPenBase = 13;     // kind, sequence number, one record
constexpr std::size_t kPenCounted = 15;  // ... and the pen counter
// Four 16-bit values and two 8-bit tilts, as write_record puts them.
constexpr std::size_t kPenRecordSize = 10;

std::int8_t clamp_tilt(std::int8_t t) { return static_cast<std::int8_t>(std::clamp<int>(t, -90, 90)); }

// The order and widths must mirror read_record, since nothing in the bytes marks the fields.
void write_record(BeWriter& w, const PenRecord& r) {
  w.u16(r.x);
  w.u16(r.y);
  w.u16(r.pressure);
  w.i8(r.tiltX);
  w.i8(r.tiltY);
  w.u16(r.twist);
}

// Reads a record and brings tilts and twist into their ranges.
std::optional<PenRecord> read_record(BeReader& r) {
  auto x = r.u16();
  auto y = r.u16();
  auto pressure = r.u16();
  auto tx = r.i8();
  auto ty = r.i8();
  auto twist = r.u16();
  // Twist is read last, so if its two bytes were there, all fields before it were too and one test
  // covers them.
  if (!twist) return std::nullopt;
  return PenRecord{*x, *y, *pressure, clamp_tilt(*tx), clamp_tilt(*ty),
                   static_cast<std::uint16_t>(*twist % 360)};
}

// The table follows the order of the alternatives in Datagram::Body; reordering those without it
// would send the wrong kind byte.
std::uint8_t kind_of(const Datagram::Body& body) {
  static constexpr std::uint8_t kinds[] = {kPointerMove, kPointerPosition, kScroll, kZoom, kWheel,
                                           kPointerDelta, kGamepad, kPen, kCursor};
  return kinds[body.index()];
}

double clamp_unit(double f) {
  // std::clamp would pass a NaN through, and to_fraction16 cannot round that to an integer.
  if (std::isnan(f)) return 0;
  return std::clamp(f, 0.0, 1.0);
}

}  // namespace

PenRecord PenRecord::from_input(double x, double y, double pressure, double tilt_x, double tilt_y,
                                double twist) {
  // An infinite tilt ends at -90 or 90; only NaN becomes 0.
  auto tilt = [](double t) -> std::int8_t {
    if (std::isnan(t)) return 0;
    return static_cast<std::int8_t>(std::clamp(std::round(t), -90.0, 90.0));
  };
  std::uint16_t turned = 0;
  if (std::isfinite(twist)) {
    // fmod keeps the sign, so -30 is turned into 330. The second modulo is for rounding: 359.7
    // rounds to 360 and must become 0.
    double t = std::fmod(twist, 360.0);
    if (t < 0) t += 360.0;
    turned = static_cast<std::uint16_t>(static_cast<int>(std::round(t)) % 360);
  }
  return PenRecord{datagram::to_fraction16(x), datagram::to_fraction16(y),
                   datagram::to_fraction16(pressure), tilt(tilt_x), tilt(tilt_y), turned};
}

Bytes Datagram::encode() const {
  Bytes out;
  // 16 bytes is the longest layout written here, the gamepad's, so the buffer need not grow.
  out.reserve(16);
  BeWriter w(out);
  w.u8(kind_of(body));
  w.u16(seq);
  struct Fields {
    BeWriter& w;
    void operator()(const PointerMove& m) { w.f32(m.dx); w.f32(m.dy); }
    void operator()(const PointerPosition& p) { w.u16(p.x); w.u16(p.y); }
    void operator()(const Scroll& s) { w.f32(s.dx); w.f32(s.dy); w.u8(s.code_a); w.u8(s.code_b); }
    void operator()(const Zoom& z) { w.f32(z.value); w.u8(z.phase); }
    void operator()(const Wheel& d) { w.i16(d.dx); w.i16(d.dy); }
    void operator()(const PointerDelta& d) { w.i16(d.dx); w.i16(d.dy); }
    void operator()(const Gamepad& g) {
      w.u8(g.slot);
      w.u16(g.state.buttons);
      w.u8(g.state.leftTrigger);
      w.u8(g.state.rightTrigger);
      w.i16(g.state.thumbLX);
      w.i16(g.state.thumbLY);
      w.i16(g.state.thumbRX);
      w.i16(g.state.thumbRY);
    }
    void operator()(const Pen& p) { write_record(w, p.record); }
    void operator()(const Cursor& c) {
      w.u16(c.x);
      w.u16(c.y);
      // Bit 0 is on_display and bit 1 in_picture, so both set give 3; decode tests the same bits.
      w.u8(static_cast<std::uint8_t>((c.on_display ? 1 : 0) | (c.in_picture ? 2 : 0)));
      w.u32(c.shape);
    }
  };
  std::visit(Fields{w}, body);
  return out;
}

std::optional<Datagram> Datagram::decode(ByteView bytes) {
  // Covers the kind and sequence number, and must precede the read of bytes[0].
  if (bytes.size() < 3) return std::nullopt;
  const std::size_t need = datagram::layout_length(bytes[0]);
  // The whole layout is checked first, so no field below can come up short.
  if (need == 0 || bytes.size() < need) return std::nullopt;
  BeReader r(bytes);
  const std::uint8_t kind = *r.u8();
  Datagram d;
  d.seq = *r.u16();
  switch (kind) {
    case kPointerMove: {
      const float dx = *r.f32();
      const float dy = *r.f32();
      d.body = PointerMove{dx, dy};
      break;
    }
    case kPointerPosition: {
      const std::uint16_t x = *r.u16();
      const std::uint16_t y = *r.u16();
      d.body = PointerPosition{x, y};
      break;
    }
    case kScroll: {
      const float dx = *r.f32();
      const float dy = *r.f32();
      const std::uint8_t a = *r.u8();
      const std::uint8_t b = *r.u8();
      // Codes outside 0..5 and 0..3 drop the whole datagram, not just the code.
      if (a >= 6 || b >= 4) return std::nullopt;
      d.body = Scroll{dx, dy, a, b};
      break;
    }
    case kZoom: {
      const float value = *r.f32();
      const std::uint8_t phase = *r.u8();
      if (phase < 1 || phase > 4) return std::nullopt;
      d.body = Zoom{value, phase};
      break;
    }
    case kWheel:
    case kPointerDelta: {
      const std::int16_t dx = *r.i16();
      const std::int16_t dy = *r.i16();
      // Both kinds have the same layout and differ only in the type they become.
      if (kind == kWheel) d.body = Wheel{dx, dy};
      else d.body = PointerDelta{dx, dy};
      break;
    }
    case kGamepad: {
      const std::uint8_t slot = *r.u8();
      if (slot > 3) return std::nullopt;
      PadState s;
      s.buttons = *r.u16();
      s.leftTrigger = *r.u8();
      s.rightTrigger = *r.u8();
      s.thumbLX = *r.i16();
      s.thumbLY = *r.i16();
      s.thumbRX = *r.i16();
      s.thumbRY = *r.i16();
      d.body = Gamepad{slot, s};
      break;
    }
    case kPen:
      // Takes the newest record only; a counter and history behind it are left to decode_pen.
      d.body = Pen{*read_record(r)};
      break;
    case kCursor: {
      const std::uint16_t x = *r.u16();
      const std::uint16_t y = *r.u16();
      const std::uint8_t flags = *r.u8();
      const std::uint32_t shape = *r.u32();
      d.body = Cursor{x, y, (flags & 1) != 0, (flags & 2) != 0, shape};
      break;
    }
    default:
      return std::nullopt;  // unreachable: layout_length knows the same kinds
  }
  return d;
}

PenDatagram PenSender::next_datagram(std::uint16_t seq, const PenRecord& record) {
  // The first counter is 0, and after 65535 it wraps to 0 again.
  counter_ = started_ ? static_cast<std::uint16_t>(counter_ + 1) : 0;
  started_ = true;
  // recent_ is copied before the new record joins it, so the history holds earlier samples only,
  // newest first.
  PenDatagram out{seq, record, counter_, recent_};
  // Makes room for one more, so recent_ never exceeds kHistory.
  if (recent_.size() > kHistory - 1) recent_.resize(kHistory - 1);
  recent_.insert(recent_.begin(), record);
  return out;
}

std::vector<PenRecord> PenReceiver::accept(const PenDatagram& datagram) {
  // Without a counter, loss cannot be detected: the record is passed on and last_ stays as it was.
  if (!datagram.counter) return {datagram.record};
  const std::uint16_t counter = *datagram.counter;
  if (!has_last_) {
    has_last_ = true;
    last_ = counter;
    return {datagram.record};
  }
  // The signed 16-bit difference survives the wrap: from 65534 to 1 is 3, so two samples were
  // lost. Zero is a duplicate and a negative value a late arrival; neither yields records.
  const int d = static_cast<std::int16_t>(static_cast<std::uint16_t>(counter - last_));
  if (d <= 0) return {};
  last_ = counter;
  // From 10 to 14 three samples are missing; with only two in the history, the oldest stays lost.
  const std::size_t missing = std::min<std::size_t>(static_cast<std::size_t>(d - 1), datagram.history.size());
  std::vector<PenRecord> out;
  out.reserve(missing + 1);
  // The history is newest first: its first `missing` records, taken backwards, are the lost
  // samples in the order they were made.
  for (std::size_t i = missing; i > 0; --i) out.push_back(datagram.history[i - 1]);
  out.push_back(datagram.record);
  return out;
}

namespace datagram {

// Full length including the three header bytes; 0 marks an unknown kind. It must grow with any
// field added to encode.
std::size_t layout_length(std::uint8_t kind) {
  switch (kind) {
    case kPointerMove: return 11;
    case kPointerPosition: return 7;
    case kScroll: return 13;
    case kZoom: return 8;
    case kWheel: return 7;
    case kPointerDelta: return 7;
    case kGamepad: return 16;
    case kPen: return kPenBase;
    case kCursor: return 12;
    default: return 0;
  }
}

// Maps 0..1 onto 0..65535; 0.5 gives 32767.5, which rounds to 32768.
std::uint16_t to_fraction16(double f) {
  return static_cast<std::uint16_t>(std::lround(clamp_unit(f) * 65535.0));
}

Bytes encode_audio(std::uint16_t seq, bool microphone, std::uint8_t channels, ByteView opus) {
  Bytes out;
  out.reserve(4 + opus.size());
  BeWriter w(out);
  w.u8(microphone ? kMicrophoneAudio : kHostAudio);
  w.u16(seq);
  w.u8(channels);
  w.bytes(opus);
  return out;
}

std::optional<AudioPacket> decode_audio(ByteView bytes) {
  // A 4-byte header with 1 to 1000 bytes of audio.
  if (bytes.size() < 5 || bytes.size() > 1004) return std::nullopt;
  BeReader r(bytes);
  const std::uint8_t kind = *r.u8();
  const std::uint16_t seq = *r.u16();
  const std::uint8_t channels = *r.u8();
  if (kind != kMicrophoneAudio && kind != kHostAudio) return std::nullopt;
  if (channels != 1 && channels != 2) return std::nullopt;
  return AudioPacket{seq, kind == kMicrophoneAudio, channels, r.rest()};
}

Bytes encode_pen(const PenDatagram& pen) {
  Bytes out;
  out.reserve(kPenCounted + kPenRecordSize * pen.history.size());
  BeWriter w(out);
  w.u8(kPen);
  w.u16(pen.seq);
  write_record(w, pen.record);
  // History is only meaningful against a counter; without one the datagram is the bare form.
  if (!pen.counter) return out;
  w.u16(*pen.counter);
  for (const PenRecord& r : pen.history) write_record(w, r);
  return out;
}

std::optional<PenDatagram> decode_pen(ByteView bytes) {
  if (bytes.size() < kPenBase || bytes[0] != kPen) return std::nullopt;
  BeReader r(bytes);
  r.u8();
  PenDatagram pen;
  pen.seq = *r.u16();
  pen.record = *read_record(r);
  if (bytes.size() >= kPenCounted) {
    pen.counter = *r.u16();
    // 35 bytes give (35 - 15) / 10 = 2 records; an incomplete one at the end is ignored.
    const std::size_t n = (bytes.size() - kPenCounted) / kPenRecordSize;
    pen.history.reserve(n);
    for (std::size_t i = 0; i < n; ++i) pen.history.push_back(*read_record(r));
  }
  return pen;
}

std::optional<Region> clamp_region(const Region& q) {
  if (!std::isfinite(q.x) || !std::isfinite(q.y) || !std::isfinite(q.width) || !std::isfinite(q.height)) {
    return std::nullopt;
  }
  const double w = std::clamp(q.width, 0.01, 1.0);
  const double h = std::clamp(q.height, 0.01, 1.0);
  // A region covering practically everything gives none, just like one with a non-finite value.
  if (w >= 0.999 && h >= 0.999) return std::nullopt;
  // The size is settled first, then the corner is moved to fit: x 0.9 with width 0.25 becomes
  // 0.75.
  return Region{std::clamp(q.x, 0.0, 1.0 - w), std::clamp(q.y, 0.0, 1.0 - h), w, h};
}

}  // namespace datagram

}  // namespace varoproto
