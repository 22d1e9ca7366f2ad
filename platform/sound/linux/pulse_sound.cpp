// Sound devices on PulseAudio through its asynchronous API: a playback device is a sink, a
// microphone a source, a loopback recording a record stream on the sink's monitor. Each
// connection owns its own main loop, which the owning thread drives (pump) with no thread of
// libpulse's own; waits for the server are bounded so a stuck daemon cannot hang a caller.
#include <pulse/pulseaudio.h>

#include <chrono>
#include <cstring>
#include <type_traits>

#include "platform/sound/sound.h"

namespace varoplatform::sound {
namespace {

using namespace std::chrono_literals;

constexpr std::size_t kFrameBytes = 4;
constexpr std::uint32_t kMaxBytes = kBufferFrames * kFrameBytes;  // 100 ms
constexpr std::uint32_t kTargetBytes = 1920 * kFrameBytes;        // 40 ms queued at most
constexpr std::uint32_t kBlockBytes = 480 * kFrameBytes;          // 10 ms
constexpr auto kWaitLimit = 5s;

const pa_sample_spec kSpec{PA_SAMPLE_S16LE, kRate, kChannels};

// The main loop and context of one connection, shared by the connection and its streams so
// neither outlives the other's libpulse objects.
struct Connection {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;

  ~Connection() {
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }

  varo::Error error() const { return varo::Error(pa_strerror(pa_context_errno(context))); }

  bool broken() const {
    auto s = pa_context_get_state(context);
    return s == PA_CONTEXT_FAILED || s == PA_CONTEXT_TERMINATED;
  }

  // Runs the loop until `done` holds, the connection breaks or the wait limit passes.
  template <class Done>
  varo::Status wait(Done done) {
    auto deadline = std::chrono::steady_clock::now() + kWaitLimit;
    while (!done()) {
      if (broken()) return error();
      if (std::chrono::steady_clock::now() >= deadline) return varo::fail("the sound server did not answer");
      if (pa_mainloop_prepare(loop, 50'000) < 0 || pa_mainloop_poll(loop) < 0 || pa_mainloop_dispatch(loop) < 0)
        return varo::fail("the sound server's loop stopped");
    }
    return varo::ok();
  }

  // Waits for an operation to finish and lets it go.
  varo::Status finish(pa_operation* op) {
    if (!op) return error();
    auto status = wait([&] { return pa_operation_get_state(op) != PA_OPERATION_RUNNING; });
    pa_operation_unref(op);
    return status;
  }

  varo::Status pump() {
    if (broken()) return error();
    for (int i = 0; i < 64; ++i) {
      int n = pa_mainloop_iterate(loop, 0, nullptr);
      if (n < 0) return varo::fail("the sound server's loop stopped");
      if (n == 0) break;
    }
    if (broken()) return error();
    return varo::ok();
  }
};

struct DeviceEntry {
  Device device;
  std::string monitor;             // sinks: their monitor source
  bool monitor_of_a_sink = false;  // sources: one that records what a sink plays
};

struct Listing {
  std::vector<DeviceEntry> entries;
  bool failed = false;
};

template <class Info>
void collect(pa_context*, const Info* info, int eol, void* data) {
  auto* out = static_cast<Listing*>(data);
  if (eol < 0) {
    out->failed = true;
    return;
  }
  if (eol > 0 || !info) return;
  DeviceEntry e;
  e.device.id = info->name ? info->name : "";
  e.device.name = info->description ? info->description : "";
  if constexpr (std::is_same_v<Info, pa_sink_info>) e.monitor = info->monitor_source_name ? info->monitor_source_name : "";
  if constexpr (std::is_same_v<Info, pa_source_info>) e.monitor_of_a_sink = info->monitor_of_sink != PA_INVALID_INDEX;
  out->entries.push_back(std::move(e));
}

// A stream with the connection it lives on; the stream's failures carry the server's text.
class PulseStream {
 protected:
  PulseStream(std::shared_ptr<Connection> c, pa_stream* s) : conn_(std::move(c)), stream_(s) {}
  ~PulseStream() {
    pa_stream_disconnect(stream_);
    pa_stream_unref(stream_);
  }

  varo::Status usable() const {
    auto s = pa_stream_get_state(stream_);
    if (s == PA_STREAM_READY) return varo::ok();
    if (s == PA_STREAM_FAILED) return conn_->error();
    if (conn_->broken()) return conn_->error();
    return varo::fail("the device's stream ended");
  }

  std::shared_ptr<Connection> conn_;
  pa_stream* stream_;
};

class PulsePlayback final : public PlaybackStream, PulseStream {
 public:
  PulsePlayback(std::shared_ptr<Connection> c, pa_stream* s) : PulseStream(std::move(c), s) {}

  // The server keeps the stream's target length filled by asking for what it has played; what
  // it has not asked for is what is still queued. The stream's latency is no count to write by:
  // its timing comes a quarter second apart, and once the stream has run dry it stays where it
  // was, so a writer waiting for it to fall never writes again.
  varo::Result<std::size_t> queued_frames() override {
    if (auto ok = usable(); !ok) return std::move(ok).error();
    std::size_t writable = pa_stream_writable_size(stream_);
    if (writable == std::size_t(-1)) return conn_->error();
    const std::size_t target = target_bytes();
    return (target - std::min(writable, target)) / kFrameBytes;
  }

  // The target length the server settled on: writing past it only overruns the stream.
  std::size_t buffer_frames() const override { return target_bytes() / kFrameBytes; }

  varo::Status write(std::span<const std::int16_t> samples) override {
    if (auto ok = usable(); !ok) return ok;
    if (samples.empty()) return varo::ok();
    if (pa_stream_write(stream_, samples.data(), samples.size_bytes(), nullptr, 0, PA_SEEK_RELATIVE) < 0)
      return conn_->error();
    return varo::ok();
  }

 private:
  std::size_t target_bytes() const {
    const pa_buffer_attr* a = pa_stream_get_buffer_attr(stream_);
    return a && a->tlength > 0 && a->tlength != std::uint32_t(-1) ? a->tlength : kTargetBytes;
  }
};

class PulseRecord final : public RecordStream, PulseStream {
 public:
  PulseRecord(std::shared_ptr<Connection> c, pa_stream* s) : PulseStream(std::move(c), s) {}

  varo::Status read(std::vector<std::int16_t>& out) override {
    if (auto ok = usable(); !ok) return ok;
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      std::size_t bytes = 0;
      if (pa_stream_peek(stream_, &data, &bytes) < 0) return conn_->error();
      if (bytes == 0) break;
      std::size_t n = bytes / sizeof(std::int16_t);
      std::size_t at = out.size();
      out.resize(at + n);  // a hole reads as zeros
      if (data) std::memcpy(out.data() + at, data, n * sizeof(std::int16_t));
      pa_stream_drop(stream_);
    }
    return varo::ok();
  }
};

class PulseSystem final : public SoundSystem {
 public:
  explicit PulseSystem(std::shared_ptr<Connection> c) : conn_(std::move(c)) {}

