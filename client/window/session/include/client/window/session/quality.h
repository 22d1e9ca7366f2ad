// The picture quality page's rules and the window picker's keys: the bitrate steps, the text
// of a step, turning the quality choices into one "quality" message once the user stops
// changing them, and moving through the host's windows by keyboard.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "client/window/session/session.h"

namespace varopane::client::quality {

inline constexpr std::array<uint64_t, 20> kBitrateSteps = {
    500000,   1000000,  1500000,  2000000,  3000000,  4000000,  5000000,  6000000,  8000000,  10000000,
    12000000, 15000000, 20000000, 25000000, 30000000, 40000000, 50000000, 60000000, 80000000, 100000000};
inline constexpr std::array<uint32_t, 7> kFrameRates = {15, 24, 30, 45, 60, 90, 120};
// A change is sent once the choices have stood still this long (at once when the page closes).
inline constexpr auto kSettle = std::chrono::milliseconds(250);

// The index of the step nearest the value; the lower on a tie.
size_t nearest_step(uint64_t bits_per_second);
// "0.5 Mbit/s", "1 Mbit/s", "1.5 Mbit/s", "100 Mbit/s".
std::string megabits_text(uint64_t bits_per_second);

// The page's line about the stream: what the host sends and aims for, and what arrived in the
// last second; "Waiting for the host." before the host has described a stream.
std::string stream_text(const std::optional<varoproto::StreamDescription>& stream, double megabits, double frames);

// The session's `send_quality`: sends the pending choice when forced or settled, once. Without
// "quality" offered the pending change is dropped. True when a message went out.
bool send_quality(Session& s, bool force, varo::Clock::time_point now, varopane::client::book::input::InputSink& sink);

// The window picker's keyboard position: the highlighted window's index, else the first window
// that has the keyboard, else 0.
size_t picker_position(std::span<const varoproto::WindowInfo> windows, std::optional<uint64_t> highlighted);
enum class PickerKey : uint8_t { Home, End, Down, Up };
// The position after a key, within the list.
size_t move_position(size_t position, size_t count, PickerKey key);

// What the quality page works on; the session view passes the session's values and takes the
// changed ones back.
struct QualityValues {
  bool done = false;
  std::string status;
  bool offers_quality = false;
  bool data_saver_on = false;
  std::optional<uint64_t> bitrate;
  uint64_t stream_bitrate = 10000000;
  uint32_t resolution = 100;
  bool offers_frame_rate = false;
  uint32_t frame_rate = 60;
};

// The closing note of the quality page, when one applies.
std::optional<std::string> closing_note(const QualityValues& v);

}  // namespace varopane::client::quality
