// The client session's sound: the host's sound from the receiver to the speaker thread, and the
// microphone's samples from the microphone thread to the host as numbered Opus packets.
#include <vector>

#include "base/log.h"
#include "client_session_inside.h"
#include "client/session/client_session.h"

namespace varopane::client::session {

using varoproto::ControlMessage;
using varoproto::Kind;

void ClientSession::set_sound(bool on) {
  {
    std::lock_guard lock(sound_mu_);
    sound_->sound_on = on;
    if (!on) sound_->sound_receiver.reset();
  }
  send(ControlMessage::make<Kind::Audio>({.enabled = on}));
}

void ClientSession::handle_host_sound(const varoproto::AudioPacket& packet) {
  std::lock_guard lock(sound_mu_);
  if (!sound_->sound_on) return;
  // Makes the receiver on the first packet and again when the channel count changes; a decoder
  // that cannot be made costs this packet only.
  varoaudio::receive_packet(sound_->sound_receiver, packet);
}

std::size_t ClientSession::read_sound(std::span<std::int16_t> block) {
  std::lock_guard lock(sound_mu_);
  return varoaudio::read_stereo(sound_->sound_receiver, block);
}

varo::Status ClientSession::set_microphone(bool on) {
  {
    std::lock_guard lock(sound_mu_);
    sound_->mic_seq = 0;
    sound_->mic_encoder.reset();
    if (on) {
      varo::Result<varoaudio::AudioEncoder> made = make_mic_encoder_();
      if (!made) {
        VARO_WARN(kTarget, "the microphone could not start: {}", made.error().text());
        return std::move(made).error().context("the microphone could not start");
      }
      sound_->mic_encoder.emplace(std::move(*made));
    }
  }
  send(ControlMessage::make<Kind::Mic>({.enabled = on}));
  return varo::ok();
}

void ClientSession::send_microphone(std::span<const std::int16_t> samples) {
  std::vector<varolink::Bytes> packets;
  {
    std::lock_guard lock(sound_mu_);
    auto& sound = *sound_;
    if (!sound.mic_encoder) return;
    for (const auto& frame : sound.mic_encoder->push(samples)) {
      // Silence is neither sent nor numbered.
      if (varoaudio::is_silent(frame)) continue;
      auto opus = sound.mic_encoder->encode_frame(frame);
      if (!opus) continue;
      packets.push_back(varoproto::datagram::encode_audio(sound.mic_seq++, true, 1, *opus));
    }
  }
  for (const auto& packet : packets) link_->send_datagram(packet);
}

}  // namespace varopane::client::session
