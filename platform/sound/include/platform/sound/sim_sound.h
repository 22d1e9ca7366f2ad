// A simulated sound system: scripted devices, defaults and failures, recordings fed by the test
// and playback kept for it to read. Deterministic: a playback stream plays 10 ms of what it
// holds at each pump, never by the clock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "platform/sound/sound.h"

namespace varoplatform::sound {

class SimSoundWorld : public std::enable_shared_from_this<SimSoundWorld> {
 public:
  static std::shared_ptr<SimSoundWorld> make() { return std::shared_ptr<SimSoundWorld>(new SimSoundWorld()); }

  // A backend whose systems see this world.
  SoundBackend backend();

  void add_device(Flow flow, Device device);
  // The device goes; its streams fail at their next call.
  void remove_device(const std::string& id);
  void set_default(Flow flow, std::optional<std::string> id);
  // While set, connecting fails with this cause.
  void fail_connect(std::optional<std::string> cause);
  // While set, opening this device fails with this cause.
  void fail_open(const std::string& id, std::optional<std::string> cause);
  // Samples (interleaved stereo) the device records next: a microphone's input, or, for a
  // playback device, what it plays as a loopback recording hears it.
  void feed(const std::string& id, const std::vector<std::int16_t>& samples);
  // Everything played into the device so far, interleaved stereo.
  std::vector<std::int16_t> played(const std::string& id) const;
  // Streams of the device open now.
  int open_streams(const std::string& id) const;
  // The most frames any playback stream of the device held after a write.
  std::size_t most_queued_frames(const std::string& id) const;
  // Connections open now, and made since the world began (one per device attempt).
  int connections() const;
  int connections_made() const;

  // For the simulated streams and systems.
  struct State;
  std::shared_ptr<State> state() const { return state_; }

 private:
  SimSoundWorld();
  std::shared_ptr<State> state_;
};

}  // namespace varoplatform::sound
