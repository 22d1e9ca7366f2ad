// libopus driven with the system's fixed settings, and the receive buffer's ordering,
// concealment and bounds.
#include "audio/opus.h"

#include <fmt/core.h>
#include <opus/opus.h>

#include <algorithm>
#include <utility>

namespace varoaudio {

namespace {

// Turns PCM into Opus packets and numbered packets back into a steady stereo stream. Captured
// samples are cut into 20 ms frames and encoded one at a time; on the other side a receiver orders
// packets by sequence number, decodes them into a sample queue, and a reader drains that queue
// block by block. Push and read share the queue and the refill flag: a long gap or an underrun
// sets the flag, and a read clears it once 60 ms are queued. Encoders and decoders each own one
// libopus state, handed on by moves.
constexpr int kVoipApplication = OPUS_APPLICATION_VOIP;    // 2048
constexpr int kAudioApplication = OPUS_APPLICATION_AUDIO;  // 2049
constexpr int kExpectedLossPercent = 5;
constexpr std::uint16_t kLateOrRepeated = 32768;
constexpr std::uint16_t kLongestConcealedGap = 3;

static_assert(kVoipApplication == 2048 && kAudioApplication == 2049);

// The step ends up in front of the code, as in "decoding: Opus error -4".
varo::Error opus_error(std::string_view step, int code) {
  return varo::Error(fmt::format("Opus error {}", code)).context(std::string(step));
}

// Later code relies on this check: read_stereo treats whatever is not 2 channels as mono.
varo::Status check_channels(int channels) {
  if (channels != 1 && channels != 2)
    return varo::fail(fmt::format("{} channels: Opus here takes 1 or 2", channels));
  return varo::ok();
}

}  // namespace

bool is_silent(std::span<const std::int16_t> frame) {
  // An empty frame counts as silent too, since all_of holds for an empty range.
  return std::all_of(frame.begin(), frame.end(), [](std::int16_t s) { return s >= -2 && s <= 2; });
}

// ---- Encoder -------------------------------------------------------------------------------

struct AudioEncoder::State {
  OpusEncoder* opus = nullptr;
};

varo::Result<AudioEncoder> AudioEncoder::create(int channels, bool voice, std::int32_t bitrate) {
  if (varo::Status s = check_channels(channels); !s) return std::move(s).error();
  int code = OPUS_OK;
  OpusEncoder* opus =
      opus_encoder_create(kSampleRate, channels, voice ? kVoipApplication : kAudioApplication, &code);
  if (code < 0) {
    if (opus) opus_encoder_destroy(opus);
    return opus_error("creating the encoder", code);
  }
  if (!opus) return varo::fail("creating the encoder: no memory");
  // From here the encoder owns the state, so every failure below releases it once.
  AudioEncoder encoder(new State{opus}, channels);
  if (varo::Status s = encoder.set_bitrate(bitrate); !s) return std::move(s).error();
  if (int r = opus_encoder_ctl(opus, OPUS_SET_INBAND_FEC(1)); r < 0)
    return opus_error("turning on error correction", r);
  if (int r = opus_encoder_ctl(opus, OPUS_SET_PACKET_LOSS_PERC(kExpectedLossPercent)); r < 0)
    return opus_error("setting the expected loss", r);
  // Copying is deleted, so the encoder is moved into the result and the emptied local destroys
  // nothing.
  return encoder;
}

// Leaves the source without a state, so its destructor returns early and libopus memory is freed
// once. A moved-from encoder may only be destroyed or assigned to, because its codec calls would
// dereference null.
AudioEncoder::AudioEncoder(AudioEncoder&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)),
      channels_(other.channels_),
      pending_(std::move(other.pending_)) {}

AudioEncoder& AudioEncoder::operator=(AudioEncoder&& other) noexcept {
  if (this != &other) {
    // Takes over the old state and unfinished samples, and releases them at the end of this block;
    // without it the next line would leak the old state.
    AudioEncoder gone(std::move(*this));
    state_ = std::exchange(other.state_, nullptr);
    channels_ = other.channels_;
    pending_ = std::move(other.pending_);
  }
  return *this;
}

AudioEncoder::~AudioEncoder() {
  if (!state_) return;
  opus_encoder_destroy(state_->opus);
  delete state_;
}

varo::Status AudioEncoder::set_bitrate(std::int32_t bitrate) {
  // 6000 and below give 6000, 6001 stays, 500000 becomes 256000. Clamping first also keeps
  // libopus's negative special values, automatic and maximum, from getting through: they become
  // 6000.
  std::int32_t value = bitrate < kMinBitrate + 1 ? kMinBitrate : std::min(bitrate, kMaxBitrate);
  if (int r = opus_encoder_ctl(state_->opus, OPUS_SET_BITRATE(value)); r < 0)
    return opus_error("setting the bitrate", r);
  return varo::ok();
}

