// The `tray` command.
#include "tray/tray_command.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "base/thread.h"
#include "host/control/ask_host.h"
#include "host/control/control.h"
#include "platform/core/paths.h"
#include "platform/system/process.h"
#include "platform/tray/tray_shell.h"
#include "platform/tray/window_loop.h"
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
  // Where the window keeps them: its --state folder, else the user's "client" state folder.
  std::filesystem::path folder;
  if (auto state = option_value(window_options, "--state")) {
    folder = *state;
  } else if (auto own = varoplatform::paths::app_data_path("client")) {
    folder = *own;
  } else {
    return {};
  }
  // As the window reads it: a file others may change, or a link, is no list of the user's;
  // nor is one past a state file's size.
  auto text = varo::json::read_owned_file(folder / "hosts.json");
  if (!text || !*text) return {};
  auto book = varopane::client::book::hosts::parse(**text);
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
  // The menu's own labels show host names already cut and escaped; the label asked for came
  // from the command line.
  std::string known = "\"Open Varo Pane…\"";
  for (const auto& item : items) known += ", \"" + item.label + "\"";
  return varo::fail("the menu has no " + varo::quote(label) + "; it has: " + known);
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

void release_tray_lock() {
  if (tray_lock_fd >= 0) {
    ::close(tray_lock_fd);
    tray_lock_fd = -1;
  }
}

// What an administrator's step that failed tells its user: the "Error: " line it wrote last, or
// how it ended.
std::string elevated_failure(const std::string& output, int code) {
  std::string last;
  std::size_t at = 0;
  while (at < output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    std::string_view line(output.data() + at, end - at);
    if (line.starts_with("Error: ")) last = line.substr(7);
    at = end + 1;
  }
  if (!last.empty()) return last;
  if (code == 127) return "pkexec could not ask for an administrator's password";
  return "the administrator's window ended with code " + std::to_string(code);
}

// pkexec's 126 is a declined prompt, which is no failure.
}  // namespace

varo::Status start_elevated(const std::filesystem::path& program, const std::vector<std::string>& args,
                            std::function<void(std::optional<std::string>)> ended) {
  std::vector<std::string> argv_words;
  if (::geteuid() != 0) argv_words.push_back("pkexec");
  argv_words.push_back(program.string());
  argv_words.insert(argv_words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& w : argv_words) argv.push_back(w.data());
  argv.push_back(nullptr);
  int errors[2];
  if (::pipe2(errors, O_CLOEXEC) != 0) return varo::system_error("could not make a pipe", errno);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, errors[1], 2);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, argv_words[0].c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(errors[1]);
  if (rc != 0) {
    ::close(errors[0]);
    return varo::system_error(argv_words[0], rc).context("the system did not start the administrator's window");
  }
  // Not joined: the step may outlive the tray that started it (a pairing pane stays up).
  std::thread([pid, fd = errors[0], ended = std::move(ended)] {
    varo::set_current_thread_name("varopane-tray-admin");
    std::string output;
    char buf[4096];
    for (;;) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) break;
      if (output.size() < 65536) output.append(buf, std::size_t(got));
    }
    ::close(fd);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (!ended) return;
    if (code != 0 && code != 126)
      ended(elevated_failure(output, code));
    else
      ended(std::nullopt);
  }).detach();
  return varo::ok();
}