  varo::Result<std::vector<Device>> devices(Flow flow) override {
    auto listed = list(flow);
    if (!listed) return std::move(listed).error();
    std::vector<Device> out;
    // A sink's monitor records what plays: no microphone.
    for (auto& e : *listed)
      if (!e.monitor_of_a_sink) out.push_back(std::move(e.device));
    return out;
  }

  varo::Result<Device> default_device(Flow flow) override {
    const char* none = flow == Flow::playback ? "no default playback device" : "no default microphone";
    std::string name;
    auto* op = pa_context_get_server_info(
        conn_->context,
        [](pa_context*, const pa_server_info* info, void* data) {
          auto* out = static_cast<std::pair<std::string, std::string>*>(data);
          if (!info) return;
          out->first = info->default_sink_name ? info->default_sink_name : "";
          out->second = info->default_source_name ? info->default_source_name : "";
        },
        &names_);
    if (auto ok = conn_->finish(op); !ok) return std::move(ok).error().context(none);
    name = flow == Flow::playback ? names_.first : names_.second;
    if (name.empty()) return varo::Error("the sound server has none").context(none);
    auto entry = find(flow, name);
    if (!entry) return std::move(entry).error().context(none);
    // The server makes a sink's monitor the default source where there is no microphone; a
    // computer's own sound is no microphone (a client would send the host its sound back).
    if (entry->monitor_of_a_sink)
      return varo::Error("the sound server's default source is " +
                         (entry->device.name.empty() ? entry->device.id : entry->device.name) +
                         ", which records what plays")
          .context(none);
    return entry->device;
  }

  varo::Result<std::unique_ptr<PlaybackStream>> open_playback(const Device& device) override {
    pa_buffer_attr attr{};
    attr.maxlength = kMaxBytes;
    attr.tlength = kTargetBytes;
    attr.prebuf = kBlockBytes;
    attr.minreq = kBlockBytes;
    attr.fragsize = std::uint32_t(-1);
    auto made = connect(device.id, attr, true);
    if (!made) return std::move(made).error();
    return std::unique_ptr<PlaybackStream>(new PulsePlayback(conn_, *made));
  }

  varo::Result<std::unique_ptr<RecordStream>> open_record(const Device& device, bool loopback) override {
    std::string source = device.id;
    if (loopback) {
      auto sink = find(Flow::playback, device.id);
      if (!sink) return std::move(sink).error();
      source = sink->monitor;
    }
    pa_buffer_attr attr{};
    attr.maxlength = kMaxBytes;
    attr.fragsize = kBlockBytes;
    attr.tlength = attr.prebuf = attr.minreq = std::uint32_t(-1);
    auto made = connect(source, attr, false);
    if (!made) return std::move(made).error();
    return std::unique_ptr<RecordStream>(new PulseRecord(conn_, *made));
  }

