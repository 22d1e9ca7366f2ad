// The Opus codec layer shared by every sound path: encoder and decoder over libopus, the cutting
// of captured PCM into 20 ms frames, and the bounded receive buffer between network and device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <vector>

#include "base/error.h"
#include "protocol/datagram.h"

namespace varoaudio {

// Sound inside the system is interleaved signed 16-bit PCM at 48 kHz with one or two channels.
inline constexpr int kSampleRate = 48000;
inline constexpr std::size_t kFrameSamples = 960;  // per channel: 20 ms
inline constexpr std::size_t kMaxPacket = 1000;    // bytes of one Opus packet
inline constexpr std::int32_t kMinBitrate = 6000;
inline constexpr std::int32_t kMaxBitrate = 256000;

// Samples of one frame (all channels) for a channel count.
inline constexpr std::size_t frame_samples(int channels) {
  return kFrameSamples * static_cast<std::size_t>(channels);
}

// A frame whose every sample lies within -2..2: senders neither encode nor number it.
bool is_silent(std::span<const std::int16_t> frame);

// Holds captured samples until a whole frame is there. Every encoder carries one of its channel
// count (AudioEncoder::push); a capture loop may also keep its own beside the encoder.
class FrameCutter {
 public:
  explicit FrameCutter(int channels) : channels_(channels) {}
  // Appends interleaved samples and takes out every whole frame, oldest first.
  std::vector<std::vector<std::int16_t>> push(std::span<const std::int16_t> samples);
  std::size_t pending() const { return pending_.size(); }
  int channels() const { return channels_; }

 private:
  std::vector<std::int16_t> pending_;
  int channels_;
};

// An Opus encoder at 48 kHz with in-band error correction and 5 % expected loss, with the
// samples not yet cut into frames, which go when the encoder is replaced.
class AudioEncoder {
 public:
  // channels 1 or 2; voice picks the voice-over-IP application over general audio.
  [[nodiscard]] static varo::Result<AudioEncoder> create(int channels, bool voice, std::int32_t bitrate);

  AudioEncoder(AudioEncoder&& other) noexcept;
  AudioEncoder& operator=(AudioEncoder&& other) noexcept;
  AudioEncoder(const AudioEncoder&) = delete;
  AudioEncoder& operator=(const AudioEncoder&) = delete;
  ~AudioEncoder();

  // Clamped into 6000..256000 bit/s.
  [[nodiscard]] varo::Status set_bitrate(std::int32_t bitrate);
  // The bitrate libopus holds now.
  [[nodiscard]] varo::Result<std::int32_t> bitrate() const;
  // Appends interleaved samples to the pending ones and takes out every whole frame, oldest
  // first; it does not encode.
  std::vector<std::vector<std::int16_t>> push(std::span<const std::int16_t> samples) {
    return pending_.push(samples);
  }
  std::size_t pending() const { return pending_.pending(); }
  // Exactly one frame (960 x channels interleaved samples) into one packet of at most 1000 bytes.
  [[nodiscard]] varo::Result<std::vector<std::uint8_t>> encode_frame(std::span<const std::int16_t> samples);
  int channels() const { return channels_; }

 private:
  struct State;
  AudioEncoder(State* state, int channels) : state_(state), channels_(channels), pending_(channels) {}
  State* state_ = nullptr;
  int channels_ = 0;
  FrameCutter pending_;
};

// An Opus decoder at 48 kHz.
class AudioDecoder {
 public:
  [[nodiscard]] static varo::Result<AudioDecoder> create(int channels);

  AudioDecoder(AudioDecoder&& other) noexcept;
  AudioDecoder& operator=(AudioDecoder&& other) noexcept;
  AudioDecoder(const AudioDecoder&) = delete;
  AudioDecoder& operator=(const AudioDecoder&) = delete;
  ~AudioDecoder();

  // One frame of 960 x channels samples from a packet, or a concealed frame for a lost packet
  // when none is given.
  [[nodiscard]] varo::Result<std::vector<std::int16_t>> decode(
      std::optional<std::span<const std::uint8_t>> packet);
  int channels() const { return channels_; }

 private:
  struct State;
  AudioDecoder(State* state, int channels) : state_(state), channels_(channels) {}
  State* state_ = nullptr;
  int channels_ = 0;
};

// The receive buffer of one incoming packet stream: puts numbered packets in order, conceals
// short gaps, and keeps at most 200 ms so a stalled reader never plays far behind. Not locked:
// its owner keeps it behind one lock for both push and read_stereo.
class AudioReceiver {
 public:
  static constexpr std::size_t kCapFrames = 10;    // 200 ms: the most kept after a push
  static constexpr std::size_t kRefillFrames = 3;  // 60 ms: kept after a cut, and needed to play again

  // The decoder's error passes through.
  [[nodiscard]] static varo::Result<AudioReceiver> create(int channels);
  explicit AudioReceiver(AudioDecoder decoder);

  // Takes one packet with its sequence number; packets it cannot use are dropped.
  void push(std::uint16_t seq, std::span<const std::uint8_t> packet);
  // Fills a block of interleaved stereo samples (mono doubled into both sides), the rest with
  // zeros; returns how many of the block's samples carry received sound.
  std::size_t read_stereo(std::span<std::int16_t> block);

  // Decoded interleaved samples, oldest first; readers take from the front.
  std::deque<std::int16_t>& samples() { return queue_; }
  const std::deque<std::int16_t>& samples() const { return queue_; }
  int channels() const { return channels_; }
  // While set, readers take nothing and play silence until 60 ms have built up.
  bool refilling() const { return refill_; }
  void set_refilling(bool on) { refill_ = on; }
  std::optional<std::uint16_t> next_seq() const { return next_seq_; }

 private:
  void cap();
  std::deque<std::int16_t> queue_;
  AudioDecoder decoder_;
  int channels_;
  std::optional<std::uint16_t> next_seq_;
  bool refill_ = true;
};

// What both playback sides do with a sound packet read from a datagram: make the receiver on a
// stream's first packet and afresh when the channel count changes, then push. When a receiver
// cannot be made the slot stays empty and the packet is dropped.
void receive_packet(std::optional<AudioReceiver>& receiver, const varoproto::AudioPacket& packet);
// read_stereo of the receiver, or a silent block counting nothing when there is none yet.
std::size_t read_stereo(std::optional<AudioReceiver>& receiver, std::span<std::int16_t> block);

}  // namespace varoaudio
