// A private PulseAudio daemon for tests: its own runtime folder and socket, null sinks at
// 48 kHz with the descriptions a test asks for, stopped by its pid when dropped.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "testkit/testkit.h"

namespace varo::testkit {

class PulseDaemon {
 public:
  struct Sink {
    std::string name;         // the sink's name ("speakers")
    std::string description;  // what people read ("Speakers (Host)")
    // Also a microphone: the source "<name>_source" of the same description over the sink's
    // monitor, which is no monitor to whoever lists the sources, so that what is played into
    // the sink is what the microphone hears.
    bool source = false;
  };
  // Starts a daemon with these sinks, the first one the default sink; `default_source` names
  // the default source (for instance "mic_source"), else the server's choice, the default
  // sink's monitor. nullptr when pulseaudio is missing or did not come up (`why` then says what
  // happened).
  static std::unique_ptr<PulseDaemon> start(const std::vector<Sink>& sinks,
                                            std::optional<std::string> default_source = std::nullopt,
                                            std::string* why = nullptr);
  // A daemon as a user's own sound server: its HOME is its folder, where it reads
  // .config/pulse/default.pa (below config_home()) as a user's daemon does; the file is written
  // first with these sinks (and the socket), and whatever is added to it is read at every restart.
  static std::unique_ptr<PulseDaemon> start_as_user(const std::vector<Sink>& sinks, std::string* why = nullptr);
  // Stops the daemon and starts it again on its folder; false (with `why`) when it did not come up.
  bool restart(std::string* why = nullptr);
  std::filesystem::path config_home() const { return dir_ / ".config"; }
  ~PulseDaemon();
  PulseDaemon(const PulseDaemon&) = delete;
  PulseDaemon& operator=(const PulseDaemon&) = delete;

  // "unix:/path/native", as PULSE_SERVER takes it.
  const std::string& server() const { return server_; }
  // Runs a PulseAudio tool ("pactl ...", "paplay ...") against this daemon through /bin/sh.
  CommandResult run(const std::string& command) const;
  // Starts a PulseAudio tool against this daemon as a child process.
  std::unique_ptr<Child> spawn(std::vector<std::string> argv, std::optional<std::filesystem::path> log = {}) const;
  // The sinks that playback streams play on, and the sources that recordings record from,
  // one entry per stream, as the daemon lists them.
  std::vector<std::string> playing_on() const;
  std::vector<std::string> recording_from() const;
  // Unloads the null sink of this name.
  bool unload_sink(const std::string& name) const;
  std::string log() const;
  const std::filesystem::path& folder() const { return dir_.path(); }

 private:
  PulseDaemon() = default;
  bool launch(std::string* why);
  TempDir dir_;
  std::string server_;
  std::vector<std::string> argv_;
  std::vector<std::string> env_;
  std::unique_ptr<Child> child_;
};

// Interleaved 16-bit stereo of a sine tone (amplitude in 0..1) at 48 kHz.
std::vector<int16_t> sine_tone(double hertz, double seconds, double amplitude = 0.5);
// Writes raw 16-bit little-endian samples to a file (for paplay --raw).
void write_samples(const std::filesystem::path& file, const std::vector<int16_t>& samples);
// The samples of a raw 16-bit little-endian file (from parec --raw).
std::vector<int16_t> read_samples(const std::filesystem::path& file);
// The strength of one frequency in a run of mono samples (Goertzel), relative to full scale.
double tone_strength(const std::vector<int16_t>& mono, double hertz, int rate = 48000);
// The same in the run's strongest tenth of a second: a tone through a real sound server may
// come with short silences (an idle sink's monitor starts quiet; a busy machine refills late).
double peak_tone_strength(const std::vector<int16_t>& mono, double hertz, int rate = 48000);
// The frequency of mono samples at 48 kHz from the median distance between upward zero
// crossings, which a gap of silence does not move; 0 without two crossings.
double crossing_hertz(const std::vector<int16_t>& mono);
// The left channel of interleaved stereo.
std::vector<int16_t> left_channel(const std::vector<int16_t>& stereo);

}  // namespace varo::testkit