varo::Result<std::int32_t> AudioEncoder::bitrate() const {
  opus_int32 value = 0;
  if (int r = opus_encoder_ctl(state_->opus, OPUS_GET_BITRATE(&value)); r < 0)
    return opus_error("reading the bitrate", r);
  return static_cast<std::int32_t>(value);
}

varo::Result<std::vector<std::uint8_t>> AudioEncoder::encode_frame(std::span<const std::int16_t> samples) {
  // opus_encode gets only a pointer and a per-channel count, so a shorter span would be read past
  // its end. Stereo needs 1920 samples, mono 960.
  const std::size_t expected = frame_samples(channels_);
  if (samples.size() != expected)
    return varo::fail(fmt::format("a frame is {} samples, not {}", expected, samples.size()));
  std::vector<std::uint8_t> packet(kMaxPacket);
  opus_int32 n = opus_encode(state_->opus, samples.data(), static_cast<int>(kFrameSamples), packet.data(),
                             static_cast<opus_int32>(packet.size()));
  if (n < 0) return opus_error("encoding", n);
  // Until here the vector has the full 1000 bytes offered to libopus; n is how many it used.
  packet.resize(std::min(static_cast<std::size_t>(n), kMaxPacket));
  return packet;
}

// ---- Frame cutting ---------------------------------------------------------------------------

std::vector<std::vector<std::int16_t>> FrameCutter::push(std::span<const std::int16_t> samples) {
  pending_.insert(pending_.end(), samples.begin(), samples.end());
  const std::size_t frame = frame_samples(channels_);
  std::vector<std::vector<std::int16_t>> frames;
  // Counts samples already copied into frames, so the front of the vector is erased once after the
  // loop. With 1000 mono samples pending, one frame is cut and 40 stay; 920 more complete the
  // next.
  std::size_t taken = 0;
  while (pending_.size() - taken >= frame) {
    frames.emplace_back(pending_.begin() + static_cast<std::ptrdiff_t>(taken),
                        pending_.begin() + static_cast<std::ptrdiff_t>(taken + frame));
    taken += frame;
  }
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(taken));
  return frames;
}

// ---- Decoder -------------------------------------------------------------------------------

struct AudioDecoder::State {
  OpusDecoder* opus = nullptr;
};

varo::Result<AudioDecoder> AudioDecoder::create(int channels) {
  if (varo::Status s = check_channels(channels); !s) return std::move(s).error();
  int code = OPUS_OK;
  OpusDecoder* opus = opus_decoder_create(kSampleRate, channels, &code);
  if (code < 0) {
    if (opus) opus_decoder_destroy(opus);
    return opus_error("creating the decoder", code);
  }
  if (!opus) return varo::fail("creating the decoder: no memory");
  return AudioDecoder(new State{opus}, channels);
}

AudioDecoder::AudioDecoder(AudioDecoder&& other) noexcept
    : state_(std::exchange(other.state_, nullptr)), channels_(other.channels_) {}

AudioDecoder& AudioDecoder::operator=(AudioDecoder&& other) noexcept {
  if (this != &other) {
    AudioDecoder gone(std::move(*this));
    state_ = std::exchange(other.state_, nullptr);
    channels_ = other.channels_;
  }
  return *this;
}

AudioDecoder::~AudioDecoder() {
  if (!state_) return;
  opus_decoder_destroy(state_->opus);
  delete state_;
}

varo::Result<std::vector<std::int16_t>> AudioDecoder::decode(
    std::optional<std::span<const std::uint8_t>> packet) {
  // An empty packet is refused here because libopus takes missing data as a lost packet and would
  // conceal it; only nullopt may ask for that.
  if (packet && (packet->empty() || packet->size() > kMaxPacket))
    return varo::fail(fmt::format("a packet of {} bytes", packet->size()));
  std::vector<std::int16_t> frame(frame_samples(channels_));
  int n = opus_decode(state_->opus, packet ? packet->data() : nullptr,
                      packet ? static_cast<opus_int32>(packet->size()) : 0, frame.data(),
                      static_cast<int>(kFrameSamples), 0);
  if (n < 0) return opus_error("decoding", n);
  // Shorter packets are valid Opus but refused: one of 10 ms gives 480 samples. A success is thus
  // a full 20 ms frame.
  if (static_cast<std::size_t>(n) != kFrameSamples)
    return varo::fail(fmt::format("a packet of {} samples, not {}", n, kFrameSamples));
  return frame;
}

// ---- Receive buffer --------------------------------------------------------------------------

varo::Result<AudioReceiver> AudioReceiver::create(int channels) {
  varo::Result<AudioDecoder> decoder = AudioDecoder::create(channels);
  if (!decoder) return std::move(decoder).error();
  return AudioReceiver(std::move(*decoder));
}

