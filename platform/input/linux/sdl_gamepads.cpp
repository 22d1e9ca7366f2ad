// Game controllers through SDL2's game controller layer: it knows the layouts of many pads and
// maps them onto the Xbox one, and it follows plugging and unplugging on its own.
#include "platform/input/gamepad_reader.h"

#include <SDL.h>

#include <algorithm>

#include "base/log.h"

namespace varoplatform {
namespace {

constexpr const char* kTarget = "varoplatform::gamepads";

int16_t turned_round(int16_t v) { return v == INT16_MIN ? INT16_MAX : int16_t(-v); }
uint8_t trigger(int16_t v) { return v <= 0 ? 0 : uint8_t(int(v) * 255 / 32767); }

class SdlGamepads final : public GamepadReader {
 public:
  ~SdlGamepads() override {
    for (auto*& c : slots_)
      if (c) SDL_GameControllerClose(c);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
    // The last user of SDL also lets go of what SDL keeps for the whole process.
    if (SDL_WasInit(SDL_INIT_EVERYTHING) == 0) SDL_Quit();
    // And what it keeps for this thread (its error text), which nothing else would free.
    SDL_TLSCleanup();
  }

  void refresh() override { SDL_GameControllerUpdate(); }

  std::optional<PadState> read(int slot) override {
    if (slot < 0 || slot >= kGamepadSlots) return std::nullopt;
    SDL_GameController*& c = slots_[slot];
    if (c && !SDL_GameControllerGetAttached(c)) {
      SDL_GameControllerClose(c);
      c = nullptr;
    }
    if (!c) c = open_unclaimed();
    if (!c) return std::nullopt;
    return state_of(c);
  }

 private:
  SDL_GameController* open_unclaimed() {
    for (int i = 0, n = SDL_NumJoysticks(); i < n; ++i) {
      if (!SDL_IsGameController(i)) continue;
      SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
      bool claimed = std::any_of(std::begin(slots_), std::end(slots_), [&](SDL_GameController* c) {
        return c && SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(c)) == id;
      });
      if (claimed) continue;
      if (SDL_GameController* c = SDL_GameControllerOpen(i)) return c;
      VARO_DEBUG(kTarget, "gamepads: SDL could not open controller {}: {}", i, SDL_GetError());
    }
    return nullptr;
  }

  static PadState state_of(SDL_GameController* c) {
    namespace pb = pad_button;
    static constexpr std::pair<SDL_GameControllerButton, uint16_t> kButtons[] = {
        {SDL_CONTROLLER_BUTTON_DPAD_UP, pb::dpad_up},       {SDL_CONTROLLER_BUTTON_DPAD_DOWN, pb::dpad_down},
        {SDL_CONTROLLER_BUTTON_DPAD_LEFT, pb::dpad_left},   {SDL_CONTROLLER_BUTTON_DPAD_RIGHT, pb::dpad_right},
        {SDL_CONTROLLER_BUTTON_START, pb::start},           {SDL_CONTROLLER_BUTTON_BACK, pb::back},
        {SDL_CONTROLLER_BUTTON_LEFTSTICK, pb::left_thumb},  {SDL_CONTROLLER_BUTTON_RIGHTSTICK, pb::right_thumb},
        {SDL_CONTROLLER_BUTTON_LEFTSHOULDER, pb::left_shoulder},
        {SDL_CONTROLLER_BUTTON_RIGHTSHOULDER, pb::right_shoulder},
        {SDL_CONTROLLER_BUTTON_GUIDE, pb::guide},           {SDL_CONTROLLER_BUTTON_A, pb::a},
        {SDL_CONTROLLER_BUTTON_B, pb::b},                   {SDL_CONTROLLER_BUTTON_X, pb::x},
        {SDL_CONTROLLER_BUTTON_Y, pb::y},
    };
    PadState s;
    for (auto [button, bit] : kButtons)
      if (SDL_GameControllerGetButton(c, button)) s.buttons |= bit;
    // SDL counts down as positive on the sticks; the Xbox layout counts up.
    s.left_x = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTX);
    s.left_y = turned_round(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_LEFTY));
    s.right_x = SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTX);
    s.right_y = turned_round(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_RIGHTY));
    s.left_trigger = trigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERLEFT));
    s.right_trigger = trigger(SDL_GameControllerGetAxis(c, SDL_CONTROLLER_AXIS_TRIGGERRIGHT));
    return s;
  }

  SDL_GameController* slots_[kGamepadSlots] = {};
};

}  // namespace

varo::Result<std::unique_ptr<GamepadReader>> open_sdl_gamepads() {
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0)
    return varo::Error(SDL_GetError()).context("no game controllers");
  return std::unique_ptr<GamepadReader>(std::make_unique<SdlGamepads>());
}

}  // namespace varoplatform