namespace {

// pkexec clears DISPLAY and XAUTHORITY. The process that ran pkexec is this one's parent (pkexec
// runs the program in its own process): when it belongs to the user pkexec names, its display
// is the user's.
void take_invoker_display() {
  const char* display = std::getenv("DISPLAY");
  const char* uid_text = std::getenv("PKEXEC_UID");
  if ((display && *display) || !uid_text || !*uid_text) return;
  const std::string parent = "/proc/" + std::to_string(::getppid());
  auto status = varo::json::read_file(parent + "/status");
  if (!status || !*status) return;
  const std::string& text = **status;
  auto at = text.find("\nUid:");
  if (at == std::string::npos) return;
  // Real, effective, saved and file-system ids: all of them the user's.
  std::istringstream ids(text.substr(at + 5, text.find('\n', at + 1) - at - 5));
  std::string id;
  for (int i = 0; i < 4; ++i)
    if (!(ids >> id) || id != uid_text) return;
  auto environ_text = varo::json::read_file(parent + "/environ");
  if (!environ_text || !*environ_text) return;
  std::string_view rest(**environ_text);
  std::string user_home;
  while (!rest.empty()) {
    auto end = rest.find('\0');
    std::string_view entry = rest.substr(0, end);
    for (const char* name : {"DISPLAY=", "XAUTHORITY="})
      if (entry.starts_with(name))
        ::setenv(std::string(entry.substr(0, std::strlen(name) - 1)).c_str(),
                 std::string(entry.substr(std::strlen(name))).c_str(), 1);
    if (entry.starts_with("HOME=")) user_home = entry.substr(5);
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  // Without XAUTHORITY, Xlib reads the user's own ~/.Xauthority, not root's.
  const char* authority = std::getenv("XAUTHORITY");
  if ((!authority || !*authority) && !user_home.empty()) {
    std::error_code ec;
    auto file = std::filesystem::path(user_home) / ".Xauthority";
    if (std::filesystem::exists(file, ec)) ::setenv("XAUTHORITY", file.c_str(), 1);
  }
}

varo::Status run_tray(const std::string& pipe, const TrayMode& mode, const TrayArgs& split) {
  if (mode.kind == TrayMode::Kind::Normal && !take_tray_lock(pipe)) return varo::ok();
  // Ctrl+C and SIGTERM end the tray as its host's end does: the icon goes, then the loop.
  varoplatform::process::StopSignals stop({SIGINT, SIGTERM});
  // A tray started through pkexec has lost the user's display; it takes it from the user's
  // tray that started it.
  take_invoker_display();
  const bool one_shot = mode.kind == TrayMode::Kind::Forget || mode.kind == TrayMode::Kind::Privacy;
  // The icon and the panes need the display; a one-shot step shows nothing but a warning, which
  // goes to standard error when there is no display to show it on.
  auto loop = varoplatform::open_x11_window_loop();
  if (!loop && one_shot) loop = varoplatform::open_plain_window_loop();
  if (!loop) return std::move(loop.error());
  std::unique_ptr<varoplatform::TrayShell> shell;
  if (auto desktop = varoplatform::open_desktop_tray_shell(**loop)) {
    shell = std::move(*desktop);
  } else if (one_shot) {
    shell = varoplatform::make_console_tray_shell();
  } else {
    return std::move(desktop.error());
  }
  TrayServices services;
  services.loop = loop->get();
  services.shell = shell.get();
  services.ask = [](std::string_view pipe, const host::control::Command& c) { return host::hosting::ask_host(pipe, c); };
  services.start_program = spawn_self;
  // Filled once the tray exists: an administrator's step that failed becomes its problem text.
  auto report = std::make_shared<std::function<void(std::string)>>();
  services.start_elevated = [report](const std::vector<std::string>& args) -> varo::Status {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return varo::fail("could not read the program's own path: " + ec.message());
    return start_elevated(self, args, [report = *report](std::optional<std::string> failure) {
      if (failure && report) report(*failure);
    });
  };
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
    services.release_lock = release_tray_lock;
    services.restart = [args = split.all]() -> varo::Status {
      release_tray_lock();
      std::vector<std::string> again{"tray"};
      again.insert(again.end(), args.begin(), args.end());
      return spawn_self(again);
    };
  }
  TrayApp app(services, pipe, mode, split.window);
  *report = app.problem_reporter();
  if (auto st = app.start(host_pid); !st) return st;
  // A stop signal that came in meanwhile is read at the loop's first wait.
  if (stop.fd() >= 0) {
    (*loop)->watch(stop.fd(), [&stop, poster = (*loop)->poster(), window = app.tray_window()] {
      if (!stop.taken()) return false;
      poster->post(window, message::close);
      return true;
    });
  }
  app.run();
  if (stop.fd() >= 0) (*loop)->unwatch(stop.fd());
  // A one-shot step that did not happen fails, so that whoever started it learns why.
  if (one_shot && !app.warnings().empty()) return varo::fail(app.warnings().back());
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
