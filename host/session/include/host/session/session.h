// The host's side of one connected client: the record every task and thread of the session
// shares, its start, the control-stream writer and loop, the handlers of the client's stream
// settings, the pipeline that builds streams, the video sender, and the session's end.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/json.h"
#include "base/thread.h"
#include "host/picture/capture.h"
#include "host/input/clipboard.h"
#include "host/session/control_records.h"
#include "host/picture/gpu.h"
#include "host/neighbours/neighbours.h"
#include "host/picture/switching.h"
#include "link/session/session.h"
#include "protocol/control.h"
#include "protocol/displays.h"

namespace varopane::host {

class HostSession;

namespace sound {
class SoundCapture;
class MicrophonePlayback;
}  // namespace sound

// The host run's cell for a session reference.
struct SessionSlot {
  std::mutex mu;
  std::shared_ptr<HostSession> session;
};

// What the host run hands over for the lock decision at the session's end.
struct HandOver {
  std::shared_ptr<SessionSlot> current = std::make_shared<SessionSlot>();
  std::shared_ptr<SessionSlot> own = std::make_shared<SessionSlot>();
  bool dry_run = false;
};

// One item of the control queue: an encoded message, or the end marker of a "bye" with the
// code the connection closes with after it.
struct ControlEnd {
  varolink::CloseCode code = varolink::CloseCode::ClosedByPeer;
};
using ControlItem = std::variant<varolink::Bytes, ControlEnd>;

// What the video sender measured since the supervisor last took it.
struct SendFigures {
  uint64_t bytes_sent = 0;
  double measured_fps = 0;
  double measured_kbps = 0;
  uint64_t refused = 0;
  double encode_total_ms = 0;
  std::array<double, 7> host_ms{};  // grab, scale, copy, queue, input, encode, send
  double worst_total_ms = 0;
  uint32_t frames_sent = 0;
  // Frames of a repeated picture (pushing a held frame out of the encoder): sent, in the bytes,
  // but no new picture, so outside the frame rate and the host's times.
  uint32_t repeats_sent = 0;
};

// The settings a stream was built with.
struct StreamSettings {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t frame_rate = 0;
  uint32_t bitrate = 0;
  bool hdr = false;
};

// The handles of the stream that runs now. Dropping it stops the source first, then lets go
// of the encoder (whose last holder stops and joins its thread), then of its device.
struct RunningStream {
  std::optional<CaptureThread> source;
  // A display capture that keeps trying to start while the test pattern stands in; its
  // pictures are never passed on: its first one asks for a stream of the display instead.
  std::optional<CaptureThread> retrying;
  uint32_t retrying_display = 0;  // the display it tries for
  EncoderThreadHandle encoder;
  SharedDeviceHandle device;  // none: pictures go through memory
  std::shared_ptr<std::atomic<bool>> key_request;  // this stream's own key-frame flag
  std::shared_ptr<std::atomic<bool>> open;
  std::shared_ptr<std::atomic<uint64_t>> number_cell;  // the stream number its frames carry
  uint64_t number = 0;
  uint32_t display_id = 0;  // 0: the test pattern
  EncoderSettings settings;  // the encoder's own frame rate, and HDR as it runs
  // The captured area on the desktop (the display, or the part a region names) and its scale.
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  double scale = 1.0;

