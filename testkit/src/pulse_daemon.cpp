// Starting and stopping a private PulseAudio daemon for tests, and the tone helpers that check
// what came through it.
#include "testkit/pulse_daemon.h"

#include <algorithm>

#include <cmath>
#include <fstream>
#include <numbers>
#include <span>

namespace varo::testkit {

namespace {

// Runs a private PulseAudio daemon whose socket, script and log lie in the object's own folder,
// and makes and measures the tones sent through it. Both start functions write a startup script,
// fill argv_ and env_ and hand over to launch(), which waits until pactl gets an answer; restart()
// launches again from the same fields. Queries go through run(), which points pactl at server_,
// and their tab-separated listings are split into rows and cells here. The sample helpers work on
// 16-bit values, with sine_tone() giving interleaved stereo and the measuring functions expecting
// one channel.
std::vector<std::vector<std::string>> table(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::vector<std::string> row;
    // The bound includes end, so an empty last cell is kept: "a\t" gives "a" and "". The min()
    // stops a cell at its own line when the next tab belongs to a later one.
    for (size_t c = at; c <= end;) {
      size_t tab = std::min(text.find('\t', c), end);
      row.push_back(text.substr(c, tab - c));
      c = tab + 1;
    }
    rows.push_back(std::move(row));
    at = end + 1;
  }
  return rows;
}

// The device names of the streams of a "pactl list short" kind, through the devices' indexes.
std::vector<std::string> streams_on(const PulseDaemon& d, const std::string& devices, const std::string& streams) {
  // In these listings a device row starts with its index and name, while a stream row has the
  // index of its device in the second cell; matching the two turns streams into device names.
  std::vector<std::vector<std::string>> named = table(d.run("pactl list short " + devices).output);
  std::vector<std::string> out;
  for (auto& s : table(d.run("pactl list short " + streams).output)) {
    if (s.size() < 2) continue;
    for (auto& n : named)
      if (n.size() > 1 && n[0] == s[1]) out.push_back(n[1]);
  }
  return out;
}

std::vector<std::string> daemon_env(const std::filesystem::path& dir) {
  // The daemon keeps its runtime, state and cookie in the test's folder and never meets the
  // user's own daemon or session bus.
  return {"XDG_RUNTIME_DIR=" + dir.string(), "PULSE_RUNTIME_PATH=" + dir.string(), "XDG_CONFIG_HOME=" + (dir / ".config").string(),
          "PULSE_STATE_PATH=" + dir.string(), "HOME=" + dir.string(), "DBUS_SESSION_BUS_ADDRESS=disabled:",
          "PULSE_SERVER="};
}

}  // namespace

namespace {

// The order of lines matters, as the daemon runs them from top to bottom: a remapped source needs
// its sink's monitor to exist, and the defaults name devices made above them. The first sink
// becomes the default. auth-anonymous=1 lets clients in without the daemon's cookie.
std::string script(const std::filesystem::path& socket, const std::vector<PulseDaemon::Sink>& sinks,
                   const std::optional<std::string>& default_source) {
  std::string out = "load-module module-native-protocol-unix socket=" + socket.string() + " auth-anonymous=1\n";
  for (auto& s : sinks) {
    out += "load-module module-null-sink sink_name=" + s.name + " rate=48000 channels=2" +
           " sink_properties='device.description=\"" + s.description + "\"'\n";
    if (s.source)
      out += "load-module module-remap-source source_name=" + s.name + "_source master=" + s.name +
             ".monitor source_properties='device.description=\"" + s.description + "\"'\n";
  }
  if (!sinks.empty()) out += "set-default-sink " + sinks.front().name + "\n";
  if (default_source) out += "set-default-source " + *default_source + "\n";
  return out;
}

// The daemon has to stay in the foreground to remain the child that stop() ends, and must not
// leave when no client is connected. Module loading stays allowed because unload_sink() removes a
// module at run time.
const std::vector<std::string> kDaemonFlags = {"--daemonize=no",         "--exit-idle-time=-1", "--use-pid-file=no",
                                               "--log-target=stderr",    "--disallow-module-loading=no",
                                               "--realtime=no",          "--high-priority=no"};

}  // namespace

