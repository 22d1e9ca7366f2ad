// The `tray` command.
#include "tray/tray_command.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "base/json.h"
#include "host/control/ask_host.h"
#include "host/control/control.h"
#include "platform/paths.h"
#include "platform/tray_shell.h"
#include "platform/window_loop.h"
#include "tray/program_stamp.h"
#include "tray/tray_app.h"
#include "tray/tray_menu.h"
#include "tray/tray_options.h"
#include "tray/tray_render.h"
#include "update/self_update_thread.h"
#include "update/build.h"
#include "update/version.h"

extern char** environ;

namespace varopane::tray {

std::vector<std::string> window_args(const std::optional<std::string>& host_id,
                                     const std::vector<std::string>& window_options) {
  std::vector<std::string> args{"connect"};
  if (host_id) {
    args.push_back("--host");
    args.push_back(*host_id);
  }
  args.insert(args.end(), window_options.begin(), window_options.end());
  return args;
}

std::vector<HostEntry> load_hosts(const std::vector<std::string>& window_options) {
  std::filesystem::path folder;
  if (auto state = option_value(window_options, "--state")) {
    folder = *state;
  } else if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && *config) {
    folder = std::filesystem::path(config) / "varopane" / "client";
  } else if (const char* home = std::getenv("HOME"); home && *home) {
    folder = std::filesystem::path(home) / ".config" / "varopane" / "client";
  } else {
    return {};
  }
  auto text = varo::json::read_file(folder / "hosts.json");
  if (!text || !*text) return {};
  auto book = varodesktop::hosts::parse(**text);
  if (!book) return {};
  return book->entries();
}

varo::Status choose(const std::string& label, const std::vector<std::string>& window_options,
                    const TrayOutside& outside) {
  auto start = [&](std::optional<std::string> host) -> varo::Status {
    auto st = outside.start_program(window_args(host, window_options));
    if (!st) return std::move(st).context("the Varo Pane window could not be started");
    return st;
  };
  if (label == "Open Varo Pane…" || label == "Open Varo Pane") return start(std::nullopt);
  auto items = host_items(load_hosts(window_options));
  for (const auto& item : items)
    if (item.label == label) return start(item.host_id);
  std::string known = "\"Open Varo Pane…\"";
  for (const auto& item : items) known += ", \"" + item.label + "\"";
  return varo::fail("the menu has no \"" + label + "\"; it has: " + known);
}

varo::Status run(std::span<const std::string> args, const TrayOutside& outside) {
  TrayArgs split = split_args(args);
  std::ostream& out = outside.out ? *outside.out : std::cout;
  if (auto label = option_value(split.own, "--choose")) return choose(*label, split.window, outside);

  auto pipe = option_value(split.own, "--pipe");
  if (!pipe) {
    auto worked_out = host::control::host_pipe_name(split.own);
    if (!worked_out) return std::move(worked_out).error();
    pipe = std::move(*worked_out);
  }
  if (auto st = check_pipe_name(*pipe); !st) return st;

  if (auto dir = option_value(split.own, "--render")) {
    double scale = 1;
    if (auto text = option_value(split.own, "--scale")) {
      char* end = nullptr;
      double v = std::strtod(text->c_str(), &end);
      if (end && *end == 0 && !text->empty() && v > 0 && v < 16) scale = v;
    }
    return render_all(*dir, *pipe, scale, outside.ask, out);
  }

  auto mode = decide_mode(split.own);
  if (!mode) return mode.error();
  return outside.run_tray ? outside.run_tray(*pipe, *mode, split) : varo::fail("no tray to run");
}

namespace {

// The one icon per host: a lock held for the process's life (or until the tray starts a fresh
// copy of itself). False when another tray holds it; a lock that cannot be made at all is no
// reason not to show the icon.
int tray_lock_fd = -1;

bool take_tray_lock(const std::string& pipe) {
  std::error_code ec;
  const auto file = varoplatform::paths::tray_lock_file(pipe);
  std::filesystem::create_directories(file.parent_path(), ec);
  int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return true;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int why = errno;
    ::close(fd);
    return why != EWOULDBLOCK;
  }
  tray_lock_fd = fd;
  return true;
}

varo::Status start_elevated(const std::vector<std::string>& args) {
  if (::geteuid() == 0) return spawn_self(args);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  std::vector<std::string> argv_words{"pkexec"};
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n <= 0) return varo::system_error("could not read the program's own path", errno);
  argv_words.push_back(std::string(exe, std::size_t(n)));
  argv_words.insert(argv_words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "pkexec", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return varo::system_error("pkexec", rc).context("the system did not start the administrator's window");
  return varo::ok();
}

varo::Status run_tray(const std::string& pipe, const TrayMode& mode, const TrayArgs& split) {
  if (mode.kind == TrayMode::Kind::Normal && !take_tray_lock(pipe)) return varo::ok();
  auto loop = varoplatform::open_x11_window_loop();
  if (!loop) return std::move(loop.error());
  std::optional<std::filesystem::path> shell_file;
  if (const char* f = std::getenv("VAROPANE_TRAY_SHELL_FILE"); f && *f) shell_file = f;
  varoplatform::SimTrayShell shell(shell_file);
  TrayServices services;
  services.loop = loop->get();
  services.shell = &shell;
  services.ask = [](std::string_view pipe, const host::control::Command& c) { return host::hosting::ask_host(pipe, c); };
  services.start_program = spawn_self;
  services.start_elevated = start_elevated;
  services.version_line = varoupdate::feed::version_text();
  std::optional<std::uint32_t> host_pid;
  if (auto pid = option_value(split.own, "--host-pid")) host_pid = parse_pid(*pid);
  if (mode.kind == TrayMode::Kind::Normal && !option_value(split.own, "--host-pid")) {
    std::error_code ec;
    services.program_file = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) services.start_stamp = program_stamp(services.program_file);
  }
  if (mode.kind == TrayMode::Kind::Normal) {
    services.start_self_update = [](std::function<void()> installed) {
      return varopane::update::feed::start_tray_self_update(varoupdate::build::service_address(), varoplatform::paths::program_dir(),
                                          std::move(installed));
    };
    services.restart = [args = split.all]() -> varo::Status {
      if (tray_lock_fd >= 0) {
        ::close(tray_lock_fd);
        tray_lock_fd = -1;
      }
      std::vector<std::string> again{"tray"};
      again.insert(again.end(), args.begin(), args.end());
      return spawn_self(again);
    };
  }
  TrayApp app(services, pipe, mode, split.window);
  if (auto st = app.start(host_pid); !st) return st;
  app.run();
  return varo::ok();
}

}  // namespace

varo::Status spawn_self(const std::vector<std::string>& args) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  for (int fd : {0, 1, 2}) posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
  std::vector<std::string> words{"varopane"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, "/proc/self/exe", &actions, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return varo::system_error("could not start the program", rc);
  return varo::ok();
}

varo::Status tray_command(std::span<const std::string> args) {
  TrayOutside outside;
  outside.ask = [](std::string_view pipe, const host::control::Command& c) { return host::hosting::ask_host(pipe, c); };
  outside.start_program = spawn_self;
  outside.run_tray = run_tray;
  auto st = run(args, outside);
  std::cout.flush();
  return st;
}

}  // namespace varopane::tray
