// The simulated window: the toolkit without a screen.
#include "platform/gl/sim_window.h"

#include <cfloat>

#include "imgui.h"

namespace varoplatform {

// Runs an application against an ImGui context of its own with no display: queued events go in,
// and the commands, texture uploads and repaint delay that come out are kept in members. open
// builds the application, then run_frame moves the queue into the frame, feeds it to ImGui in
// begin, calls update and closes the ImGui frame in end. Commands change viewport_ at once, but
// ImGui sees a new size only at the next begin.
SimWindow::SimWindow(WindowSettings settings) : settings_(std::move(settings)) {
  viewport_.inner_width = settings_.width;
  viewport_.inner_height = settings_.height;
  viewport_.focused = true;
  auto* context = ImGui::CreateContext();
  imgui_ = context;
  ImGuiIO& io = ImGui::GetIO();
  io.IniFilename = nullptr;
  io.LogFilename = nullptr;
  // The toolkit's keys that its text fields answer, at the places of our own keys.
  io.KeyMap[ImGuiKey_Enter] = key_index(Key::Enter);
  io.KeyMap[ImGuiKey_Backspace] = key_index(Key::Backspace);
  io.KeyMap[ImGuiKey_Escape] = key_index(Key::Escape);
  io.KeyMap[ImGuiKey_Tab] = key_index(Key::Tab);
  ImFont* font = io.Fonts->AddFontDefault();
  fonts_ = FontSet{font, font, font, font};
  unsigned char* pixels = nullptr;
  int w = 0, h = 0;
  // Asking for the pixels builds the font atlas, which NewFrame needs; the pixels themselves are
  // not used.
  io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
}

SimWindow::~SimWindow() {
  // The application goes while its context is still alive and current, so its destructor may still
  // call ImGui.
  ImGui::SetCurrentContext(static_cast<ImGuiContext*>(imgui_));
  app_.reset();
  ImGui::DestroyContext(static_cast<ImGuiContext*>(imgui_));
}

bool SimWindow::open(const ApplicationFactory& make_app) {
  begin();
  app_ = make_app(*this);
  end();
  return app_ != nullptr;
}

void SimWindow::run_frame() {
  if (closed_ || !app_) return;
  frame_events_ = std::move(queued_);
  // A moved-from container has no promised content, so it is emptied for the next frame's events.
  queued_.clear();
  bool close_asked = false;
  for (const auto& e : frame_events_) close_asked |= std::holds_alternative<window_event::CloseRequested>(e);
  // Cleared before update, so a CancelClose left from an earlier frame cannot hold back this
  // frame's close request.
  cancel_ = false;
  begin();
  app_->update(*this);
  end();
  if (close_asked && !cancel_) closed_ = true;
  ++number_;
}

bool SimWindow::run_until_closed(int limit) {
  for (int i = 0; i < limit && !closed_; ++i) run_frame();
  return closed_;
}

void SimWindow::command(WindowCommand c) {
  namespace wc = window_command;
  // Close takes effect whatever cancel_ says; CancelClose only answers a close request among the
  // frame's events.
  if (std::holds_alternative<wc::Close>(c)) closed_ = true;
  if (std::holds_alternative<wc::CancelClose>(c)) cancel_ = true;
  if (auto* s = std::get_if<wc::InnerSize>(&c)) viewport_.inner_width = s->width, viewport_.inner_height = s->height;
  if (auto* f = std::get_if<wc::Fullscreen>(&c)) viewport_.fullscreen = f->on;
  if (auto* m = std::get_if<wc::Maximise>(&c)) viewport_.maximised = m->on;
  if (auto* m = std::get_if<wc::Minimise>(&c)) viewport_.minimised = m->on;
  if (auto* d = std::get_if<wc::Decorations>(&c)) viewport_.decorated = d->on;
  recorded_.push_back(std::move(c));
}

void SimWindow::repaint_after(std::chrono::milliseconds delay) {
  // The shortest delay asked for since begin wins: 500 ms then 100 ms leaves 100, and a later 300
  // changes nothing.
  if (!last_delay_ || delay < *last_delay_) last_delay_ = delay;
}

std::optional<TextureId> SimWindow::upload_texture(std::optional<TextureId> existing, std::span<const uint8_t> rgba,
                                                  uint32_t width, uint32_t height) {
  if (width == 0 || height == 0 || rgba.size() != size_t(width) * height * 4) return std::nullopt;
  TextureId id = existing.value_or(0);
  // An id that is no longer live is not revived: the pixels go up under a new id, which the caller
  // must take from the return value.
  if (!existing || std::find(live_.begin(), live_.end(), id) == live_.end()) {
    id = next_texture_++;
    live_.push_back(id);
  }
  uploads_.push_back(Upload{id, width, height, std::vector<uint8_t>(rgba.begin(), rgba.end())});
  return id;
}

void SimWindow::free_texture(TextureId texture) { std::erase(live_, texture); }

void SimWindow::begin() {
  ImGui::SetCurrentContext(static_cast<ImGuiContext*>(imgui_));
  ImGuiIO& io = ImGui::GetIO();
  io.DisplaySize = ImVec2(viewport_.inner_width * viewport_.pixels_per_point,
                          viewport_.inner_height * viewport_.pixels_per_point);
  io.DeltaTime = 1.0f / 60.0f;
  // The pointer as the frame's events leave it, so that the toolkit's buttons answer clicks; a
  // press and its release belong in separate frames, as the toolkit counts a click over two.
  for (const auto& e : frame_events_) {
    // Keys as the toolkit's text fields see them: a press and its release in separate frames.
    if (auto* k = std::get_if<window_event::KeyPress>(&e); k && k->logical) io.KeysDown[key_index(*k->logical)] = k->down;
    if (auto* t = std::get_if<window_event::Text>(&e)) io.AddInputCharactersUTF8(t->text.c_str());
    if (auto* m = std::get_if<window_event::PointerMoved>(&e)) io.MousePos = ImVec2(m->x, m->y);
    if (std::holds_alternative<window_event::PointerGone>(e)) io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    if (auto* b = std::get_if<window_event::Button>(&e)) {
      io.MousePos = ImVec2(b->x, b->y);
      // ImGui's order is 0 left, 1 right, 2 middle; a button other than primary and secondary
      // lands on 2.
      int index = b->button == PointerButton::Primary ? 0 : b->button == PointerButton::Secondary ? 1 : 2;
      io.MouseDown[index] = b->down;
    }
  }
  last_delay_.reset();
  ImGui::NewFrame();
}

void SimWindow::end() { ImGui::Render(); }

}  // namespace varoplatform
