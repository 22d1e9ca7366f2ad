// The client's driver of one live connection to a host: everything the window sends goes
// through a ClientSession, and what the host sends comes back to the window as SessionEvents.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/async.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/receiving_end.h"
#include "audio/opus.h"
#include "link/session/session.h"
#include "protocol/control.h"
#include "protocol/datagram.h"
#include "protocol/session_setup.h"
#include "protocol/video_frame.h"
#include "protocol/window_previews.h"

namespace varopane::client::book {
struct HostEntry;
}

namespace varopane::client::session {

// How the window wants a paired host reached.
struct ConnectFlags {
  bool allow_loopback = false;  // also offer a loopback candidate (host and client on one PC)
  bool relay_only = false;      // every packet through the service
};

// Connects to a host of the window's list: its id and service address come from the entry.
varo::awaitable<varolink::LinkResult<std::shared_ptr<varolink::LinkSession>>> connect(
    const varopane::client::book::HostEntry& entry, varolink::ByteView identity_secret, std::string name, ConnectFlags flags);

// The six digits the window shows while it pairs through `link`, for the user to compare with
// the code the host shows.
varolink::LinkResult<std::string> pair_code_for_link(std::string_view link, varolink::ByteView identity_secret);

// What the window says about itself in the hello.
struct HelloParams {
  std::string device_name;
  std::optional<std::string> platform;  // the window gives "windows"
  varoproto::Viewport viewport;
  std::vector<std::string> features;
};

// One thing the host did, for the window. `Ended` is always the last event.
struct SessionEvent {
  struct Welcome {
    varoproto::HostWelcome welcome;
  };
  struct Stream {
    varoproto::StreamDescription stream;
  };
  struct Frame {
    varoproto::VideoFrame frame;
  };
  struct Cursor {
    varoproto::CursorShape shape;
  };
  // The host's pointer-state datagram.
  struct Pointer {
    std::uint16_t x = 0;
    std::uint16_t y = 0;
    std::uint32_t shape = 0;
    bool on_display = false;  // flag bit 0
    bool in_picture = false;  // flag bit 1
  };
  struct TextFocus {
    bool focused = false;
  };
  struct Wake {
    varoproto::WakeInfo wake;
  };
  struct Stats {
    varoproto::StatsReport stats;
  };
  struct Displays {
    varoproto::DisplayList displays;
  };
  struct VirtualDisplay {
    varoproto::VirtualDisplayState state;
  };
  struct DisplayPreview {
    varoproto::DisplayPreview preview;
  };
  struct Windows {
    varoproto::WindowList windows;
  };
  struct WindowPreview {
    varoproto::WindowPreview preview;
  };
  struct Clipboard {
    varoproto::ClipboardContent content;
  };
  struct Path {
    varolink::PathKind kind;
  };
  struct Bye {
    std::string reason;
  };
  // "closed_by_peer", "error", "not_paired", "replaced", "host_shutdown", "timed_out", "closed"
  struct Ended {
    std::string reason;
  };
  std::variant<Welcome, Stream, Frame, Cursor, Pointer, TextFocus, Wake, Stats, Displays,
               VirtualDisplay, DisplayPreview, Windows, WindowPreview, Clipboard, Path, Bye, Ended>
      event;
};

// The window's end of the event channel. Reports closed once the session's receiver has ended
// and the last event was taken. Dropping it makes the receiver discard later events.
using SessionEvents = varo::ReceivingEnd<SessionEvent>;

// The pointer datagrams the window sends.
using PointerInput = std::variant<varoproto::PointerMove, varoproto::PointerPosition, varoproto::Scroll,
                                  varoproto::Zoom, varoproto::Wheel, varoproto::PointerDelta>;

// How a session is run; the defaults are the product's.
struct SessionOptions {
  varo::Clock* clock = &varo::real_clock();  // timers, and the wall time of clock pings
  // Makes the microphone's encoder; empty: Opus, one channel, voice, 32000 bit/s.
  std::function<varo::Result<varoaudio::AudioEncoder>()> microphone_encoder;
};

struct SessionCounters {
  std::uint64_t video_bytes = 0;  // bytes of video frame messages received
  std::uint32_t frame_gaps = 0;   // breaks in the frame numbering
};

class ClientSession : public std::enable_shared_from_this<ClientSession> {
 public:
  static constexpr std::int64_t kMinBitrate = varoproto::setup::kMinBitrate;
  static constexpr std::int64_t kMaxBitrate = varoproto::setup::kMaxBitrate;
  static constexpr double kMinScale = varoproto::setup::kMinScale;
  static constexpr std::size_t kMaxClipboardText = 262144;
  static constexpr std::size_t kMaxWindowPreview = varoproto::window_previews::kMaxJpegBytes;
  static constexpr std::size_t kClockSamples = 16;
  static constexpr std::int32_t kMicrophoneBitrate = 32000;
  static constexpr const char* kByeReason = "the client closed the session";

  struct Started;

  // Takes the link's inbox, queues the hello and starts the session's tasks on `executor`:
  // the control-stream writer, the clock pings, the gamepad resender and the receiver. None
  // (and nothing started) when the link's inbox was taken already.
  static std::optional<Started> start(varo::Executor executor, std::shared_ptr<varolink::LinkSession> link,
                                      HelloParams hello, SessionOptions options = {});