bool PulseDaemon::launch(std::string* why) {
  child_ = std::make_unique<Child>(argv_, dir_ / "pulseaudio.log", env_);
  bool up = wait_until([&] { return child_->running() && run("pactl info >/dev/null 2>&1").code == 0; },
                       std::chrono::seconds(15));
  // The log is copied into the message now, because both start functions destroy the object when
  // this returns false.
  if (!up && why) *why = "pulseaudio did not come up: " + log();
  return up;
}

std::unique_ptr<PulseDaemon> PulseDaemon::start(const std::vector<Sink>& sinks,
                                                std::optional<std::string> default_source, std::string* why) {
  if (!have_program("pulseaudio") || !have_program("pactl")) {
    if (why) *why = "pulseaudio or pactl is not installed";
    return nullptr;
  }
  std::unique_ptr<PulseDaemon> d(new PulseDaemon());
  auto socket = d->dir_ / "native";
  d->server_ = "unix:" + socket.string();
  std::ofstream(d->dir_ / "daemon.pa") << script(socket, sinks, default_source);
  // -n keeps the daemon from loading its default script, so that only the file given with -F sets
  // it up.
  d->argv_ = {"pulseaudio", "-n", "-F", (d->dir_ / "daemon.pa").string()};
  d->argv_.insert(d->argv_.end(), kDaemonFlags.begin(), kDaemonFlags.end());
  d->env_ = daemon_env(d->dir_.path());
  if (!d->launch(why)) return nullptr;
  return d;
}

// Unlike start(), this passes no script on the command line: the daemon finds default.pa by
// itself, as it would for a user. That needs config_home() to be the folder that daemon_env()
// gives as XDG_CONFIG_HOME.
std::unique_ptr<PulseDaemon> PulseDaemon::start_as_user(const std::vector<Sink>& sinks, std::string* why) {
  if (!have_program("pulseaudio") || !have_program("pactl")) {
    if (why) *why = "pulseaudio or pactl is not installed";
    return nullptr;
  }
  std::unique_ptr<PulseDaemon> d(new PulseDaemon());
  auto socket = d->dir_ / "native";
  d->server_ = "unix:" + socket.string();
  std::filesystem::create_directories(d->config_home() / "pulse");
  std::ofstream(d->config_home() / "pulse" / "default.pa") << script(socket, sinks, std::nullopt);
  d->argv_ = {"pulseaudio"};
  d->argv_.insert(d->argv_.end(), kDaemonFlags.begin(), kDaemonFlags.end());
  d->env_ = daemon_env(d->dir_.path());
  if (!d->launch(why)) return nullptr;
  return d;
}

// The script is run afresh at the same socket path, so server_ stays valid and a sink removed by
// unload_sink() is back afterwards.
bool PulseDaemon::restart(std::string* why) {
  if (child_) child_->stop();
  return launch(why);
}

PulseDaemon::~PulseDaemon() {
  if (child_) child_->stop();
}

CommandResult PulseDaemon::run(const std::string& command) const {
  // The assignment stands before the command in the shell's line, so it holds for the first simple
  // command only; in "a | b", b does not get it.
  return run_command("PULSE_SERVER='" + server_ + "' " + command);
}

std::unique_ptr<Child> PulseDaemon::spawn(std::vector<std::string> argv,
                                          std::optional<std::filesystem::path> log) const {
  return std::make_unique<Child>(std::move(argv), std::move(log), std::vector<std::string>{"PULSE_SERVER=" + server_});
}

std::vector<std::string> PulseDaemon::playing_on() const { return streams_on(*this, "sinks", "sink-inputs"); }

std::vector<std::string> PulseDaemon::recording_from() const {
  return streams_on(*this, "sources", "source-outputs");
}

bool PulseDaemon::unload_sink(const std::string& name) const {
  // The spaces put around the arguments and the name make it match a whole argument: "a" does not
  // match sink_name=ab. The first match is unloaded by its module index, the row's first cell.
  for (auto& m : table(run("pactl list short modules").output))
    if (m.size() > 2 && m[1] == "module-null-sink" && (" " + m[2] + " ").find(" sink_name=" + name + " ") != std::string::npos)
      return run("pactl unload-module " + m[0]).code == 0;
  return false;
}

std::string PulseDaemon::log() const { return read_file(dir_ / "pulseaudio.log"); }