  RunningStream() = default;
  RunningStream(RunningStream&&) = default;
  RunningStream& operator=(RunningStream&&) = default;
  ~RunningStream() { stop(); }
  void stop_source() {
    if (open) open->store(false);
    source.reset();
    retrying.reset();
  }
  void stop() {
    stop_source();
    encoder.reset();
    device.reset();
    number_cell.reset();
  }
};

// An encoder kept from an earlier stream, with the client's choices it was made for.
struct KeptEncoder {
  std::optional<double> scale_request;
  std::optional<uint32_t> client_frame_rate;
  int64_t viewport_width = 0;
  int64_t viewport_height = 0;
  bool data_saver = false;
  bool hdr_wanted = false;
  EncoderThreadHandle encoder;
  SharedDeviceHandle device;
  std::shared_ptr<std::atomic<uint64_t>> number_cell;
  EncoderSettings settings;
};

// The virtual display this session switched on.
struct VirtualDisplayRecord {
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t id = 0;          // its display id
  uint32_t shown_before = 0;  // the display streamed before it
  uint32_t refresh_hz = 60;
};

// What the client's "displayPreviews" asked for, bounded.
using PreviewSettings = varoproto::displays::PreviewSettings;

// The stages of a stream build that a display switch is timed by, in the report's order.
enum class SwitchStage : size_t { displays, old_capture, old_encoder, gpu, encoder, capture, device, duplication };

// One display switch, from its start to the first key frame of the new stream that the link
// takes: what each stage of the build cost and how the pointer fared meanwhile.
struct SwitchTiming {
  std::optional<varo::Clock::time_point> started;  // none: no switch is being timed
  varo::Clock::duration longest_gap{};             // the longest gap between two pointer moves
  std::optional<varo::Clock::time_point> first_frame;  // when the new stream was put in place
  std::optional<varo::Clock::time_point> last_move;
  std::array<double, 8> stage_ms{};  // by SwitchStage
  uint32_t display = 0;              // the display switched to
  uint32_t moves = 0;                // pointer moves handled while timed
};

// Everything under the session's main lock.
struct SessionState {
  // Bitrate state, bit/s.
  std::optional<uint64_t> client_bitrate;
  int64_t floor = 1'000'000;
  int64_t max_bitrate = 40'000'000;
  double bits_per_pixel = 0.08;
  int64_t ceiling = 100'000'000;
  int64_t target = 0;
  int64_t bitrate = 0;
  double last_refusal = -std::numeric_limits<double>::infinity();  // seconds on the session clock
  double last_raise = -std::numeric_limits<double>::infinity();
  uint64_t width = 1280;
  uint64_t height = 720;
  uint64_t frame_rate = 60;

  std::optional<varoproto::Region> region;
  std::optional<uint64_t> bitrate_request;
  std::optional<double> scale_request;
  std::optional<varoproto::StreamDescription> description;
  std::optional<varoproto::StatsReport> client_figures;
  std::vector<HostDisplay> displays;
  HostDisplay display;
  std::string client_name;
  std::optional<varoproto::Viewport> viewport;
  std::optional<varoproto::DisplayList> sent_displays;  // the list last sent to the client
  std::optional<VirtualDisplayRecord> virtual_display_state;
  std::optional<uint32_t> client_frame_rate;
  std::optional<RunningStream> running_stream;
  std::optional<PreviewSettings> previews;
  uint64_t stream_number = 0;
  uint64_t generations = 0;
  uint64_t preview_changes = 0;
  uint64_t preview_bytes = 0;
  SendFigures figures;
  std::optional<uint16_t> last_position_seq;
  uint16_t pointer_seq = 0;

  bool welcomed = false;
  bool awaiting_key_frame = false;
  bool displays_offered = false;
  bool video_paused = false;
  bool desktop_client = false;
  bool put_away = false;
  bool data_saver = false;
  bool fell_back_to_pattern = false;
  bool hdr_wanted = false;
  bool hdr_offered = false;
  bool quality_offered = false;
  bool privacy_screen = false;
  bool resend_pointer_shape = false;
  bool hello_answered = false;
  bool memory_frames_forced = false;

  bool live() const { return welcomed && !video_paused; }
};

// The control pipe's view of one session (its records and their JSON are the pipe's).
using StreamInfo = control::StreamInfo;
using SessionInfo = control::SessionInfo;
// The pipe's JSON, fields in the record's order, absent ones left out.
std::string to_json(const SessionInfo& info);

class HostSession {
 public:
  HostSession() = default;
  HostSession(const HostSession&) = delete;
  HostSession& operator=(const HostSession&) = delete;

  void note_activity();
  void note_input();
  SessionInfo info() const;
  // "name: 1920x1080 test-pattern", or "name: no stream" before the first stream.
  std::string fmt_status() const;