  varo::Status pump() override { return conn_->pump(); }

  varo::Result<std::string> server_name() override {
    std::string name;
    auto* op = pa_context_get_server_info(
        conn_->context,
        [](pa_context*, const pa_server_info* info, void* data) {
          if (info && info->server_name) *static_cast<std::string*>(data) = info->server_name;
        },
        &name);
    if (auto ok = conn_->finish(op); !ok) return std::move(ok).error();
    return name;
  }

  varo::Result<std::uint32_t> load_module(const std::string& name, const std::string& arguments) override {
    std::uint32_t index = PA_INVALID_INDEX;
    auto* op = pa_context_load_module(
        conn_->context, name.c_str(), arguments.c_str(),
        [](pa_context*, std::uint32_t idx, void* data) { *static_cast<std::uint32_t*>(data) = idx; }, &index);
    if (auto ok = conn_->finish(op); !ok) return std::move(ok).error();
    if (index == PA_INVALID_INDEX) return conn_->error();
    return index;
  }

 private:
  varo::Result<std::vector<DeviceEntry>> list(Flow flow) {
    Listing listing;
    pa_operation* op = flow == Flow::playback
                           ? pa_context_get_sink_info_list(conn_->context, collect<pa_sink_info>, &listing)
                           : pa_context_get_source_info_list(conn_->context, collect<pa_source_info>, &listing);
    if (auto ok = conn_->finish(op); !ok) return std::move(ok).error();
    if (listing.failed) return conn_->error();
    return std::move(listing.entries);
  }

  varo::Result<DeviceEntry> find(Flow flow, const std::string& id) {
    Listing listing;
    pa_operation* op =
        flow == Flow::playback
            ? pa_context_get_sink_info_by_name(conn_->context, id.c_str(), collect<pa_sink_info>, &listing)
            : pa_context_get_source_info_by_name(conn_->context, id.c_str(), collect<pa_source_info>, &listing);
    if (auto ok = conn_->finish(op); !ok) return std::move(ok).error();
    if (listing.entries.empty()) return listing.failed ? conn_->error() : varo::Error("No such entity");
    return std::move(listing.entries.front());
  }

  varo::Result<pa_stream*> connect(const std::string& device, const pa_buffer_attr& attr, bool playback) {
    const char* refused = "the device would not open at 48 kHz stereo";
    pa_stream* s = pa_stream_new(conn_->context, playback ? "Varo Pane playback" : "Varo Pane recording", &kSpec,
                                 nullptr);
    if (!s) return conn_->error().context(refused);
    // Following the default is the sound threads' own business: a stream stays on its device
    // and fails when the device goes.
    auto flags = pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_AUTO_TIMING_UPDATE |
                                   PA_STREAM_INTERPOLATE_TIMING | PA_STREAM_DONT_MOVE);
    int rc = playback ? pa_stream_connect_playback(s, device.c_str(), &attr, flags, nullptr, nullptr)
                      : pa_stream_connect_record(s, device.c_str(), &attr, flags);
    varo::Status status = rc < 0 ? varo::Status(conn_->error()) : conn_->wait([&] {
      auto st = pa_stream_get_state(s);
      return st == PA_STREAM_READY || st == PA_STREAM_FAILED || st == PA_STREAM_TERMINATED;
    });
    if (status && pa_stream_get_state(s) != PA_STREAM_READY) status = conn_->error();
    if (!status) {
      pa_stream_disconnect(s);
      pa_stream_unref(s);
      return std::move(status).error().context(refused);
    }
    return s;
  }

  std::shared_ptr<Connection> conn_;
  std::pair<std::string, std::string> names_;
};

varo::Result<std::unique_ptr<SoundSystem>> connect_pulse(const std::string& server) {
  const char* none = "no audio on this computer";
  auto conn = std::make_shared<Connection>();
  conn->loop = pa_mainloop_new();
  if (!conn->loop) return varo::Error("no main loop").context(none);
  conn->context = pa_context_new(pa_mainloop_get_api(conn->loop), "Varo Pane");
  if (!conn->context) return varo::Error("no context").context(none);
  if (pa_context_connect(conn->context, server.empty() ? nullptr : server.c_str(), PA_CONTEXT_NOAUTOSPAWN,
                         nullptr) < 0)
    return conn->error().context(none);
  auto ready = conn->wait([&] { return pa_context_get_state(conn->context) == PA_CONTEXT_READY; });
  if (!ready) return std::move(ready).error().context(none);
  return std::unique_ptr<SoundSystem>(new PulseSystem(std::move(conn)));
}

}  // namespace

SoundBackend pulse_backend(std::string server) {
  return [server = std::move(server)] { return connect_pulse(server); };
}

}  // namespace varoplatform::sound