// Half a second gives 24000 frames, or 48000 values, with the same value left and right. The
// amplitude is a fraction of full scale and must not exceed 1, or the value no longer fits 16
// bits.
std::vector<int16_t> sine_tone(double hertz, double seconds, double amplitude) {
  auto frames = size_t(seconds * 48000);
  std::vector<int16_t> out(frames * 2);
  for (size_t i = 0; i < frames; ++i) {
    auto v = int16_t(std::lround(amplitude * 32767 * std::sin(2 * std::numbers::pi * hertz * double(i) / 48000)));
    out[2 * i] = out[2 * i + 1] = v;
  }
  return out;
}

void write_samples(const std::filesystem::path& file, const std::vector<int16_t>& samples) {
  std::ofstream out(file, std::ios::binary);
  out.write(reinterpret_cast<const char*>(samples.data()), std::streamsize(samples.size() * sizeof(int16_t)));
}

// Each pair of bytes is joined with the low one first, so 0x34 0x12 gives 0x1234; an odd last byte
// is left out.
std::vector<int16_t> read_samples(const std::filesystem::path& file) {
  auto bytes = read_file(file);
  std::vector<int16_t> out(bytes.size() / 2);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = int16_t(uint16_t(uint8_t(bytes[2 * i])) | uint16_t(uint8_t(bytes[2 * i + 1])) << 8);
  return out;
}

namespace {
double block_tone_strength(std::span<const int16_t> mono, double hertz, int rate) {
  if (mono.empty()) return 0;
  // This is the Goertzel algorithm: a resonator tuned to one frequency, which needs just the last
  // two states instead of a whole spectrum. The result is close to the tone's amplitude, so a sine
  // at half of full scale gives about 0.5.
  double k = 2 * std::cos(2 * std::numbers::pi * hertz / rate);
  double s1 = 0, s2 = 0;
  for (int16_t x : mono) {
    double s0 = double(x) / 32768 + k * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  // Rounding can take a power near zero slightly below it, hence the max() before the square root.
  double power = s1 * s1 + s2 * s2 - k * s1 * s2;
  // A full-scale sine over n samples gives a power of about (n / 2)^2.
  return 2 * std::sqrt(std::max(power, 0.0)) / double(mono.size());
}
}  // namespace

// Measures over the whole recording, so silence lowers the result: a full-scale tone that fills
// half of it gives about 0.5.
double tone_strength(const std::vector<int16_t>& mono, double hertz, int rate) {
  return block_tone_strength(mono, hertz, rate);
}

// Takes the median distance between upward zero crossings, so a few gaps or clicks hardly move it.
// Distances are whole samples at 48000 Hz: 440 Hz has periods of 109 or 110 samples, and a median
// of 109 gives about 440.4. With fewer than two crossings the result is 0.
double crossing_hertz(const std::vector<int16_t>& mono) {
  std::vector<size_t> periods;
  size_t last = 0;
  for (size_t i = 1; i < mono.size(); ++i)
    if (mono[i - 1] < 0 && mono[i] >= 0) {
      // last is 0 until the first crossing, which no real crossing can be, as i starts at 1.
      if (last) periods.push_back(i - last);
      last = i;
    }
  if (periods.empty()) return 0;
  std::nth_element(periods.begin(), periods.begin() + long(periods.size() / 2), periods.end());
  return 48000.0 / double(periods[periods.size() / 2]);
}

double peak_tone_strength(const std::vector<int16_t>& mono, double hertz, int rate) {
  // The strongest tenth of a second: a busy machine leaves short silences where a stream
  // refilled, and an idle null sink's monitor starts quiet; what counts is the tone's level
  // where it is heard.
  size_t block = size_t(rate / 10);
  if (mono.size() <= block) return block_tone_strength(mono, hertz, rate);
  double best = 0;
  // Blocks overlap by half, so a tone need not line up with them: at 48000 Hz they are 4800
  // samples long and start every 2400, and any stretch of 7200 samples holds a whole one.
  for (size_t at = 0; at + block <= mono.size(); at += block / 2)
    best = std::max(best, block_tone_strength(std::span(mono).subspan(at, block), hertz, rate));
  return best;
}

// Turns interleaved stereo, such as sine_tone() makes, into the single channel the measuring
// functions take. A last sample without its partner is dropped.
std::vector<int16_t> left_channel(const std::vector<int16_t>& stereo) {
  std::vector<int16_t> out;
  out.reserve(stereo.size() / 2);
  for (size_t i = 0; i + 1 < stereo.size(); i += 2) out.push_back(stereo[i]);
  return out;
}

}  // namespace varo::testkit