  // Fixed at the start.
  SessionNeighbours neighbours;
  const RunOptions& options() const { return *neighbours.options; }
  varo::Clock& clock() const { return *neighbours.clock; }
  std::shared_ptr<VirtualDisplay> virtual_display;
  std::unique_ptr<Injector> injector;
  std::shared_ptr<varolink::LinkSession> link;
  varo::Executor executor;

  varo::Channel<ControlItem> control_queue;
  varo::Channel<std::pair<uint64_t, EncodedFrame>> frame_queue;
  varo::Channel<varoproto::WindowPreviewRequest> window_preview_queue{32};
  std::shared_ptr<std::atomic<bool>> key_frame_request = std::make_shared<std::atomic<bool>>(true);
  StreamSwitch stream_switch;

  std::mutex pipeline_mu;
  std::optional<varo::NamedThread> pipeline;

  std::mutex kept_mu;
  std::optional<KeptEncoder> kept_encoder;

  // Shared devices for encoders and for capture, and the adapters whose encoder took no
  // textures (later streams there go through memory).
  DeviceCache encoder_devices;
  DeviceCache capture_devices;
  std::mutex memory_mu;
  std::vector<varoplatform::Luid> memory_adapters;

  varo::detail::Notifier wakeup;

  std::mutex gamepads_mu;
  std::unique_ptr<Gamepads> gamepads;

  // The desktop's windows (none with the test pattern or where none can be reached); one call
  // at a time.
  std::mutex windows_mu;
  std::shared_ptr<varoplatform::WindowSystem> windows;

  // Set by the first hello that shares the clipboard; read by the control loop after that.
  std::shared_ptr<varoplatform::Clipboard> clipboard;
  std::shared_ptr<clipboard::Shared> clipboard_sync = std::make_shared<clipboard::Shared>();
  // The client's clipboard texts go to the host's clipboard off the control loop (a read waits
  // for the selection's owner), one at a time; a text that comes meanwhile replaces the one
  // waiting, since only the last one stays on a clipboard.
  std::mutex clipboard_mu;
  std::optional<std::string> clipboard_waiting;
  bool clipboard_writing = false;
  // The capture of what this PC plays for the client and the client's microphone playback,
  // each running only while the client has it on. sound_mu is never held with mu.
  std::mutex sound_mu;
  std::shared_ptr<sound::SoundCapture> sound_capture;
  std::shared_ptr<sound::MicrophonePlayback> microphone;

  mutable std::mutex activity_mu;
  varo::Clock::time_point last_activity;
  std::optional<varo::Clock::time_point> last_input;
  std::optional<varo::Clock::time_point> last_pointer_motion;

  // The display switch being timed; taken after the main lock when both are held.
  std::mutex switch_mu;
  SwitchTiming switch_timing;

  mutable std::mutex mu;  // the main lock
  SessionState state;

  std::atomic<bool> rebuilding{false};
  std::atomic<bool> ended{false};

