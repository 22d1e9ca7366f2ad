// The window command, from the command line to the closed window.
#include "client/window/window_command.h"

#include <boost/asio/signal_set.hpp>

#include <csignal>

#include "base/log.h"
#include "platform/core/paths.h"
#include "update/self_update_thread.h"
#include "update/build.h"

namespace varopane::client {

void StopRequest::ask(int signal) {
  std::shared_ptr<varoplatform::Repainter> repainter;
  {
    std::lock_guard lock(mu_);
    if (!signal_) signal_ = signal;
    repainter = repainter_;
  }
  if (repainter) repainter->repaint();
}

std::optional<int> StopRequest::asked() const {
  std::lock_guard lock(mu_);
  return signal_;
}

void StopRequest::set_repainter(std::shared_ptr<varoplatform::Repainter> repainter) {
  bool asked = false;
  {
    std::lock_guard lock(mu_);
    repainter_ = repainter;
    asked = signal_.has_value();
  }
  if (asked && repainter) repainter->repaint();
}

std::vector<std::string> restart_arguments(std::span<const std::string> args) {
  if (auto v = option_value(args, "--state")) return {"--state", *v};
  return {};
}

varo::Result<varoplatform::WindowSettings> window_settings(std::span<const std::string> args) {
  varoplatform::WindowSettings settings;
  settings.title = "Varo Pane";
  settings.width = 1280;
  settings.height = 720;
  settings.min_width = 480;
  settings.min_height = 320;
  settings.transparent = true;
  auto placement = parse_window_placement(args);
  if (!placement) return std::move(placement).error();
  if (*placement) {
    const WindowPlacement& p = **placement;
    settings.position = std::pair{p.x, p.y};
    settings.width = float(p.width);
    settings.height = float(p.height);
  }
  return settings;
}

varo::Status run_window(std::span<const std::string> args, const MakeApp& make_app, const WindowRunner& runner) {
  // Logging first, so that everything after it is seen; a receiver already installed stays.
  varo::log::install(std::make_unique<varo::log::Receiver>(varo::log::Filter::from_environment(kWindowLogDefaults),
                                                           varo::log::colour_wanted(), varo::log::stderr_writer()));

  std::optional<std::filesystem::path> state;
  if (auto v = option_value(args, "--state")) state = std::filesystem::path(*v);
  auto store = open_client_store(state);
  if (!store) return std::move(store).error();
  auto identity = (*store)->identity();
  if (!identity) return std::move(identity).error();

  // The link's runtime, before the options so that a bad option also drops it in order: two
  // threads, so that a connect or a session's task that is busy never holds up the others.
  auto runtime = std::make_unique<varo::Runtime>(2, "varopane-link");

  auto options = parse_window_options(args, varoplatform::paths::computer_name());
  if (!options) return std::move(options).error();
  auto settings = window_settings(args);
  if (!settings) return std::move(settings).error();

  // The self-update thread starts nothing in a build without an update feed; after an update
  // the window starts again on its state folder alone.
  auto self_update = varopane::update::feed::start_window_self_update(
      varoupdate::build::service_address(), varoplatform::paths::program_dir(), restart_arguments(args));
  // Ctrl+C and SIGTERM end the window as its quit does: the host hears goodbye.
  auto stop = std::make_shared<StopRequest>();
  std::optional<boost::asio::signal_set> signals;
  signals.emplace(runtime->executor());
  boost::system::error_code ec;
  signals->add(SIGINT, ec);
  if (!ec) signals->add(SIGTERM, ec);
  if (ec) VARO_WARN("varopane::client::window", "Ctrl+C and SIGTERM end the window without a goodbye: {}", ec.message());
  else signals->async_wait([stop](const boost::system::error_code& error, int number) {
    if (!error) stop->ask(number);
  });
  AppParts parts{runtime->executor(), std::move(*options), std::move(*identity), std::move(*store), self_update, stop};
  varoplatform::ApplicationFactory factory = [&](varoplatform::Frame& creation) {
    stop->set_repainter(creation.repainter());
    return make_app(creation, std::move(parts));
  };
  varo::Status ran = runner(*settings, factory);
  signals->cancel(ec);
  signals.reset();
  runtime.reset();
  if (!ran) return varo::Error(ran.error().text()).context("the window could not open");
  return varo::ok();
}

}  // namespace varopane::client
