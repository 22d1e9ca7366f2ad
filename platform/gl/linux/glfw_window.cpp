// The native window on GLFW with an OpenGL 3.3 core context, drawn with Dear ImGui's GLFW and
// OpenGL 3 back ends. What GLFW 3.3 cannot do (a move or resize started by the application,
// confining the pointer) goes to the X server through Xlib and the window manager's EWMH
// messages.
#include "platform/gl/window.h"

#include <GL/gl.h>

#include <atomic>
#include <cfloat>
#include <cmath>
#include <cstring>
#include <map>
#include <mutex>
#include <set>
#include <tuple>

#include "base/log.h"
#include "gl_renderer.h"
#include "platform/x11/x11_raw_motion.h"
#include "imgui.h"
#include "backends/imgui_impl_glfw.h"
#include "backends/imgui_impl_opengl3.h"

#define GLFW_EXPOSE_NATIVE_X11
#include <GLFW/glfw3.h>
#include <GLFW/glfw3native.h>
#include <X11/Xlib.h>
#include <X11/cursorfont.h>
// Xlib's macros that clash with our names; nothing here uses them.
#undef Status
#undef KeyPress
#undef KeyRelease

namespace varoplatform {
namespace {

constexpr const char* kTarget = "varoplatform::window";
constexpr const char* kFontPath = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// The window system's last complaint, for the error of a failed step.
std::mutex g_glfw_error_lock;
std::string g_glfw_error;

void remember_glfw_error(int, const char* text) {
  std::lock_guard lock(g_glfw_error_lock);
  g_glfw_error = text ? text : "unknown error";
}

std::string last_glfw_error() {
  std::lock_guard lock(g_glfw_error_lock);
  return g_glfw_error.empty() ? std::string("unknown error") : g_glfw_error;
}

// The key at a GLFW key code's position (GLFW names keys by their place on a US keyboard).
std::optional<Key> key_of_glfw(int k) {
  if (k >= GLFW_KEY_A && k <= GLFW_KEY_Z) return Key(key_index(Key::A) + (k - GLFW_KEY_A));
  if (k >= GLFW_KEY_0 && k <= GLFW_KEY_9) return Key(key_index(Key::Num0) + (k - GLFW_KEY_0));
  if (k >= GLFW_KEY_F1 && k <= GLFW_KEY_F12) return Key(key_index(Key::F1) + (k - GLFW_KEY_F1));
  switch (k) {
    case GLFW_KEY_DOWN: return Key::ArrowDown;
    case GLFW_KEY_LEFT: return Key::ArrowLeft;
    case GLFW_KEY_RIGHT: return Key::ArrowRight;
    case GLFW_KEY_UP: return Key::ArrowUp;
    case GLFW_KEY_ESCAPE: return Key::Escape;
    case GLFW_KEY_TAB: return Key::Tab;
    case GLFW_KEY_BACKSPACE: return Key::Backspace;
    case GLFW_KEY_ENTER: case GLFW_KEY_KP_ENTER: return Key::Enter;
    case GLFW_KEY_SPACE: return Key::Space;
    case GLFW_KEY_INSERT: return Key::Insert;
    case GLFW_KEY_DELETE: return Key::Delete;
    case GLFW_KEY_HOME: return Key::Home;
    case GLFW_KEY_END: return Key::End;
    case GLFW_KEY_PAGE_UP: return Key::PageUp;
    case GLFW_KEY_PAGE_DOWN: return Key::PageDown;
    case GLFW_KEY_COMMA: return Key::Comma;
    case GLFW_KEY_BACKSLASH: return Key::Backslash;
    case GLFW_KEY_SLASH: return Key::Slash;
    case GLFW_KEY_LEFT_BRACKET: return Key::OpenBracket;
    case GLFW_KEY_RIGHT_BRACKET: return Key::CloseBracket;
    case GLFW_KEY_GRAVE_ACCENT: return Key::Backtick;
    case GLFW_KEY_MINUS: return Key::Minus;
    case GLFW_KEY_PERIOD: return Key::Period;
    case GLFW_KEY_EQUAL: return Key::Equals;
    case GLFW_KEY_SEMICOLON: return Key::Semicolon;
    case GLFW_KEY_APOSTROPHE: return Key::Quote;
    default: return std::nullopt;
  }
}

// The key the layout gives: the printable keys by the character they type, the rest by place.
std::optional<Key> logical_key(int k, int scancode) {
  const char* name = glfwGetKeyName(k, scancode);
  if (!name || !name[0] || name[1]) return key_of_glfw(k);
  char c = name[0];
  if (c >= 'a' && c <= 'z') return Key(key_index(Key::A) + (c - 'a'));
  if (c >= '0' && c <= '9') return Key(key_index(Key::Num0) + (c - '0'));
  switch (c) {
    case ':': return Key::Colon;
    case ',': return Key::Comma;
    case '\\': return Key::Backslash;
    case '/': return Key::Slash;
    case '|': return Key::Pipe;
    case '?': return Key::Questionmark;
    case '!': return Key::Exclamationmark;
    case '[': return Key::OpenBracket;
    case ']': return Key::CloseBracket;
    case '{': return Key::OpenCurlyBracket;
    case '}': return Key::CloseCurlyBracket;
    case '`': return Key::Backtick;
    case '-': return Key::Minus;
    case '.': return Key::Period;
    case '+': return Key::Plus;
    case '=': return Key::Equals;
    case ';': return Key::Semicolon;
    case '\'': return Key::Quote;
    default: return std::nullopt;
  }
}

Modifiers modifiers_of(int mods) {
  return Modifiers{(mods & GLFW_MOD_ALT) != 0, (mods & GLFW_MOD_CONTROL) != 0, (mods & GLFW_MOD_SHIFT) != 0, false};
}

void append_utf8(std::string& out, unsigned int c) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x110000) {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

// Wakes the loop from any thread; after the window closed it does nothing.
class GlfwRepainter final : public Repainter {
 public:
  void repaint() override {
    wanted_.store(true);
    std::lock_guard lock(lock_);
    if (alive_) glfwPostEmptyEvent();
  }
  void close() {
    std::lock_guard lock(lock_);
    alive_ = false;
  }
  bool take() { return wanted_.exchange(false); }

 private:
  std::atomic<bool> wanted_{false};
  std::mutex lock_;
  bool alive_ = true;
};

// The printable characters and the symbols the pages show.
const ImWchar kGlyphRanges[] = {
    0x0020, 0x00FF,  // Basic Latin and Latin-1 (·, ×)
    0x0100, 0x017F,  // Latin Extended-A
    0x2000, 0x206F,  // General Punctuation (…)
    0x2190, 0x21FF,  // Arrows
    0x2300, 0x23FF,  // Miscellaneous Technical (⌘, ⌃, ⌥)
    0x25A0, 0x25FF,  // Geometric Shapes
    0,
};

class GlfwWindow final : public Frame {
 public:
  ~GlfwWindow() override { close(); }

  varo::Status open(const WindowSettings& settings) {
    glfwSetErrorCallback(remember_glfw_error);
    if (!glfwInit()) return varo::fail(varo::Error(last_glfw_error()).context("no window"));
    initialised_ = true;
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_TRANSPARENT_FRAMEBUFFER, settings.transparent ? GLFW_TRUE : GLFW_FALSE);
    glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
    // Sizes are in points and turned into pixels here, once: GLFW's own scaling to the monitor
    // would scale the first size a second time (a window too big for its monitor, which the
    // window manager then fits to it).
    glfwWindowHint(GLFW_SCALE_TO_MONITOR, GLFW_FALSE);

    float scale = 1;
    if (GLFWmonitor* m = glfwGetPrimaryMonitor()) glfwGetMonitorContentScale(m, &scale, nullptr);
    if (!(scale > 0)) scale = 1;
    window_ = glfwCreateWindow(to_pixels(settings.width, scale), to_pixels(settings.height, scale),
                               settings.title.c_str(), nullptr, nullptr);
    if (!window_) return varo::fail(varo::Error(last_glfw_error()).context("no OpenGL 3.3 context"));
    glfwSetWindowUserPointer(window_, this);
    glfwGetWindowContentScale(window_, &scale, nullptr);
    if (!(scale > 0)) scale = 1;
    viewport_.pixels_per_point = scale;
    glfwSetWindowSizeLimits(window_, to_pixels(settings.min_width, scale), to_pixels(settings.min_height, scale),
                            GLFW_DONT_CARE, GLFW_DONT_CARE);
    if (settings.position) glfwSetWindowPos(window_, int(settings.position->first), int(settings.position->second));
    install_callbacks();
    glfwMakeContextCurrent(window_);
    glfwSwapInterval(1);

    IMGUI_CHECKVERSION();
    imgui_ = ImGui::CreateContext();
    ImGuiIO& io = ImGui::GetIO();
    io.IniFilename = nullptr;  // the window keeps nothing of its own between runs
    io.LogFilename = nullptr;
    if (auto s = load_fonts(scale); !s) return s;
    ImGui::GetStyle().ScaleAllSizes(scale);
    if (!ImGui_ImplGlfw_InitForOpenGL(window_, false)) return varo::fail("no window: the toolkit's GLFW back end refused");
    glfw_backend_ = true;
    if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return varo::fail("no OpenGL 3.3 context: the toolkit's renderer refused");
    gl_backend_ = true;

    // The toolkit's shaders and font texture are made here, before the context goes to the
    // drawing thread.
    ImGui_ImplOpenGL3_NewFrame();
    glfwMakeContextCurrent(nullptr);
    renderer_.start(window_);

    glfwShowWindow(window_);
    if (settings.position) glfwSetWindowPos(window_, int(settings.position->first), int(settings.position->second));
    glfwFocusWindow(window_);
    read_viewport();
    return varo::ok();
  }

  varo::Status run(const ApplicationFactory& make_app) {
    begin_frame();
    std::unique_ptr<WindowApplication> app = make_app(*this);
    end_frame(false);
    if (!app) return varo::fail("no window: the application could not be made");
    settle_ = 2;
    while (!closing_) {
      wait_for_work();
      begin_frame();
      app->update(*this);
      end_frame(true);
      ++number_;
    }
    app.reset();
    return varo::ok();
  }

  // Frame
  std::span<const WindowEvent> events() const override { return frame_events_; }
  const Viewport& viewport() const override { return viewport_; }
  void command(WindowCommand c) override { commands_.push_back(std::move(c)); }
  void repaint_after(std::chrono::milliseconds delay) override {
    auto at = std::chrono::steady_clock::now() + std::max(delay, std::chrono::milliseconds(0));
    if (!next_repaint_ || at < *next_repaint_) next_repaint_ = at;
  }
  std::shared_ptr<Repainter> repainter() override { return repainter_; }
  bool right_alt_down() const override { return window_ && glfwGetKey(window_, GLFW_KEY_RIGHT_ALT) == GLFW_PRESS; }
  const FontSet& fonts() const override { return fonts_; }
  uint64_t native_window() const override { return window_ ? uint64_t(glfwGetX11Window(window_)) : 0; }
  uint64_t number() const override { return number_; }

  std::optional<TextureId> upload_texture(std::optional<TextureId> existing, std::span<const uint8_t> rgba,
                                          uint32_t width, uint32_t height) override {
    if (width == 0 || height == 0 || rgba.size() != size_t(width) * height * 4) return std::nullopt;
    uint64_t id = existing && textures_.count(uint64_t(*existing)) ? uint64_t(*existing) : next_texture_++;
    textures_[id] = gl::TextureShape{width, height, false};
    // The drawing thread takes the pixels with the frame; newer pixels for the same texture
    // replace ones not drawn yet.
    gl::add_change(changes_, gl::TextureChange{id, false, width, height, std::vector<uint8_t>(rgba.begin(), rgba.end())});
    return TextureId(id);
  }

  std::optional<TextureId> hand_over_texture(std::optional<TextureId> existing, std::vector<uint8_t> rgba,
                                             uint32_t width, uint32_t height) override {
    if (width == 0 || height == 0 || rgba.size() != size_t(width) * height * 4) return std::nullopt;
    uint64_t id = existing && textures_.count(uint64_t(*existing)) ? uint64_t(*existing) : next_texture_++;
    textures_[id] = gl::TextureShape{width, height, false};
    gl::add_change(changes_, gl::TextureChange{id, false, width, height, std::move(rgba)});
    return TextureId(id);
  }

  std::optional<TextureId> hand_over_yuv(std::optional<TextureId> existing, YuvPlanes planes) override {
    if (!planes_fit(planes)) return std::nullopt;
    uint64_t id = existing && textures_.count(uint64_t(*existing)) ? uint64_t(*existing) : next_texture_++;
    const uint32_t width = planes.width, height = planes.height;
    textures_[id] = gl::TextureShape{width, height, true};
    gl::add_change(changes_, gl::TextureChange{id, false, width, height, {}, std::move(planes)});
    return TextureId(id);
  }

  void free_texture(TextureId texture) override {
    if (textures_.erase(uint64_t(texture))) changes_.push_back(gl::TextureChange{uint64_t(texture), true, 0, 0, {}});
  }

 private:
  static int to_pixels(float points, float scale) {
    float px = std::round(points * scale);
    return px < 1 ? 1 : px > 1e6f ? 1000000 : int(px);
  }
  static GlfwWindow& of(GLFWwindow* w) { return *static_cast<GlfwWindow*>(glfwGetWindowUserPointer(w)); }

  varo::Status load_fonts(float scale) {
    ImGuiIO& io = ImGui::GetIO();
    auto add = [&](float size) { return io.Fonts->AddFontFromFileTTF(kFontPath, size * scale, nullptr, kGlyphRanges); };
    FILE* probe = std::fopen(kFontPath, "rb");
    if (!probe) return varo::fail(std::string("no font: ") + kFontPath + " is missing (fonts-dejavu-core)");
    std::fclose(probe);
    fonts_.body = add(14);
    fonts_.small = add(12);
    fonts_.heading = add(20);
    fonts_.large = add(28);
    if (!fonts_.body || !fonts_.small || !fonts_.heading || !fonts_.large)
      return varo::fail(std::string("no font: ") + kFontPath + " could not be read");
    return varo::ok();
  }

  void install_callbacks() {
    glfwSetKeyCallback(window_, [](GLFWwindow* w, int key, int scancode, int action, int mods) {
      ImGui_ImplGlfw_KeyCallback(w, key, scancode, action, mods);
      of(w).on_key(key, scancode, action, mods);
    });
    glfwSetCharCallback(window_, [](GLFWwindow* w, unsigned int c) {
      ImGui_ImplGlfw_CharCallback(w, c);
      auto& self = of(w);
      if (!self.events_.empty())
        if (auto* t = std::get_if<window_event::Text>(&self.events_.back())) {
          append_utf8(t->text, c);
          return;
        }
      window_event::Text t;
      append_utf8(t.text, c);
      self.events_.push_back(std::move(t));
    });
    glfwSetCursorPosCallback(window_, [](GLFWwindow* w, double x, double y) {
      auto& self = of(w);
      // Without raw motion from the X server, a captured pointer's motion is what moved it.
      if (self.last_cursor_ && self.confined_ && !self.raw_motion_)
        self.events_.push_back(window_event::RawMotion{x - self.last_cursor_->first, y - self.last_cursor_->second});
      self.last_cursor_ = std::pair{x, y};
      float s = self.viewport_.pixels_per_point;
      self.events_.push_back(window_event::PointerMoved{float(x) / s, float(y) / s});
    });
    glfwSetCursorEnterCallback(window_, [](GLFWwindow* w, int entered) {
      ImGui_ImplGlfw_CursorEnterCallback(w, entered);
      auto& self = of(w);
      self.pointer_inside_ = entered != 0;
      if (!entered) {
        self.events_.push_back(window_event::PointerGone{});
        self.last_cursor_.reset();
      }
    });
    glfwSetMouseButtonCallback(window_, [](GLFWwindow* w, int button, int action, int mods) {
      ImGui_ImplGlfw_MouseButtonCallback(w, button, action, mods);
      auto& self = of(w);
      PointerButton b;
      switch (button) {
        case GLFW_MOUSE_BUTTON_LEFT: b = PointerButton::Primary; break;
        case GLFW_MOUSE_BUTTON_RIGHT: b = PointerButton::Secondary; break;
        case GLFW_MOUSE_BUTTON_MIDDLE: b = PointerButton::Middle; break;
        case GLFW_MOUSE_BUTTON_4: b = PointerButton::Extra1; break;
        case GLFW_MOUSE_BUTTON_5: b = PointerButton::Extra2; break;
        default: return;
      }
      if (action == GLFW_PRESS && button >= 0 && button < kToolkitButtons) self.pressed_[button] = true;
      // Where the last motion left the pointer; the X server is asked only when no motion came.
      double x = 0, y = 0;
      if (self.last_cursor_) std::tie(x, y) = *self.last_cursor_;
      else glfwGetCursorPos(w, &x, &y);
      float s = self.viewport_.pixels_per_point;
      self.events_.push_back(
          window_event::Button{b, action == GLFW_PRESS, float(x) / s, float(y) / s, modifiers_of(mods)});
    });
    glfwSetScrollCallback(window_, [](GLFWwindow* w, double dx, double dy) {
      ImGui_ImplGlfw_ScrollCallback(w, dx, dy);
      of(w).events_.push_back(window_event::Wheel{float(dx), float(dy), WheelUnit::Line, of(w).current_mods()});
    });
    glfwSetWindowFocusCallback(window_, [](GLFWwindow* w, int focused) {
      ImGui_ImplGlfw_WindowFocusCallback(w, focused);
      of(w).events_.push_back(window_event::Focus{focused != 0});
      of(w).viewport_.focused = focused != 0;
      of(w).viewport_read_.reset();
    });
    // The viewport is read again (a round trip to the X server each part) only when the window
    // changed, not every frame.
    glfwSetWindowPosCallback(window_, [](GLFWwindow* w, int, int) { of(w).viewport_read_.reset(); });
    glfwSetWindowSizeCallback(window_, [](GLFWwindow* w, int width, int height) {
      of(w).window_size_ = {width, height};
      of(w).viewport_read_.reset();
    });
    glfwSetFramebufferSizeCallback(window_, [](GLFWwindow* w, int width, int height) {
      of(w).framebuffer_size_ = {width, height};
      of(w).viewport_read_.reset();
    });
    glfwSetWindowMaximizeCallback(window_, [](GLFWwindow* w, int) { of(w).viewport_read_.reset(); });
    glfwSetWindowIconifyCallback(window_, [](GLFWwindow* w, int) { of(w).viewport_read_.reset(); });
    glfwSetWindowContentScaleCallback(window_, [](GLFWwindow* w, float, float) { of(w).viewport_read_.reset(); });
    // The X server lost what the window showed (it was covered, or mapped again).
    glfwSetWindowRefreshCallback(window_, [](GLFWwindow* w) { of(w).redraw_ = true; });
    glfwSetWindowCloseCallback(window_, [](GLFWwindow* w) {
      // The application answers in its next frame; without a cancel the window closes then.
      glfwSetWindowShouldClose(w, GLFW_FALSE);
      of(w).close_asked_ = true;
      of(w).events_.push_back(window_event::CloseRequested{});
    });
    glfwSetMonitorCallback(ImGui_ImplGlfw_MonitorCallback);
  }

  Modifiers current_mods() const {
    auto down = [&](int k) { return glfwGetKey(window_, k) == GLFW_PRESS; };
    return Modifiers{down(GLFW_KEY_LEFT_ALT) || down(GLFW_KEY_RIGHT_ALT),
                     down(GLFW_KEY_LEFT_CONTROL) || down(GLFW_KEY_RIGHT_CONTROL),
                     down(GLFW_KEY_LEFT_SHIFT) || down(GLFW_KEY_RIGHT_SHIFT), false};
  }

  void on_key(int key, int scancode, int action, int mods) {
    window_event::KeyPress k;
    k.native_key = key;
    k.scan_code = scancode;
    k.physical = key_of_glfw(key);
    k.logical = logical_key(key, scancode);
    k.down = action != GLFW_RELEASE;
    k.repeat = action == GLFW_REPEAT;
    k.modifiers = modifiers_of(mods);
    // Ctrl+C, Ctrl+X and Ctrl+V come as the clipboard's commands in place of their presses.
    if (k.down && k.modifiers.ctrl && !k.modifiers.alt && !k.modifiers.shift && k.logical) {
      if (*k.logical == Key::C) return events_.push_back(window_event::Copy{});
      if (*k.logical == Key::X) return events_.push_back(window_event::Cut{});
      if (*k.logical == Key::V) {
        const char* text = glfwGetClipboardString(window_);
        return events_.push_back(window_event::Paste{text ? text : ""});
      }
    }
    events_.push_back(std::move(k));
  }

  void read_viewport() {
    int w = 0, h = 0;
    glfwGetWindowSize(window_, &w, &h);
    window_size_ = {w, h};
    glfwGetFramebufferSize(window_, &framebuffer_size_.first, &framebuffer_size_.second);
    float s = 1;
    glfwGetWindowContentScale(window_, &s, nullptr);
    if (!(s > 0)) s = 1;
    viewport_.pixels_per_point = s;
    viewport_.inner_width = float(w) / s;
    viewport_.inner_height = float(h) / s;
    int x = 0, y = 0;
    glfwGetWindowPos(window_, &x, &y);
    int left = 0, top = 0, right = 0, bottom = 0;
    glfwGetWindowFrameSize(window_, &left, &top, &right, &bottom);
    viewport_.outer_x = x - left;
    viewport_.outer_y = y - top;
    viewport_.focused = glfwGetWindowAttrib(window_, GLFW_FOCUSED) != 0;
    viewport_.maximised = glfwGetWindowAttrib(window_, GLFW_MAXIMIZED) != 0;
    viewport_.minimised = glfwGetWindowAttrib(window_, GLFW_ICONIFIED) != 0;
    viewport_.decorated = glfwGetWindowAttrib(window_, GLFW_DECORATED) != 0;
    viewport_.fullscreen = glfwGetWindowMonitor(window_) != nullptr;
  }

  void wait_for_work() {
    for (;;) {
      if (!events_.empty() || repainter_->take() || settle_ > 0 || redraw_) return;
      auto now = std::chrono::steady_clock::now();
      if (next_repaint_ && *next_repaint_ <= now) return;
      if (next_repaint_) {
        glfwWaitEventsTimeout(std::chrono::duration<double>(*next_repaint_ - now).count());
      } else {
        glfwWaitEvents();
      }
    }
  }

  void begin_frame() {
    glfwPollEvents();
    if (raw_motion_)
      if (auto [dx, dy] = raw_motion_->take(); dx != 0 || dy != 0) events_.push_back(window_event::RawMotion{dx, dy});
    frame_events_ = std::move(events_);
    events_.clear();
    if (!frame_events_.empty()) settle_ = 2;  // the toolkit settles hover and focus a frame later
    else if (settle_ > 0) --settle_;
    auto now = std::chrono::steady_clock::now();
    if (next_repaint_ && *next_repaint_ <= now) next_repaint_.reset();
    // Read again only after GLFW reported a change or a window command; the quarter-second
    // refresh happens after a frame went out, never between a key and its sending.
    if (!viewport_read_) {
      read_viewport();
      viewport_read_ = now;
    }
    ImGui_ImplOpenGL3_NewFrame();
    start_toolkit_frame();
    ImGui::NewFrame();
  }

  // What the toolkit's GLFW back end does at a frame's start, from what the window's events
  // already told: its own version asks the X server for the window's size, focus and pointer
  // every frame, and each of those round trips waits behind the drawing thread's last picture
  // at the server while the frame's input is still unsent.
  void start_toolkit_frame() {
    ImGuiIO& io = ImGui::GetIO();
    const auto [w, h] = window_size_;
    io.DisplaySize = ImVec2(float(w), float(h));
    if (w > 0 && h > 0)
      io.DisplayFramebufferScale = ImVec2(float(framebuffer_size_.first) / float(w), float(framebuffer_size_.second) / float(h));
    const double time = glfwGetTime();
    io.DeltaTime = toolkit_time_ > 0 && time > toolkit_time_ ? float(time - toolkit_time_) : 1.0f / 60.0f;
    toolkit_time_ = time;
    // A press and its release within one frame still count as held for it.
    bool held = false;
    for (int i = 0; i < kToolkitButtons; ++i) {
      io.MouseDown[i] = std::exchange(pressed_[i], false) || glfwGetMouseButton(window_, i) == GLFW_PRESS;
      held = held || io.MouseDown[i];
    }
    // The pointer counts while it is over the window, or while a button dragged it out.
    if (last_cursor_ && (pointer_inside_ || held))
      io.MousePos = ImVec2(float(last_cursor_->first), float(last_cursor_->second));
    else
      io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
  }

  static CursorIcon cursor_of_toolkit(ImGuiMouseCursor c) {
    switch (c) {
      case ImGuiMouseCursor_TextInput: return CursorIcon::Text;
      case ImGuiMouseCursor_ResizeAll: return CursorIcon::Move;
      case ImGuiMouseCursor_ResizeNS: return CursorIcon::ResizeVertical;
      case ImGuiMouseCursor_ResizeEW: return CursorIcon::ResizeHorizontal;
      case ImGuiMouseCursor_Hand: return CursorIcon::PointingHand;
      default: return CursorIcon::Default;
    }
  }

  // The frame goes to the drawing thread and the loop goes back to its events while it is
  // rasterised and shown.
  void end_frame(bool present) {
    ImGui::Render();
    gl::FrameJob job;
    std::tie(job.framebuffer_width, job.framebuffer_height) = framebuffer_size_;
    gl::copy_draw_data(ImGui::GetDrawData(), job);
    gl::prepare_images(job, textures_, renderer_);
    job.changes = std::exchange(changes_, {});
    job.wait_for_blank = std::exchange(wait_for_blank_, std::nullopt);
    job.present = present;
    std::vector<WindowCommand> commands = std::move(commands_);
    commands_.clear();
    for (auto& c : commands)
      if (auto* shot = std::get_if<window_command::Screenshot>(&c)) job.screenshots.push_back(shot->path);
    // A frame that draws what the last one drew is not drawn again (the toolkit's settling
    // frames after each input, a repaint that changed nothing): the drawing thread and the X
    // server stay free for the next picture.
    const uint64_t print = gl::fingerprint(job);
    if (present && job.changes.empty() && job.screenshots.empty() && !job.wait_for_blank && !redraw_ &&
        print == shown_print_) {
      gl::free_lists(job.lists);
    } else {
      shown_print_ = present ? print : 0;
      redraw_ = false;
      auto drawn = renderer_.submit(std::move(job));
      gl::free_lists(drawn);
    }
    bool cancelled = false;
    std::optional<CursorIcon> cursor;
    for (auto& c : commands) {
      if (auto* icon = std::get_if<window_command::SetCursorIcon>(&c)) cursor = icon->icon;
      else apply(c, cancelled);
      if (changes_window(c)) viewport_read_.reset();
    }
    // The application's cursor for this frame, else the toolkit's; the X server hears only a change.
    const CursorIcon wanted = cursor.value_or(cursor_of_toolkit(ImGui::GetMouseCursor()));
    if (wanted != cursor_shown_) set_cursor(wanted);
    if (close_asked_ && !cancelled) closing_ = true;
    close_asked_ = false;
    // The window manager's frame has no event of its own: a viewport is trusted a quarter
    // second at most. Read here, the frame's input has gone out already.
    if (viewport_read_ && std::chrono::steady_clock::now() - *viewport_read_ > std::chrono::milliseconds(250)) {
      read_viewport();
      viewport_read_ = std::chrono::steady_clock::now();
    }
  }

  // Commands after which the window's size, place or state are read again.
  static bool changes_window(const WindowCommand& c) {
    namespace wc = window_command;
    return std::holds_alternative<wc::InnerSize>(c) || std::holds_alternative<wc::MinInnerSize>(c) ||
           std::holds_alternative<wc::Maximise>(c) || std::holds_alternative<wc::Minimise>(c) ||
           std::holds_alternative<wc::Fullscreen>(c) || std::holds_alternative<wc::Decorations>(c) ||
           std::holds_alternative<wc::StartMove>(c) || std::holds_alternative<wc::StartResize>(c);
  }

  Display* x_display() const { return glfwGetX11Display(); }

  // The window manager's own move or resize, as a title bar drag would start it.
  void move_resize(long direction) {
    Display* d = x_display();
    Window w = glfwGetX11Window(window_);
    Window root_return, child_return;
    int root_x = 0, root_y = 0, wx = 0, wy = 0;
    unsigned int mask = 0;
    XQueryPointer(d, w, &root_return, &child_return, &root_x, &root_y, &wx, &wy, &mask);
    XUngrabPointer(d, CurrentTime);
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(d, "_NET_WM_MOVERESIZE", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = root_x;
    e.xclient.data.l[1] = root_y;
    e.xclient.data.l[2] = direction;
    e.xclient.data.l[3] = Button1;
    e.xclient.data.l[4] = 1;  // a normal application
    XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XFlush(d);
  }

  void apply(const WindowCommand& command, bool& cancelled) {
    namespace wc = window_command;
    float s = viewport_.pixels_per_point;
    std::visit(
        [&](const auto& c) {
          using T = std::decay_t<decltype(c)>;
          if constexpr (std::is_same_v<T, wc::Close>) {
            closing_ = true;
          } else if constexpr (std::is_same_v<T, wc::CancelClose>) {
            cancelled = true;
          } else if constexpr (std::is_same_v<T, wc::InnerSize>) {
            glfwSetWindowSize(window_, to_pixels(c.width, s), to_pixels(c.height, s));
          } else if constexpr (std::is_same_v<T, wc::MinInnerSize>) {
            glfwSetWindowSizeLimits(window_, to_pixels(c.width, s), to_pixels(c.height, s), GLFW_DONT_CARE,
                                    GLFW_DONT_CARE);
          } else if constexpr (std::is_same_v<T, wc::Maximise>) {
            c.on ? glfwMaximizeWindow(window_) : glfwRestoreWindow(window_);
          } else if constexpr (std::is_same_v<T, wc::Minimise>) {
            c.on ? glfwIconifyWindow(window_) : glfwRestoreWindow(window_);
          } else if constexpr (std::is_same_v<T, wc::Fullscreen>) {
            set_fullscreen(c.on);
          } else if constexpr (std::is_same_v<T, wc::Decorations>) {
            glfwSetWindowAttrib(window_, GLFW_DECORATED, c.on ? GLFW_TRUE : GLFW_FALSE);
          } else if constexpr (std::is_same_v<T, wc::StartMove>) {
            move_resize(8);
          } else if constexpr (std::is_same_v<T, wc::StartResize>) {
            static constexpr long kDirection[] = {1, 5, 3, 7, 2, 0, 4, 6};  // by ResizeEdge
            move_resize(kDirection[int(c.edge)]);
          } else if constexpr (std::is_same_v<T, wc::Confine>) {
            confine(c.on);
          } else if constexpr (std::is_same_v<T, wc::CursorVisible>) {
            glfwSetInputMode(window_, GLFW_CURSOR, c.visible ? GLFW_CURSOR_NORMAL : GLFW_CURSOR_HIDDEN);
          } else if constexpr (std::is_same_v<T, wc::CursorPosition>) {
            glfwSetCursorPos(window_, double(c.x) * s, double(c.y) * s);
            last_cursor_ = std::pair{double(c.x) * s, double(c.y) * s};  // not a motion of the mouse
          } else if constexpr (std::is_same_v<T, wc::SetCursorIcon>) {
            // Chosen once per frame, beside the toolkit's own (end_frame).
          } else if constexpr (std::is_same_v<T, wc::Screenshot>) {
            // Taken before the frame was shown.
          } else if constexpr (std::is_same_v<T, wc::Title>) {
            glfwSetWindowTitle(window_, c.text.c_str());
          } else if constexpr (std::is_same_v<T, wc::WaitForBlank>) {
            wait_for_blank_ = c.on;  // set by the drawing thread, which holds the context
          }
        },
        command);
  }

  void set_fullscreen(bool on) {
    if (on == (glfwGetWindowMonitor(window_) != nullptr)) return;
    if (on) {
      glfwGetWindowPos(window_, &saved_x_, &saved_y_);
      glfwGetWindowSize(window_, &saved_w_, &saved_h_);
      GLFWmonitor* best = glfwGetPrimaryMonitor();
      int count = 0;
      GLFWmonitor** all = glfwGetMonitors(&count);
      int cx = saved_x_ + saved_w_ / 2, cy = saved_y_ + saved_h_ / 2;
      for (int i = 0; i < count; ++i) {
        int mx = 0, my = 0;
        glfwGetMonitorPos(all[i], &mx, &my);
        const GLFWvidmode* mode = glfwGetVideoMode(all[i]);
        if (mode && cx >= mx && cx < mx + mode->width && cy >= my && cy < my + mode->height) best = all[i];
      }
      const GLFWvidmode* mode = best ? glfwGetVideoMode(best) : nullptr;
      if (!mode) return;
      glfwSetWindowMonitor(window_, best, 0, 0, mode->width, mode->height, mode->refreshRate);
    } else {
      glfwSetWindowMonitor(window_, nullptr, saved_x_, saved_y_, saved_w_, saved_h_, 0);
    }
  }

  void confine(bool on) {
    Display* d = x_display();
    Window w = glfwGetX11Window(window_);
    confined_ = on;
    // While captured, motion comes as the mouse's own counts, which go on at the screen's edges.
    if (on && !raw_motion_) {
      auto opened = open_x11_raw_motion(DisplayString(d), [r = repainter_] { r->repaint(); });
      if (opened) {
        raw_motion_ = std::move(*opened);
      } else if (!std::exchange(raw_motion_refused_, true)) {
        VARO_WARN(kTarget, "mouse: no raw motion ({}): a captured mouse follows the pointer and stops at the window's edges",
                  opened.error().text());
      }
    } else if (!on) {
      raw_motion_.reset();
    }
    if (on) {
      XGrabPointer(d, w, True, ButtonPressMask | ButtonReleaseMask | PointerMotionMask, GrabModeAsync,
                   GrabModeAsync, w, None, CurrentTime);
    } else {
      XUngrabPointer(d, CurrentTime);
    }
    XFlush(d);
  }

  void set_cursor(CursorIcon icon) {
    cursor_shown_ = icon;
    // GLFW 3.3 has no four-way arrow and no diagonals; the X cursor font has them (a cursor theme
    // draws its own in their place).
    if (icon == CursorIcon::Move || icon == CursorIcon::ResizeNeSw || icon == CursorIcon::ResizeNwSe) {
      Display* d = x_display();
      auto& slot = font_cursors_[int(icon)];
      if (!slot)
        slot = XCreateFontCursor(d, icon == CursorIcon::Move         ? XC_fleur
                                    : icon == CursorIcon::ResizeNeSw ? XC_bottom_left_corner
                                                                     : XC_bottom_right_corner);
      XDefineCursor(d, glfwGetX11Window(window_), slot);
      XFlush(d);
      return;
    }
    int shape = GLFW_ARROW_CURSOR;
    switch (icon) {
      case CursorIcon::Text: shape = GLFW_IBEAM_CURSOR; break;
      case CursorIcon::Crosshair: shape = GLFW_CROSSHAIR_CURSOR; break;
      case CursorIcon::PointingHand: shape = GLFW_HAND_CURSOR; break;
      case CursorIcon::ResizeHorizontal: shape = GLFW_HRESIZE_CURSOR; break;
      case CursorIcon::ResizeVertical: shape = GLFW_VRESIZE_CURSOR; break;
      default: break;
    }
    auto& slot = cursors_[int(icon)];
    if (!slot) slot = glfwCreateStandardCursor(shape);
    glfwSetCursor(window_, icon == CursorIcon::Default ? nullptr : slot);
  }

  void close() {
    raw_motion_.reset();
    repainter_->close();
    // The drawing thread draws what it was handed, lets the textures go and gives the context
    // back for the toolkit's own clean-up.
    if (renderer_.running()) {
      auto drawn = renderer_.stop();
      gl::free_lists(drawn);
      glfwMakeContextCurrent(window_);
    }
    textures_.clear();
    changes_.clear();
    if (gl_backend_) ImGui_ImplOpenGL3_Shutdown();
    if (glfw_backend_) ImGui_ImplGlfw_Shutdown();
    gl_backend_ = glfw_backend_ = false;
    if (imgui_) ImGui::DestroyContext(imgui_);
    imgui_ = nullptr;
    for (auto*& c : cursors_)
      if (c) glfwDestroyCursor(c), c = nullptr;
    for (auto& c : font_cursors_)
      if (c && window_) XFreeCursor(x_display(), c), c = 0;
    if (window_) glfwDestroyWindow(window_);
    window_ = nullptr;
    if (initialised_) glfwTerminate();
    initialised_ = false;
  }

  bool initialised_ = false;
  bool glfw_backend_ = false;
  bool gl_backend_ = false;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* imgui_ = nullptr;
  FontSet fonts_;
  Viewport viewport_;
  std::vector<WindowEvent> events_;
  std::vector<WindowEvent> frame_events_;
  std::vector<WindowCommand> commands_;
  std::optional<std::chrono::steady_clock::time_point> next_repaint_;
  std::shared_ptr<GlfwRepainter> repainter_ = std::make_shared<GlfwRepainter>();
  std::optional<std::pair<double, double>> last_cursor_;  // pixels, from the pointer's motion
  bool pointer_inside_ = false;
  static constexpr int kToolkitButtons = 5;
  bool pressed_[kToolkitButtons] = {};  // pressed since the last frame start
  std::pair<int, int> window_size_{0, 0};  // pixels, as GLFW last reported them
  std::pair<int, int> framebuffer_size_{0, 0};
  double toolkit_time_ = 0;
  CursorIcon cursor_shown_ = CursorIcon::Default;
  uint64_t shown_print_ = 0;  // the fingerprint of the last frame handed over to be shown
  bool redraw_ = false;       // the next frame is drawn even when it draws the same
  static constexpr int kCursorIcons = int(CursorIcon::ResizeNwSe) + 1;
  GLFWcursor* cursors_[kCursorIcons] = {};
  Cursor font_cursors_[kCursorIcons] = {};
  int saved_x_ = 0, saved_y_ = 0, saved_w_ = 0, saved_h_ = 0;
  int settle_ = 0;
  uint64_t number_ = 0;
  std::map<uint64_t, gl::TextureShape> textures_;  // the texture ids handed out and not let go
  uint64_t next_texture_ = gl::kFirstTextureId;
  std::vector<gl::TextureChange> changes_;  // this frame's, for the drawing thread
  std::optional<bool> wait_for_blank_;
  std::optional<std::chrono::steady_clock::time_point> viewport_read_;  // unset: read it again
  gl::Renderer renderer_;
  bool close_asked_ = false;
  bool closing_ = false;
  bool confined_ = false;  // the mouse is captured: its motion goes as raw motion
  std::unique_ptr<RawMotion> raw_motion_;
  bool raw_motion_refused_ = false;
};

}  // namespace

varo::Status run_native_window(const WindowSettings& settings, const ApplicationFactory& make_app) {
  GlfwWindow window;
  if (auto s = window.open(settings); !s) return s;
  return window.run(make_app);
}

}  // namespace varoplatform