  // Counted pipeline-built streams, for tests and the bench.
  std::atomic<uint64_t> builds{0};
};

namespace session {

// The starting bitrate for the host's frame rate and cap.
int64_t starting_bitrate(uint32_t fps, int64_t max_bitrate);

// Takes the link's inbox and starts the session's tasks and its pipeline thread; none when the
// inbox was taken before.
std::shared_ptr<HostSession> start(varo::Executor executor, std::shared_ptr<varolink::LinkSession> link,
                                   SessionNeighbours neighbours, HandOver hand_over);

void send_control(HostSession& session, const varoproto::ControlMessage& message);
void send_bye(HostSession& session, std::string reason,
              varolink::CloseCode code = varolink::CloseCode::ClosedByPeer);

// The writer task: each message in order; after an end marker, 150 ms, then the link closes with its code.
varo::awaitable<void> write_control_stream(varo::Channel<ControlItem> queue,
                                           std::shared_ptr<varolink::LinkSession> link, varo::Clock* clock);

// Handlers of the control loop (the "in place" ones block).
void on_keyframe(HostSession& session);
void on_hello(const std::shared_ptr<HostSession>& session, const varoproto::ClientHello& hello);
void on_video_paused(HostSession& session, bool paused);
void on_data_saver(HostSession& session, bool enabled);
void on_frame_rate(HostSession& session, uint32_t fps);
void on_hdr(HostSession& session, bool enabled);
void on_viewport(HostSession& session, const varoproto::Viewport& viewport);
void on_quality(HostSession& session, const varoproto::StreamQuality& quality);
void on_region(HostSession& session, const varoproto::Region& region);
void on_select_display(HostSession& session, uint32_t id);

// Display switch timing: the record started by a switch, a stage's figure written into it
// (added to what is there with `add`), a pointer move counted, the record taken once its new
// stream's first key frame went out, and the report line.
void start_switch_timing(HostSession& session, uint32_t display, varo::Clock::time_point started, double displays_ms);
void note_switch_stage(HostSession& session, SwitchStage stage, double ms, bool add = false);
void count_pointer_move(SwitchTiming& timing, varo::Clock::time_point now);
std::optional<SwitchTiming> take_switch_report(HostSession& session);
std::string switch_report(SwitchTiming timing, varo::Clock::time_point now);

// Display choice: makes display `id` the streamed one (a warning and the list again when it is
// not there) and gives the stream switch generation asked for.
uint64_t choose_display(HostSession& session, uint32_t id, bool recentre, std::string_view reason);
// Reads the displays, keeps them and, for a client that offered "displays", sends the list when
// it or the streamed display changed (always with `force`).
void send_display_list(HostSession& session, bool force);
// The display list as the client sees it: logical pixels, the virtual display marked.
std::vector<varoproto::DisplayInfo> display_infos(const std::vector<HostDisplay>& displays,
                                                  std::optional<uint32_t> virtual_id);
// The window list, a window brought to the front (the stream follows it to its display), and
// minimise and close with the fresh list after them. Blocking.
void send_window_list(HostSession& session);
bool show_window(HostSession& session, uint64_t id);
// Gives the keyboard to the window in front on `display` (or its dock), unless the window in
// front is there already or fills its own monitor.
void keyboard_to_display(HostSession& session, const HostDisplay& display);
void select_window(HostSession& session, uint64_t id);
void start_window_tracking(const std::shared_ptr<HostSession>& session);
void do_window_action(const std::shared_ptr<HostSession>& session, uint64_t id, varoproto::WindowActionKind action);

// Display pictures while the client wants them (and the display list's refresh every pass),
// and one window picture per request.
varo::awaitable<void> run_display_previews(std::shared_ptr<HostSession> session);
struct WindowPreviewAnswer {
  uint64_t id = 0;
  uint32_t width = 0;
  uint32_t height = 0;
  std::optional<std::vector<uint8_t>> jpeg;
};
WindowPreviewAnswer make_window_preview(HostSession& session, const varoproto::WindowPreviewRequest& request);
varo::awaitable<void> serve_window_previews(std::shared_ptr<HostSession> session,
                                            varo::Channel<varoproto::WindowPreviewRequest> requests);

// Follows the window in use onto another display shortly after the client acted.
varo::awaitable<void> follow_window_in_use(std::shared_ptr<HostSession> session);
// The following task's rule over its observations, one every third tick.
struct WindowSeen {
  uint64_t window = 0;
  uint32_t display = 0;
  friend bool operator==(const WindowSeen&, const WindowSeen&) = default;
};
class WindowFollower {
 public:
  // The display to switch to, when an observation settles on another display within 2 s of the
  // client's last key or click.
  std::optional<uint32_t> observe(std::optional<WindowSeen> seen, uint32_t streamed,
                                  std::optional<std::chrono::nanoseconds> since_input);