  ~ClientSession();
  ClientSession(const ClientSession&) = delete;
  ClientSession& operator=(const ClientSession&) = delete;

  // Every operation below may be called from any thread and never waits.

  // Queues one control message for the host; dropped once the writer has ended.
  void send(varoproto::ControlMessage message);
  // Queues "bye" and closes the connection 100 ms later with code 0.
  void close();
  // Queues "viewport" unless it equals the last one queued.
  void set_viewport(const varoproto::Viewport& viewport);
  // Queues "quality" with the bitrate bounded to 500000..100000000 and a scale below 1 raised
  // to at least 0.25 (a scale of 1 or more, or none that is finite, means full size).
  void set_quality(std::optional<std::uint64_t> bitrate, std::optional<double> scale);
  // Drops pictures until a key frame comes; asks the host for one at most every 500 ms.
  void request_keyframe();
  void send_pointer(const PointerInput& pointer);
  // Slots 0 to 3; others are ignored, as are repeated connects and disconnects.
  void send_gamepad_change(std::uint8_t slot, bool connected, std::optional<std::string> name);
  void send_gamepad_state(std::uint8_t slot, const varoproto::PadState& state);
  // x and y are fractions of the picture, pressure 0..1, tilts and twist in degrees.
  void send_pen_sample(double x, double y, float pressure, float tilt_x, float tilt_y, float twist);
  void send_pen_state(double x, double y, float pressure, float tilt_x, float tilt_y, float twist, bool in_range,
                      bool contact, bool eraser, bool barrel);
  // Both counters since the last call.
  SessionCounters take_counters();
  // The smallest round trip of the kept clock samples, in milliseconds.
  std::optional<double> min_round_trip() const;
  // How long ago `host_time` (host microseconds since 1970) is now on the host's clock, in
  // milliseconds; none before the first clock sample.
  std::optional<double> host_time_now(std::int64_t host_time) const;

  // Sound. Turns the host's sound on or off (off drops what is buffered) and tells the host.
  void set_sound(bool on);
  // Fills the whole block of interleaved stereo samples, silence where no sound is due;
  // returns how many of its samples came from the host.
  std::size_t read_sound(std::span<std::int16_t> block);
  // Turns the microphone on or off and tells the host. When its encoder cannot be made the
  // microphone stays off, the host is not told, and the error is returned.
  [[nodiscard]] varo::Status set_microphone(bool on);
  // Encodes whole 20 ms frames of one channel of 48 kHz samples and sends each that is not
  // silent as a microphone packet; the rest waits for the next call.
  void send_microphone(std::span<const std::int16_t> samples);

  // How many messages, frames and datagrams have come from the host so far: a number that
  // stands still while the link is silent.
  std::uint64_t heard() const { return heard_.load(); }
  // Sends a clock ping now, beside the scheduled ones: a host that is there answers it at once.
  void probe();

  // The link under the session.
  const std::shared_ptr<varolink::LinkSession>& link() const { return link_; }

 private:
  struct SessionState;
  struct SoundState;
  struct Tasks;

  ClientSession(varo::Executor executor, std::shared_ptr<varolink::LinkSession> link, varo::Channel<varolink::Bytes> queue,
                const HelloParams& hello, SessionOptions options);

  std::uint16_t next_datagram_seq();  // under mu_
  varo::Clock::duration since_start() const;
  std::int64_t now_micros() const;
  void announce_pads();  // under mu_
  void queue_control(const varoproto::ControlMessage& message);

  // The tasks, and what the receiver makes of each inbox item.
  static varo::awaitable<void> write_control_stream(std::shared_ptr<varolink::LinkSession> link,
                                                    varo::Channel<varolink::Bytes> queue);
  static varo::awaitable<void> run_clock_pings(std::shared_ptr<ClientSession> self);
  static varo::awaitable<void> resend_gamepads(std::shared_ptr<ClientSession> self);
  static varo::awaitable<void> run_receiver(std::shared_ptr<ClientSession> self, varolink::Inbox inbox,
                                            varo::Channel<SessionEvent> events, std::shared_ptr<Tasks> tasks);
  static varo::awaitable<void> close_after_bye(std::shared_ptr<varolink::LinkSession> link, varo::Clock* clock);
  std::optional<SessionEvent> handle_incoming(varolink::Inbound item);
  std::optional<SessionEvent> handle_control(const varolink::Bytes& text);
  std::optional<SessionEvent> handle_frame(const varolink::Bytes& bytes);
  std::optional<SessionEvent> handle_datagram(const varolink::Bytes& bytes);
  void handle_host_sound(const varoproto::AudioPacket& packet);

  varo::Executor executor_;
  varo::Clock* clock_;
  varo::Clock::time_point started_at_;
  std::shared_ptr<varolink::LinkSession> link_;
  varo::Channel<varolink::Bytes> control_queue_;
  std::function<varo::Result<varoaudio::AudioEncoder>()> make_mic_encoder_;

  mutable std::mutex mu_;  // the session mutex: state_
  std::unique_ptr<SessionState> state_;
  mutable std::mutex sound_mu_;  // the sound mutex: sound_; never held with mu_
  std::atomic<std::uint64_t> heard_{0};
  std::atomic<std::uint32_t> probes_{0};
  std::unique_ptr<SoundState> sound_;
};

struct ClientSession::Started {
  std::shared_ptr<ClientSession> session;
  SessionEvents events;
};

}  // namespace varopane::client::session
