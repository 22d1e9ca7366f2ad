// The gamepad poller.
#include "client/devices/gamepads.h"

#include <chrono>
#include <system_error>
#include <thread>

#include "base/log.h"

namespace varopane::client::gamepads {
namespace {

// Turns the polled state of the controller slots into connect, state and disconnect events. start
// creates a ThreadPoller, whose thread owns both reader and sink and runs poll, which calls
// poll_once until a stop is requested. The sink therefore runs on the poller's thread, and a slow
// one delays both the next pass and the stop.
constexpr const char* kTarget = "varopane::client::gamepads";
constexpr auto kPassInterval = std::chrono::milliseconds(15);

class ThreadPoller final : public Poller {
 public:
  ThreadPoller(GamepadSink sink, std::unique_ptr<varoplatform::GamepadReader> reader)
      : thread_("varopane-gamepads", [sink = std::move(sink), reader = std::move(reader)](std::stop_token stop) mutable {
          // SDL's controllers belong to the thread that opened them.
          if (!reader) {
            auto opened = varoplatform::open_sdl_gamepads();
            if (!opened) {
              VARO_WARN(kTarget, "gamepads: {}", opened.error().text());
              return;
            }
            reader = std::move(*opened);
          }
          poll(stop, *reader, sink);
          // Destroys the reader on the thread that used it, before the thread ends.
          reader.reset();
        }) {}

 private:
  varo::NamedThread thread_;
};

}  // namespace

void poll_once(varoplatform::GamepadReader& reader, bool (&connected)[varoplatform::kGamepadSlots], uint64_t pass,
               const GamepadSink& sink) {
  reader.refresh();
  for (int slot = 0; slot < varoplatform::kGamepadSlots; ++slot) {
    // Pass 0 looks at every slot, so controllers already plugged in are reported at once. After
    // that an empty slot waits for a multiple of 64: one lost on pass 65 is next read on pass 128.
    if (!connected[slot] && pass % kEmptySlotPasses != 0) continue;
    auto state = reader.read(slot);
    if (state) {
      if (!connected[slot]) {
        // Set before the events go out, so Connected comes once and ahead of the slot's first
        // State.
        connected[slot] = true;
        VARO_INFO(kTarget, "gamepads: controller {} connected", slot + 1);
        sink(GamepadEvent{GamepadEvent::Connected{"Controller " + std::to_string(slot + 1), slot}});
      }
      sink(GamepadEvent{GamepadEvent::State{*state, slot}});
    } else if (connected[slot]) {
      connected[slot] = false;
      VARO_INFO(kTarget, "gamepads: controller {} disconnected", slot + 1);
      sink(GamepadEvent{GamepadEvent::Disconnected{slot}});
    }
  }
}

void poll(std::stop_token stop, varoplatform::GamepadReader& reader, const GamepadSink& sink) {
  bool connected[varoplatform::kGamepadSlots] = {};
  for (uint64_t pass = 0; !stop.stop_requested(); ++pass) {
    poll_once(reader, connected, pass, sink);
    // The sleep is not cut short by a stop, so dropping the poller can wait for the rest of it.
    // Controllers still connected then get no Disconnected event.
    std::this_thread::sleep_for(kPassInterval);
  }
}

std::unique_ptr<Poller> start(GamepadSink sink, std::unique_ptr<varoplatform::GamepadReader> reader) {
  try {
    // Only a failure to start the thread is caught here; controllers are opened later, on the
    // thread itself, so that failure never reaches the caller.
    return std::make_unique<ThreadPoller>(std::move(sink), std::move(reader));
  } catch (const std::system_error&) {
    // No thread, no gamepads: the session goes on without them, as without a controller.
    return std::make_unique<Poller>();
  }
}

}  // namespace varopane::client::gamepads
