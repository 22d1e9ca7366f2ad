// The speaker object and the microphone's downmix.
#include "client/speaker.h"

namespace varopane_client::sound {
namespace {

// Averages the first two channels of interleaved sound into mono, and supplies a speaker whose
// start fails with a message and whose stop does nothing.
class UnbuiltSpeaker final : public Speaker {
 public:
  varo::Status start(SoundSource) override { return varo::fail("sound playback is not available in this build"); }
  void stop() override {}
};

}  // namespace

std::vector<int16_t> to_mono(std::span<const int16_t> interleaved, size_t channels) {
  // At least two, so that reading interleaved[i + 1] stays inside the frame.
  channels = std::max<size_t>(channels, 2);
  std::vector<int16_t> out;
  out.reserve(interleaved.size() / channels);
  for (size_t i = 0; i + channels <= interleaved.size(); i += channels)
    out.push_back(int16_t((int32_t(interleaved[i]) + int32_t(interleaved[i + 1])) / 2));
  return out;
}

std::unique_ptr<Speaker> new_speaker() { return std::make_unique<UnbuiltSpeaker>(); }

}  // namespace varopane_client::sound
