// The simulated sound system: one locked world of devices that the test scripts, and systems
// and streams that see it.
#include <algorithm>

#include "platform/sound/sim_sound.h"

namespace varoplatform::sound {

// Keeps simulated sound devices in memory so that a test can script them while code under test
// plays and records through the ordinary sound interfaces. The world, the backends it hands out,
// their systems and their streams share one State, which therefore outlives the world object while
// any of them holds it. Each access to the State's data happens under its mutex. A stream carries
// a device id and a generation and looks the device up again at each read, write or queue query,
// so removal shows at the next such call.
struct SimSoundWorld::State {
  struct Entry {
    Flow flow;
    Device device;
    std::vector<std::int16_t> to_record;  // fed, not yet read by every stream: per stream below
    std::vector<std::int16_t> played;
    std::optional<std::string> open_failure;
    int streams = 0;
    bool present = true;
    int generation = 0;  // a device added again is another device to the streams of the old one
    // In frames, the highest queue that a single stream reached right after a write; queues of
    // several streams are not added up.
    std::size_t most_queued = 0;
  };
  mutable std::mutex mu;
  std::map<std::string, Entry> entries;
  std::vector<std::string> order;
  std::optional<std::string> defaults[2];
  std::optional<std::string> connect_failure;
  int connections = 0;
  int connections_made = 0;
  int generations = 0;

  // The caller must hold mu, and may use the pointer only while it does. A removed device stays in
  // the map with present false, so it gives null just like an unknown id.
  Entry* live(const std::string& id) {
    auto it = entries.find(id);
    return it != entries.end() && it->second.present ? &it->second : nullptr;
  }
  Entry* live(const std::string& id, int generation) {
    auto* e = live(id);
    return e && e->generation == generation ? e : nullptr;
  }
};

namespace {

using State = SimSoundWorld::State;

const char* gone = "No such entity";

class SimPlayback final : public PlaybackStream {
 public:
  SimPlayback(std::shared_ptr<State> s, std::string id, int generation)
      : state_(std::move(s)), id_(std::move(id)), generation_(generation) {}
  ~SimPlayback() override {
    std::lock_guard lock(state_->mu);
    // Removal already set the count to 0, and a device added again counts from 0, so a stream of
    // the older generation must not decrement it.
    if (auto* e = state_->live(id_, generation_)) --e->streams;
  }

  varo::Result<std::size_t> queued_frames() override {
    std::lock_guard lock(state_->mu);
    if (!state_->live(id_, generation_)) return varo::fail(gone);
    // Samples are interleaved stereo, two to a frame: 960 queued samples are 480 frames.
    return *queued_ / 2;
  }
  std::size_t buffer_frames() const override { return kBufferFrames; }
  varo::Status write(std::span<const std::int16_t> samples) override {
    std::lock_guard lock(state_->mu);
    auto* e = state_->live(id_, generation_);
    if (!e) return varo::fail(gone);
    e->played.insert(e->played.end(), samples.begin(), samples.end());
    *queued_ += samples.size();
    // Measured after adding the block: 960 samples written onto 480 still queued give 1440, so a
    // peak of 720 frames.
    e->most_queued = std::max(e->most_queued, *queued_ / 2);
    return varo::ok();
  }
  // The stream holds the lasting reference, so the pointer expires with the stream and the
  // system's pump can drop it without being told.
  std::weak_ptr<std::size_t> queue() const { return queued_; }

 private:
  std::shared_ptr<State> state_;
  std::string id_;
  int generation_;
  std::shared_ptr<std::size_t> queued_ = std::make_shared<std::size_t>(0);  // samples, under the world's lock
};

class SimRecord final : public RecordStream {
 public:
  SimRecord(std::shared_ptr<State> s, std::string id, int generation)
      : state_(std::move(s)), id_(std::move(id)), generation_(generation) {}
  ~SimRecord() override {
    std::lock_guard lock(state_->mu);
    if (auto* e = state_->live(id_, generation_)) --e->streams;
  }
  varo::Status read(std::vector<std::int16_t>& out) override {
    std::lock_guard lock(state_->mu);
    auto* e = state_->live(id_, generation_);
    if (!e) return varo::fail(gone);
    // Appends to what the caller already holds. With nothing fed, the read succeeds and leaves out
    // as it was.
    out.insert(out.end(), e->to_record.begin(), e->to_record.end());
    e->to_record.clear();
    return varo::ok();
  }

 private:
  std::shared_ptr<State> state_;
  std::string id_;
  int generation_;
};

class SimSystem final : public SoundSystem {
 public:
  explicit SimSystem(std::shared_ptr<State> s) : state_(std::move(s)) {}
  // The guard ends with the body, before state_ is released, so the mutex still exists when it is
  // unlocked even if this was the last reference.
  ~SimSystem() override {
    std::lock_guard lock(state_->mu);
    --state_->connections;
  }

  varo::Result<std::vector<Device>> devices(Flow flow) override {
    std::lock_guard lock(state_->mu);
    std::vector<Device> out;
    // Walks order rather than the map, which would sort by id: devices are listed as they were
    // first added.
    for (const auto& id : state_->order)
      if (auto* e = state_->live(id); e && e->flow == flow) out.push_back(e->device);
    return out;
  }

  varo::Result<Device> default_device(Flow flow) override {
    std::lock_guard lock(state_->mu);
    const char* none = flow == Flow::playback ? "no default playback device" : "no default microphone";
    // The flow is the index into a two-element array, so its values must be 0 and 1.
    auto& id = state_->defaults[int(flow)];
    if (!id) return varo::Error("the sound server has none").context(none);
    auto* e = state_->live(*id);
    // A default may name a device that was removed, never added or belongs to the other flow; it
    // is judged here, not when set.
    if (!e || e->flow != flow) return varo::Error(gone).context(none);
    return e->device;
  }