 private:
  bool confirmed_any_ = false;
  std::optional<WindowSeen> confirmed_;
  bool candidate_any_ = false;
  std::optional<WindowSeen> candidate_;
};
// Sound: "audio" and "mic" from the client, its microphone's datagrams, and the end.
void on_audio(HostSession& session, bool enabled);
void on_mic(HostSession& session, bool enabled);
void feed_client_microphone(HostSession& session, const varoproto::AudioPacket& packet);
void stop_sound(HostSession& session);
// Controllers and the virtual display of the client's size.
void on_gamepad(HostSession& session, const varoproto::GamepadChange& change);
void on_virtual_display(HostSession& session, bool enabled);
// Makes or reshapes the virtual display for the viewport and frame rate, and streams it.
[[nodiscard]] varo::Status show_virtual_display(HostSession& session);
// Takes the virtual display away (back to the display shown before); `tell` answers the client.
void remove_virtual_display(HostSession& session, bool tell);
// The virtual display's size for a viewport (1920x1080 without one) and its rate.
struct VirtualShape {
  uint32_t width = 1920;
  uint32_t height = 1080;
  uint32_t hz = 60;
  friend bool operator==(const VirtualShape&, const VirtualShape&) = default;
};
VirtualShape virtual_shape(const std::optional<varoproto::Viewport>& viewport, uint32_t frame_rate);
void send_stream_description(HostSession& session);

struct ClientFeatures {
  bool pen_offered = false;
  bool controllers_offered = false;
  bool privacy_offered = false;
  bool clipboard_offered = false;
};
std::vector<std::string> offered_features(HostSession& session, const std::vector<std::string>& client,
                                          ClientFeatures outcomes);

// Size, frame rate and bitrate rules.
uint32_t effective_frame_rate(HostSession& session, const HostDisplay& display, bool data_saver);
struct Size {
  int64_t width = 0;
  int64_t height = 0;
  friend bool operator==(const Size&, const Size&) = default;
};
Size stream_size(const RunOptions& options, int64_t vw, int64_t vh, const HostDisplay& display, bool data_saver,
                 const std::optional<varoproto::Region>& region, std::optional<double> scale);
bool any_display_hdr_on(HostSession& session);
// The bitrate state at a build, under the main lock.
void apply_build_bitrate(SessionState& state, uint64_t width, uint64_t height, uint64_t fps, bool data_saver);
// A client's bitrate request changed, under the main lock; `now` in seconds on the session clock.
void update_requested_bitrate(SessionState& state, double now);

// The video sender's cut after a refused frame (at most every 0.5 s) and the supervisor's
// raise back toward the target (not within 3 s of a refusal, at most once a second); both
// under the main lock, `now` in seconds on the session clock. True when the bitrate changed.
bool cut_bitrate(SessionState& state, double now);
bool raise_bitrate(SessionState& state, double now);

// Seconds on the session's clock, the time base of the bitrate marks.
double seconds_now(const HostSession& session);

// The pipeline thread's body: serves the stream switch until it closes.
void run_pipeline(const std::shared_ptr<HostSession>& session);

// Once a second: the idle limit, the figures and "stats", and the bitrate's climb back.
varo::awaitable<void> supervise_stream(std::shared_ptr<HostSession> session);
// One tick's figures, "stats" and bitrate raise, `elapsed` seconds after the last.
void supervise_tick(HostSession& session, double elapsed);

// The video sender task.
varo::awaitable<void> send_video(std::shared_ptr<HostSession> session,
                                 varo::Channel<std::pair<uint64_t, EncodedFrame>> frames);

// Reads the inbox until the link ends, then runs the session's end.
varo::awaitable<void> run_control_loop(varolink::Inbox inbox, std::shared_ptr<HostSession> session,
                                       std::vector<varo::Task<void>> tasks, HandOver hand_over);

// The body of "varopane-cursor": the pointer's shape and place for the client about sixty
// times a second, until the session ends.
void run_pointer_loop(const std::shared_ptr<HostSession>& session);

// The part of a display a region names, in desktop pixels.
struct Area {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  double scale = 1.0;
  friend bool operator==(const Area&, const Area&) = default;
};
Area captured_area(const HostDisplay& display, const std::optional<varoproto::Region>& region);
// A position as a fraction (0..65535) of the picture sent, as the same fraction of the display.
std::pair<uint16_t, uint16_t> picture_to_display(uint16_t x, uint16_t y, const std::optional<varoproto::Region>& region);

// This PC's wake address from the kernel's view of its network adapters.
std::optional<varoproto::WakeInfo> wake_info();

}  // namespace session
}  // namespace varopane::host