AudioReceiver::AudioReceiver(AudioDecoder decoder)
    : decoder_(std::move(decoder)), channels_(decoder_.channels()) {}

void AudioReceiver::push(std::uint16_t seq, std::span<const std::uint8_t> packet) {
  if (next_seq_) {
    // The cast wraps the difference to 16 bits, so order survives the step from 65535 to 0. With
    // 11 expected, 13 gives 2 (two frames concealed), while 10 gives 65535 and counts as late.
    // Concealment must precede decoding the new packet, as it continues from the decoder's last
    // state. A gap above 3 only sets the refill flag; sound already queued stays and counts toward
    // the 60 ms.
    const auto gap = static_cast<std::uint16_t>(seq - *next_seq_);
    if (gap >= kLateOrRepeated) return;  // late or repeated: the expected number stays
    if (gap >= 1 && gap <= kLongestConcealedGap) {
      for (std::uint16_t i = 0; i < gap; ++i) {
        varo::Result<std::vector<std::int16_t>> concealed = decoder_.decode(std::nullopt);
        if (concealed) queue_.insert(queue_.end(), concealed->begin(), concealed->end());
      }
    } else if (gap > kLongestConcealedGap) {
      // Too much made-up sound would only add delay: start over from what arrives now.
      refill_ = true;
    }
  }
  // Moves on before decoding, so a packet that fails to decode is not waited for again.
  next_seq_ = static_cast<std::uint16_t>(seq + 1);
  // A failure here adds nothing to the queue, not even a concealed frame.
  varo::Result<std::vector<std::int16_t>> frame = decoder_.decode(packet);
  if (frame) queue_.insert(queue_.end(), frame->begin(), frame->end());
  // Also after a packet that failed to decode: concealed frames alone may pass the bound.
  cap();
}

void AudioReceiver::cap() {
  const std::size_t most = kCapFrames * frame_samples(channels_);
  const std::size_t keep = kRefillFrames * frame_samples(channels_);
  // Exactly 200 ms is left alone; an eleventh frame cuts the queue to the newest three. For stereo
  // that is from 21120 samples to 5760. Cutting well below the limit leaves room for seven more
  // frames before the next cut.
  if (queue_.size() > most) queue_.erase(queue_.begin(), queue_.end() - static_cast<std::ptrdiff_t>(keep));
}

std::size_t AudioReceiver::read_stereo(std::span<std::int16_t> block) {
  // Counted in queue samples: a block of 1920 takes 1920 from a stereo queue but 960 from a mono
  // one.
  const std::size_t wanted = channels_ == 2 ? block.size() : block.size() / 2;
  bool waiting = false;
  std::size_t taken = 0;
  // The check comes before taking anything, so the read that finds 60 ms queued already plays. A
  // waiting read leaves the queue untouched and returns 0.
  if (refill_) {
    if (queue_.size() >= kRefillFrames * frame_samples(channels_))
      refill_ = false;
    else
      waiting = true;
  }
  if (!waiting) taken = std::min(queue_.size(), wanted);
  std::size_t written = 0;
  if (channels_ == 2) {
    std::copy_n(queue_.begin(), taken, block.begin());
    written = taken;
  } else {
    for (std::size_t i = 0; i < taken; ++i) block[2 * i] = block[2 * i + 1] = queue_[i];
    written = 2 * taken;
  }
  queue_.erase(queue_.begin(), queue_.begin() + static_cast<std::ptrdiff_t>(taken));
  // Callers' old block contents would otherwise be played after the received part.
  std::fill(block.begin() + static_cast<std::ptrdiff_t>(written), block.end(), std::int16_t{0});
  // An underrun: wait until 60 ms have built up again rather than play in fits and starts.
  if (taken < wanted && !waiting) refill_ = true;
  return written;
}

void receive_packet(std::optional<AudioReceiver>& receiver, const varoproto::AudioPacket& packet) {
  if (!receiver || receiver->channels() != packet.channels) {
    // Old queued samples have the other channel layout, so they go along with the old numbering.
    // Emptying the slot first also means a failed creation leaves no outdated receiver, and the
    // next packet tries again.
    receiver.reset();
    varo::Result<AudioReceiver> made = AudioReceiver::create(packet.channels);
    if (!made) return;
    receiver.emplace(std::move(*made));
  }
  receiver->push(packet.seq, packet.opus);
}

std::size_t read_stereo(std::optional<AudioReceiver>& receiver, std::span<std::int16_t> block) {
  if (!receiver) {
    std::fill(block.begin(), block.end(), std::int16_t{0});
    return 0;
  }
  return receiver->read_stereo(block);
}

}  // namespace varoaudio
