// A simulated window for tests of window applications: frames run when the test says, with the
// events the test queued; every command is recorded and nothing is drawn (the toolkit runs
// headless, so the application's drawing code runs as it would).
#pragma once

#include <algorithm>
#include <atomic>
#include <memory>
#include <vector>

#include "platform/gl/window.h"

namespace varoplatform {

class SimWindow final : public Frame {
 public:
  explicit SimWindow(WindowSettings settings);
  ~SimWindow() override;
  SimWindow(const SimWindow&) = delete;
  SimWindow& operator=(const SimWindow&) = delete;

  // Makes the application with the creation frame; false when the factory gave nothing.
  bool open(const ApplicationFactory& make_app);
  void push(WindowEvent e) { queued_.push_back(std::move(e)); }
  // One frame with the queued events; its commands are applied to the viewport where they can be.
  void run_frame();
  // Frames until the application closes the window, at most `limit`; true when it closed.
  bool run_until_closed(int limit);

  const WindowSettings& settings() const { return settings_; }
  Viewport& state() { return viewport_; }
  const std::vector<WindowCommand>& commands() const { return recorded_; }
  bool closed() const { return closed_; }
  // Repaint requests from any thread since the window opened, and the last frame's delay.
  int repaints() const { return repainter_->count.load(); }
  std::optional<std::chrono::milliseconds> last_repaint_after() const { return last_delay_; }

  // Frame
  std::span<const WindowEvent> events() const override { return frame_events_; }
  const Viewport& viewport() const override { return viewport_; }
  void command(WindowCommand c) override;
  void repaint_after(std::chrono::milliseconds delay) override;
  std::shared_ptr<Repainter> repainter() override { return repainter_; }
  bool right_alt_down() const override { return right_alt; }
  const FontSet& fonts() const override { return fonts_; }
  uint64_t native_window() const override { return native; }
  uint64_t number() const override { return number_; }
  std::optional<TextureId> upload_texture(std::optional<TextureId> existing, std::span<const uint8_t> rgba,
                                          uint32_t width, uint32_t height) override;
  void free_texture(TextureId texture) override;

  // What the application put into textures: every upload, and the textures alive now.
  struct Upload {
    TextureId texture = 0;
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> rgba;
  };
  const std::vector<Upload>& uploads() const { return uploads_; }
  size_t live_textures() const { return live_.size(); }

  bool right_alt = false;
  uint64_t native = 0;  // the handle the application is told (none by default)

 private:
  struct CountingRepainter final : Repainter {
    std::atomic<int> count{0};
    void repaint() override { ++count; }
  };
  void begin();
  void end();

  WindowSettings settings_;
  Viewport viewport_;
  FontSet fonts_;
  void* imgui_ = nullptr;
  std::unique_ptr<WindowApplication> app_;
  std::vector<WindowEvent> queued_, frame_events_;
  std::vector<WindowCommand> recorded_;
  std::shared_ptr<CountingRepainter> repainter_ = std::make_shared<CountingRepainter>();
  std::optional<std::chrono::milliseconds> last_delay_;
  uint64_t number_ = 0;
  std::vector<Upload> uploads_;
  std::vector<TextureId> live_;
  TextureId next_texture_ = 1;
  bool closed_ = false;
  bool cancel_ = false;
};

}  // namespace varoplatform