  varo::Result<std::unique_ptr<PlaybackStream>> open_playback(const Device& device) override {
    auto generation = open(device.id, Flow::playback);
    if (!generation) return std::move(generation).error();
    auto stream = std::make_unique<SimPlayback>(state_, device.id, *generation);
    playing_.push_back(stream->queue());
    return std::unique_ptr<PlaybackStream>(std::move(stream));
  }

  varo::Result<std::unique_ptr<RecordStream>> open_record(const Device& device, bool loopback) override {
    // Loopback opens a playback device, yet the stream returns what feed() gave that device, not
    // what was written to it.
    auto generation = open(device.id, loopback ? Flow::playback : Flow::microphone);
    if (!generation) return std::move(generation).error();
    return std::unique_ptr<RecordStream>(std::make_unique<SimRecord>(state_, device.id, *generation));
  }

  // 10 ms of what each live playback stream of this system holds plays at each pump.
  varo::Status pump() override {
    std::lock_guard lock(state_->mu);
    std::erase_if(playing_, [](auto& q) { return q.expired(); });
    // At 48 kHz stereo, 10 ms is 480 frames or 960 samples. A queue of 1500 falls to 540, then to
    // 0; the min keeps the unsigned count from wrapping below zero.
    for (auto& weak : playing_)
      if (auto q = weak.lock()) *q -= std::min<std::size_t>(*q, 960);
    return varo::ok();
  }

 private:
  // The device's generation, which its streams keep.
  varo::Result<int> open(const std::string& id, Flow flow) {
    std::lock_guard lock(state_->mu);
    const char* refused = "the device would not open at 48 kHz stereo";
    auto* e = state_->live(id);
    if (!e || e->flow != flow) return varo::Error(gone).context(refused);
    if (e->open_failure) return varo::Error(*e->open_failure).context(refused);
    // Counted under the same lock that reads the generation. If the device goes before the stream
    // object is built, the stream carries an outdated generation and fails with "No such entity".
    ++e->streams;
    return e->generation;
  }

  std::shared_ptr<State> state_;
  std::vector<std::weak_ptr<std::size_t>> playing_;
};

}  // namespace

SimSoundWorld::SimSoundWorld() : state_(std::make_shared<State>()) {}

SoundBackend SimSoundWorld::backend() {
  // Captures the State and not the world, so the backend stays usable after the world object is
  // gone.
  return [s = state_]() -> varo::Result<std::unique_ptr<SoundSystem>> {
    std::lock_guard lock(s->mu);
    if (s->connect_failure) return varo::Error(*s->connect_failure).context("no audio on this computer");
    // Balanced by the system's destructor, whereas connections_made only grows; a refused
    // connection changes neither.
    ++s->connections;
    ++s->connections_made;
    return std::unique_ptr<SoundSystem>(std::make_unique<SimSystem>(s));
  };
}

void SimSoundWorld::add_device(Flow flow, Device device) {
  std::lock_guard lock(state_->mu);
  auto id = device.id;
  auto& e = state_->entries[id];
  // Replaces the whole entry: adding an id again clears its recorded and played samples, scripted
  // open failure, stream count and peak.
  e = State::Entry{flow, std::move(device)};
  e.generation = ++state_->generations;
  // An id added again keeps its earlier place in the listing.
  if (std::find(state_->order.begin(), state_->order.end(), id) == state_->order.end()) state_->order.push_back(id);
}

void SimSoundWorld::remove_device(const std::string& id) {
  std::lock_guard lock(state_->mu);
  if (auto it = state_->entries.find(id); it != state_->entries.end()) {
    // The entry stays, so what was played and the peak queue can still be asked for after removal,
    // until the id is added again.
    it->second.present = false;
    it->second.streams = 0;
  }
}

void SimSoundWorld::set_default(Flow flow, std::optional<std::string> id) {
  std::lock_guard lock(state_->mu);
  state_->defaults[int(flow)] = std::move(id);
}

void SimSoundWorld::fail_connect(std::optional<std::string> cause) {
  std::lock_guard lock(state_->mu);
  // Affects later connections only; systems already connected go on working.
  state_->connect_failure = std::move(cause);
}

void SimSoundWorld::fail_open(const std::string& id, std::optional<std::string> cause) {
  std::lock_guard lock(state_->mu);
  // An unknown id is ignored, so the device must be added first. None lets it open again, and
  // streams already open are not touched.
  if (auto it = state_->entries.find(id); it != state_->entries.end()) it->second.open_failure = std::move(cause);
}

void SimSoundWorld::feed(const std::string& id, const std::vector<std::int16_t>& samples) {
  std::lock_guard lock(state_->mu);
  if (auto* e = state_->live(id)) e->to_record.insert(e->to_record.end(), samples.begin(), samples.end());
}

std::vector<std::int16_t> SimSoundWorld::played(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(id);
  return it == state_->entries.end() ? std::vector<std::int16_t>{} : it->second.played;
}

int SimSoundWorld::open_streams(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(id);
  return it == state_->entries.end() ? 0 : it->second.streams;
}

std::size_t SimSoundWorld::most_queued_frames(const std::string& id) const {
  std::lock_guard lock(state_->mu);
  auto it = state_->entries.find(id);
  return it == state_->entries.end() ? 0 : it->second.most_queued;
}

int SimSoundWorld::connections() const {
  std::lock_guard lock(state_->mu);
  return state_->connections;
}

int SimSoundWorld::connections_made() const {
  std::lock_guard lock(state_->mu);
  return state_->connections_made;
}

}  // namespace varoplatform::sound
