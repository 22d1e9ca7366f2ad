// The host service's operations over systemd's D-Bus API: each one opens its own connection,
// asks systemd for one job and says in a short sentence what went wrong, systemd's answer as
// its cause. Root speaks to systemd on its private socket (there may be no system bus), anyone
// else on the system bus.
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <variant>

#include "base/log.h"
#include "platform/system/local_socket.h"
#include "platform/core/paths.h"
#include "platform/system/process.h"
#include "platform/system/service_manager.h"

namespace varoplatform::service {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr const char* kDest = "org.freedesktop.systemd1";
constexpr const char* kManagerPath = "/org/freedesktop/systemd1";
constexpr const char* kManager = "org.freedesktop.systemd1.Manager";
constexpr const char* kUnitIface = "org.freedesktop.systemd1.Unit";
constexpr const char* kServiceIface = "org.freedesktop.systemd1.Service";
// Where a unit of the administrator's goes, when systemd reads that folder.
constexpr const char* kAdminUnits = "/etc/systemd/system";
constexpr uint64_t kCallLimitUs = 10'000'000;

constexpr const char* kDidNotStop =
    "the Varo Pane service did not stop; try again, or stop it with `systemctl stop varopane-host`";
constexpr const char* kAdministrator = "this needs administrator rights: run it as root (sudo) and try again";

// Why an operation did not get what it asked for.
enum class Why { none, denied, no_manager, not_installed, other };

struct Refusal {
  Why why = Why::other;
  std::string text;
};

Refusal from_bus(int r, const sd_bus_error& e) {
  if (e.name) {
    std::string name = e.name;
    Why why = Why::other;
    if (name == SD_BUS_ERROR_ACCESS_DENIED || name == SD_BUS_ERROR_INTERACTIVE_AUTHORIZATION_REQUIRED)
      why = Why::denied;
    else if (name == "org.freedesktop.systemd1.NoSuchUnit" || name == "org.freedesktop.systemd1.LoadFailed")
      why = Why::not_installed;
    else if (name == SD_BUS_ERROR_NO_REPLY || name == SD_BUS_ERROR_DISCONNECTED || name == SD_BUS_ERROR_TIMEOUT ||
             name == SD_BUS_ERROR_SERVICE_UNKNOWN || name == SD_BUS_ERROR_NAME_HAS_NO_OWNER ||
             name.starts_with("org.freedesktop.DBus.Error.Spawn."))
      why = Why::no_manager;  // a bus without systemd on it
    return {why, e.message && *e.message ? e.message : name};
  }
  // No answer at all: the connection is gone or never was.
  return {Why::no_manager, process::system_text(-r)};
}

varo::Error to_error(const Refusal& r, const std::string& what) {
  if (r.why == Why::denied) return varo::Error(kAdministrator);
  if (r.why == Why::no_manager) return varo::Error(r.text).context("could not reach the service manager");
  return varo::Error(r.text).context(what);
}

// For the waits, which have nothing to wait for without a service: that alone is the error.
varo::Error not_there_or(const Refusal& r) {
  if (r.why == Why::not_installed) return varo::Error(r.text);
  return to_error(r, "could not open the Varo Pane service");
}

template <class T>
using Answer = std::variant<T, Refusal>;

// systemd hands the words of a command back as written but for their quoting and "%%": a "$$"
// is a "$" only once the command runs.
std::string as_run(const char* word) {
  std::string out;
  for (const char* c = word; *c; ++c) {
    out += *c;
    if (c[0] == '$' && c[1] == '$') ++c;
  }
  return out;
}

struct BusError {
  sd_bus_error e = SD_BUS_ERROR_NULL;
  ~BusError() { sd_bus_error_free(&e); }
};

// One connection to systemd.
class Bus {
 public:
  static Answer<Bus> open() {
    Bus bus;
    int r = 0;
    if (::geteuid() == 0) {
      r = sd_bus_new(&bus.bus_);
      if (r >= 0) r = sd_bus_set_address(bus.bus_, "unix:path=/run/systemd/private");
      if (r >= 0) r = sd_bus_start(bus.bus_);
      if (r < 0) bus.bus_ = sd_bus_flush_close_unref(bus.bus_);
    }
    if (!bus.bus_) {
      // Without the private socket (or not root): the system bus, where polkit decides.
      r = sd_bus_open_system(&bus.bus_);
      if (r < 0) {
        bus.bus_ = nullptr;
        return Refusal{Why::no_manager, "systemd does not answer: " + process::system_text(-r)};
      }
    }
    (void)sd_bus_set_method_call_timeout(bus.bus_, kCallLimitUs);
    return bus;
  }
  Bus() = default;
  Bus(Bus&& o) noexcept : bus_(std::exchange(o.bus_, nullptr)) {}
  ~Bus() {
    if (bus_) sd_bus_flush_close_unref(bus_);
  }

  std::string unit_path() const {
    char* path = nullptr;
    if (sd_bus_path_encode("/org/freedesktop/systemd1/unit", kUnit, &path) < 0) return {};
    std::string out = path;
    std::free(path);
    return out;
  }

  Answer<std::string> string_property(const std::string& path, const char* iface, const char* name) {
    BusError err;
    char* value = nullptr;
    int r = sd_bus_get_property_string(bus_, kDest, path.c_str(), iface, name, &err.e, &value);
    if (r < 0) return from_bus(r, err.e);
    std::string out = value ? value : "";
    std::free(value);
    return out;
  }

  Answer<uint32_t> u32_property(const std::string& path, const char* iface, const char* name) {
    BusError err;
    uint32_t value = 0;
    int r = sd_bus_get_property_trivial(bus_, kDest, path.c_str(), iface, name, &err.e, 'u', &value);
    if (r < 0) return from_bus(r, err.e);
    return value;
  }

  // Whether a job for the unit waits or runs (a start not yet begun, say).
  bool has_job(const std::string& path) {
    BusError err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_, kDest, path.c_str(), kUnitIface, "Job", &err.e, &reply, "(uo)");
    uint32_t id = 0;
    const char* job = nullptr;
    if (r >= 0) r = sd_bus_message_read(reply, "(uo)", &id, &job);
    sd_bus_message_unref(reply);
    return r >= 0 && id != 0;
  }

  // A manager method that takes the unit's name and a mode ("replace").
  std::optional<Refusal> unit_job(const char* method) {
    BusError err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kDest, kManagerPath, kManager, method, &err.e, &reply, "ss", kUnit, "replace");
    sd_bus_message_unref(reply);
    if (r < 0) return from_bus(r, err.e);
    return std::nullopt;
  }

  std::optional<Refusal> reload() {
    BusError err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_call_method(bus_, kDest, kManagerPath, kManager, "Reload", &err.e, &reply, "");
    sd_bus_message_unref(reply);
    if (r < 0) return from_bus(r, err.e);
    return std::nullopt;
  }

  // EnableUnitFiles or DisableUnitFiles of the unit, for good (not only until the next boot).
  std::optional<Refusal> unit_file(bool enable) {
    BusError err;
    sd_bus_message* call = nullptr;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_message_new_method_call(bus_, &call, kDest, kManagerPath, kManager,
                                           enable ? "EnableUnitFiles" : "DisableUnitFiles");
    char unit[] = "varopane-host.service";
    char* units[] = {unit, nullptr};
    if (r >= 0) r = sd_bus_message_append_strv(call, units);
    if (r >= 0) r = enable ? sd_bus_message_append(call, "bb", 0, 1) : sd_bus_message_append(call, "b", 0);
    if (r >= 0) r = sd_bus_call(bus_, call, kCallLimitUs, &err.e, &reply);
    sd_bus_message_unref(call);
    sd_bus_message_unref(reply);
    if (r < 0) return from_bus(r, err.e);
    return std::nullopt;
  }

  // The manager's unit folders, in the order it reads them.
  Answer<std::vector<std::string>> unit_folders() {
    BusError err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_, kDest, kManagerPath, kManager, "UnitPath", &err.e, &reply, "as");
    if (r < 0) return from_bus(r, err.e);
    char** list = nullptr;
    r = sd_bus_message_read_strv(reply, &list);
    sd_bus_message_unref(reply);
    if (r < 0) return Refusal{Why::other, process::system_text(-r)};
    std::vector<std::string> out;
    for (char** s = list; s && *s; ++s) {
      out.emplace_back(*s);
      std::free(*s);
    }
    std::free(list);
    return out;
  }

  // The first ExecStart= command: its program and its words.
  Answer<std::vector<std::string>> exec_start(const std::string& path, std::string& program) {
    BusError err;
    sd_bus_message* reply = nullptr;
    int r = sd_bus_get_property(bus_, kDest, path.c_str(), kServiceIface, "ExecStart", &err.e, &reply,
                                "a(sasbttttuii)");
    if (r < 0) return from_bus(r, err.e);
    std::vector<std::string> words;
    r = sd_bus_message_enter_container(reply, 'a', "(sasbttttuii)");
    if (r > 0) r = sd_bus_message_enter_container(reply, 'r', "sasbttttuii");
    if (r > 0) {
      const char* p = nullptr;
      char** argv = nullptr;
      r = sd_bus_message_read(reply, "s", &p);
      if (r >= 0) program = as_run(p);
      if (r >= 0) r = sd_bus_message_read_strv(reply, &argv);
      for (char** s = argv; s && *s; ++s) {
        words.push_back(as_run(*s));
        std::free(*s);
      }
      std::free(argv);
    }
    sd_bus_message_unref(reply);
    if (r < 0) return Refusal{Why::other, process::system_text(-r)};
    return words;
  }

 private:
  sd_bus* bus_ = nullptr;
};

template <class T>
const Refusal* refusal(const Answer<T>& a) {
  return std::get_if<Refusal>(&a);
}

// The unit as systemd has it loaded: not installed when it has no file.
Answer<std::string> installed_unit(Bus& bus) {
  std::string path = bus.unit_path();
  auto load = bus.string_property(path, kUnitIface, "LoadState");
  if (auto* r = refusal(load)) return *r;
  // "masked" and "error" units are there all the same: install replaces them, remove deletes.
  if (std::get<std::string>(load) == "not-found") return Refusal{Why::not_installed, "the Varo Pane service is not installed"};
  return path;
}

Answer<Status> status_of(Bus& bus, const std::string& path) {
  auto active = bus.string_property(path, kUnitIface, "ActiveState");
  if (auto* r = refusal(active)) return *r;
  auto sub = bus.string_property(path, kUnitIface, "SubState");
  if (auto* r = refusal(sub)) return *r;
  auto pid = bus.u32_property(path, kServiceIface, "MainPID");
  if (auto* r = refusal(pid)) return *r;
  const std::string& a = std::get<std::string>(active);
  const std::string& s = std::get<std::string>(sub);
  Status out;
  out.pid = std::get<uint32_t>(pid);
  if (a == "active" || a == "reloading") out.state = State::running;
  else if (a == "activating" && s != "auto-restart") out.state = State::start_pending;
  else if (a == "deactivating") out.state = State::stop_pending;
  else out.state = State::stopped;
  return out;
}

bool is_stopped(Bus& bus, const std::string& path) {
  auto s = status_of(bus, path);
  return !refusal(s) && std::get<Status>(s).state == State::stopped;
}

// Asks systemd to stop the service; a refusal for want of rights is the answer at once. Then
// waits up to the stop wait for the stopped state.
varo::Result<bool> stop_and_wait(Bus& bus, const std::string& path, const Timing& timing) {
  if (auto r = bus.unit_job("StopUnit"); r && r->why == Why::denied) return to_error(*r, "");
  const auto sent = Clock::now();
  for (;;) {
    auto s = status_of(bus, path);
    if (refusal(s) || std::get<Status>(s).state == State::stopped) break;
    if (Clock::now() - sent >= timing.stop_wait) break;
    std::this_thread::sleep_for(timing.poll);
  }
  return is_stopped(bus, path);
}

// Waits for a start to be over: running (true), or ended without coming up (false).
bool came_up(Bus& bus, const std::string& path, const Timing& timing) {
  const auto began = Clock::now();
  for (;;) {
    // The job first: a state read after it ended is the start's outcome.
    const bool pending = bus.has_job(path);
    auto s = status_of(bus, path);
    if (refusal(s)) return false;
    State state = std::get<Status>(s).state;
    if (state == State::running) return true;
    if (state == State::stopped && !pending) return false;
    if (Clock::now() - began >= timing.running_wait) return false;
    std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(timing.poll, 50ms));
  }
}

// systemd's words for why the last run ended.
std::string result_text(Bus& bus, const std::string& path) {
  auto result = bus.string_property(path, kServiceIface, "Result");
  std::string r = refusal(result) ? "unknown" : std::get<std::string>(result);
  return "systemd gives its result as \"" + r + "\" (`systemctl status varopane-host` says more)";
}

// The folder the unit goes in: the administrator's, when systemd reads it, else its first.
Answer<std::filesystem::path> unit_folder(Bus& bus) {
  auto folders = bus.unit_folders();
  if (auto* r = refusal(folders)) return *r;
  const auto& list = std::get<std::vector<std::string>>(folders);
  for (const auto& f : list)
    if (f == kAdminUnits) return std::filesystem::path(f);
  if (list.empty()) return Refusal{Why::other, "systemd reads units from no folder"};
  return std::filesystem::path(list.front());
}

// Written beside the old file and moved over it, so that a half-written unit is never read
// and a link in its place (a masked unit) is replaced, not followed.
varo::Status write_unit(const std::filesystem::path& file, const std::string& text) {
  const std::filesystem::path tmp = file.string() + ".tmp";
  process::OwnedFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
  if (fd.get() < 0) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return varo::fail(kAdministrator);
    return varo::fail(varo::Error(process::system_text(errno)).context("could not write " + file.string()));
  }
  (void)::fchmod(fd.get(), 0644);
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += size_t(n);
  }
  if (done != text.size() || ::fsync(fd.get()) != 0 || ::rename(tmp.c_str(), file.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return varo::fail(varo::Error(process::system_text(e)).context("could not write " + file.string()));
  }
  return varo::ok();
}

// A word of ExecStart= as systemd reads it back: quoted, with its escapes, "%" (a specifier)
// and "$" (a variable) doubled.
std::string exec_word(const std::string& word) {
  std::string out = "\"";
  for (char c : word) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '%': out += "%%"; break;
      case '$': out += "$$"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

// A text of one line for a key of the unit (its description), "%" doubled.
std::string one_line(const std::string& text) {
  std::string out;
  for (char c : text) {
    out += (c == '\n' || c == '\r') ? ' ' : c;
    if (c == '%') out += '%';
  }
  return out;
}

// A path as one word of a list of paths: in double quotes, with '"' and '\' escaped and "%"
// doubled.
std::string path_word(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  return out + "\"";
}

}  // namespace

std::string unit_text(const std::filesystem::path& program, const std::vector<std::string>& options,
                      const std::string& description) {
  std::string exec = exec_word(program.string()) + " " + exec_word("service");
  for (const auto& o : options) exec += " " + exec_word(o);
  // The folders it writes: the program folder (the state, the log, updates) and the run folder
  // (the control pipe), which systemd makes when it is the usual one below /run.
  const std::filesystem::path run = local_socket::runtime_dir();
  const bool under_run = run.parent_path() == "/run" && !run.filename().empty();
  // ("-": a folder that is not there is left out rather than failing the start; install makes
  // the program folder.)
  std::string writable = "ReadWritePaths=-" + path_word(paths::program_dir().string());
  if (!under_run) writable += " -" + path_word(run.string());
  writable += "\n";
  if (under_run)
    writable += "RuntimeDirectory=" + path_word(run.filename().string()) +
                "\nRuntimeDirectoryMode=0755\nRuntimeDirectoryPreserve=yes\n";
  // The service has a /tmp and /var/tmp of its own: a program, a program folder or a run folder
  // below the system's (a build tree, a copy run from a download folder) is bound in from there,
  // as the X servers' sockets are, or the service could not even start.
  std::string bound;
  auto below_tmp = [](const std::filesystem::path& p) {
    const std::string s = p.lexically_normal().string();
    return s.starts_with("/tmp/") || s.starts_with("/var/tmp/");
  };
  if (below_tmp(program.parent_path())) bound += "BindReadOnlyPaths=-" + path_word(program.parent_path().string()) + "\n";
  for (const std::filesystem::path& folder : {paths::program_dir(), run})
    if (below_tmp(folder) && !(folder == run && under_run)) bound += "BindPaths=-" + path_word(folder.string()) + "\n";
  return "# Written by `varopane install`; `varopane uninstall` removes it.\n"
         "[Unit]\n"
         "Description=" + one_line(description) + "\n"
         "After=network.target systemd-logind.service\n"
         "StartLimitIntervalSec=0\n"
         "\n"
         "[Service]\n"
         "Type=notify\n"
         "NotifyAccess=main\n"
         "ExecStart=" + exec + "\n"
         // A failed service is started again 5 s later, every time.
         "Restart=on-failure\n"
         "RestartSec=5s\n"
         "TimeoutStopSec=15s\n"
         // The service ends its host itself; the tray icons it starts are units of their own.
         "KillMode=process\n"
         // Its log goes to host.log and, through standard error, to the journal.
         "StandardOutput=null\n"
         "StandardError=journal\n"
         "UMask=0077\n"
         // Root, with no more of root's rights than it uses: signalling the tray icons it started
         // for users, reading the key to a user's display in their home, and reading the
         // environment a session's leader was given (the key's file), which the kernel guards
         // as it guards debugging.
         "CapabilityBoundingSet=CAP_KILL CAP_DAC_READ_SEARCH CAP_SYS_PTRACE\n"
         "NoNewPrivileges=yes\n"
         "ProtectSystem=strict\n" + writable +
         "ProtectHome=read-only\n"
         // Its own /tmp, with the X servers' sockets seen through.
         "PrivateTmp=yes\n"
         "BindReadOnlyPaths=-/tmp/.X11-unix\n" + bound +
         "PrivateMounts=yes\n"
         "ProtectKernelTunables=yes\n"
         "ProtectKernelModules=yes\n"
         "ProtectKernelLogs=yes\n"
         "ProtectControlGroups=yes\n"
         "ProtectClock=yes\n"
         "ProtectHostname=yes\n"
         "RestrictNamespaces=yes\n"
         "RestrictRealtime=yes\n"
         "RestrictSUIDSGID=yes\n"
         "LockPersonality=yes\n"
         "MemoryDenyWriteExecute=yes\n"
         "SystemCallArchitectures=native\n"
         "SystemCallFilter=@system-service\n"
         "SystemCallErrorNumber=EPERM\n"
         // The signalling service and the peers (Internet), the X server, logind and the control
         // pipe (local), and the list of this PC's addresses (netlink).
         "RestrictAddressFamilies=AF_UNIX AF_INET AF_INET6 AF_NETLINK\n"
         "# Left open, as the host cannot do without them:\n"
         "#   PrivateNetwork, IPAddressDeny: it reaches the signalling service and its peers anywhere.\n"
         "#   PrivateDevices, DevicePolicy: a client's controllers and pens are made through /dev/uinput.\n"
         "#   PrivateIPC: the X server hands it each captured picture in shared memory (MIT-SHM).\n"
         "#   PrivateUsers, User=: it shows whichever session has the screen, a sign-in screen's too,\n"
         "#     with the key to each, and starts the tray icon as the user signed in there.\n"
         "#   ProtectProc, ProcSubset: it reads other users' processes: a session leader's environment\n"
         "#     and an X server's command line, where the key to a display is named.\n"
         "\n"
         "[Install]\n"
         "WantedBy=multi-user.target\n";
}

bool is_installed() {
  auto installed = check_installed();
  return installed && *installed;
}

varo::Result<bool> check_installed() {
  auto bus = Bus::open();
  if (auto* r = refusal(bus)) return to_error(*r, "");
  auto unit = installed_unit(std::get<Bus>(bus));
  if (auto* r = refusal(unit)) {
    if (r->why == Why::not_installed) return false;
    return to_error(*r, "could not ask systemd about the Varo Pane service");
  }
  return true;
}

varo::Result<Status> query() {
  auto bus = Bus::open();
  if (auto* r = refusal(bus)) return to_error(*r, "");
  auto& b = std::get<Bus>(bus);
  auto unit = installed_unit(b);
  if (auto* r = refusal(unit)) return to_error(*r, "could not ask systemd about the Varo Pane service");
  auto s = status_of(b, std::get<std::string>(unit));
  if (auto* r = refusal(s)) return to_error(*r, "could not ask systemd about the Varo Pane service");
  return std::get<Status>(s);
}

varo::Status install(const std::string& line) {
  auto words = split_command_line(line);
  if (words.size() < 2 || words[1] != "service" || !std::filesystem::path(words[0]).is_absolute())
    return varo::fail("could not install the Varo Pane service: its command line is not the program's `service`");
  auto bus = Bus::open();
  if (auto* r = refusal(bus)) return varo::fail(to_error(*r, ""));
  auto& b = std::get<Bus>(bus);
  auto folder = unit_folder(b);
  if (auto* r = refusal(folder)) return varo::fail(to_error(*r, "could not install the Varo Pane service"));
  std::string description = kDisplayName;
  const std::string path = b.unit_path();
  auto unit = installed_unit(b);
  if (auto* r = refusal(unit); r && r->why != Why::not_installed)
    return varo::fail(to_error(*r, "could not open the Varo Pane service"));
  if (!refusal(unit)) {
    // One there already: stopped, then rewritten under the name it had.
    auto stopped = stop_and_wait(b, path, {});
    if (!stopped) return std::move(stopped).error();
    if (!*stopped) return varo::fail(kDidNotStop);
    auto old = b.string_property(path, kUnitIface, "Description");
    if (!refusal(old) && !std::get<std::string>(old).empty()) description = std::get<std::string>(old);
  }
  const std::vector<std::string> options(words.begin() + 2, words.end());
  // The folders the unit may write have to be there when systemd sets up the service's view of
  // the file system (all else is read-only there); /run's own is systemd's to make.
  std::error_code made;
  std::filesystem::create_directories(paths::program_dir(), made);
  if (const auto run = local_socket::runtime_dir(); run.parent_path() != "/run")
    std::filesystem::create_directories(run, made);
  const auto file = std::get<std::filesystem::path>(folder) / kUnit;
  if (auto written = write_unit(file, unit_text(words[0], options, description)); !written)
    return varo::fail(written.error().text() == kAdministrator
                          ? written.error()
                          : std::move(written).error().context("could not install the Varo Pane service"));
  if (auto r = b.reload()) return varo::fail(to_error(*r, "systemd did not read the Varo Pane service"));
  if (auto r = b.unit_file(true)) return varo::fail(to_error(*r, "could not have the Varo Pane service start with the system"));
  if (auto r = b.unit_job("StartUnit")) return varo::fail(to_error(*r, "the Varo Pane service is installed but did not start"));
  if (!came_up(b, path, {}))
    return varo::fail(varo::Error(result_text(b, path)).context("the Varo Pane service is installed but did not start"));
  return varo::ok();
}

varo::Status start() {
  constexpr const char* kDidNotStart =
      "the Varo Pane service did not start again (`systemctl start varopane-host` tries once more)";
  auto bus = Bus::open();
  if (auto* r = refusal(bus)) return varo::fail(to_error(*r, ""));
  auto& b = std::get<Bus>(bus);
  auto unit = installed_unit(b);
  if (auto* r = refusal(unit)) {
    if (r->why == Why::not_installed) return varo::ok();
    return varo::fail(to_error(*r, kDidNotStart));
  }
  auto s = status_of(b, std::get<std::string>(unit));
  if (auto* r = refusal(s)) return varo::fail(to_error(*r, kDidNotStart));
  const State state = std::get<Status>(s).state;
  if (state == State::running || state == State::start_pending)
    return varo::fail(varo::Error("the service is already running").context(kDidNotStart));
  if (auto r = b.unit_job("StartUnit")) return varo::fail(to_error(*r, kDidNotStart));
  return varo::ok();
}

varo::Status stop() {
  auto bus = Bus::open();
  if (auto* r = refusal(bus)) return varo::fail(to_error(*r, ""));
  auto& b = std::get<Bus>(bus);
  auto unit = installed_unit(b);
  if (auto* r = refusal(unit)) {
    if (r->why == Why::not_installed) return varo::ok();
    return varo::fail(to_error(*r, "could not open the Varo Pane service"));
  }
  auto stopped = stop_and_wait(b, std::get<std::string>(unit), {});
  if (!stopped) return std::move(stopped).error();
  if (!*stopped) return varo::fail(kDidNotStop);
  return varo::ok();
}

varo::Result<bool> remove() {
  auto bus = Bus::open();
  if (auto* r = refusal(bus)) return to_error(*r, "");
  auto& b = std::get<Bus>(bus);
  auto unit = installed_unit(b);
  if (auto* r = refusal(unit)) {
    if (r->why == Why::not_installed) return false;
    return to_error(*r, "could not open the Varo Pane service");
  }
  const std::string path = std::get<std::string>(unit);
  auto stopped = stop_and_wait(b, path, {});
  if (!stopped) return std::move(stopped).error();
  if (!*stopped) return varo::fail(kDidNotStop);
  if (auto r = b.unit_file(false)) return to_error(*r, "could not remove the Varo Pane service");
  // The file systemd loaded it from; a link there (a masked unit) goes too.
  auto fragment = b.string_property(path, kUnitIface, "FragmentPath");
  if (auto* r = refusal(fragment)) return to_error(*r, "could not remove the Varo Pane service");
  const std::filesystem::path file = std::get<std::string>(fragment);
  if (!file.empty() && file.filename() == kUnit && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
    if (errno == EACCES || errno == EPERM || errno == EROFS) return varo::fail(kAdministrator);
    return varo::fail(varo::Error(process::system_text(errno)).context("could not remove the Varo Pane service"));
  }
  if (auto r = b.reload()) return to_error(*r, "could not remove the Varo Pane service");
  return true;
}

varo::Result<bool> wait_stopped(std::chrono::milliseconds limit, const Timing& timing) {
  auto bus = Bus::open();
  if (auto* r = refusal(bus)) return to_error(*r, "");
  auto& b = std::get<Bus>(bus);
  auto unit = installed_unit(b);
  if (auto* r = refusal(unit)) return not_there_or(*r);
  const auto began = Clock::now();
  for (;;) {
    if (is_stopped(b, std::get<std::string>(unit))) return true;
    if (Clock::now() - began >= limit) return false;
    std::this_thread::sleep_for(timing.poll);
  }
}

varo::Result<bool> start_and_wait_running(std::chrono::milliseconds stay, const Timing& timing) {
  auto bus = Bus::open();
  if (auto* r = refusal(bus)) return to_error(*r, "");
  auto& b = std::get<Bus>(bus);
  auto unit = installed_unit(b);
  if (auto* r = refusal(unit)) return not_there_or(*r);
  const std::string path = std::get<std::string>(unit);
  // A start refused is tried again for a while; one that runs already is what was asked for.
  const auto start_began = Clock::now();
  for (;;) {
    auto r = b.unit_job("StartUnit");
    if (!r) break;
    if (r->why == Why::denied || Clock::now() - start_began >= timing.start_retry_limit) {
      VARO_ERROR("varopane::host_service", "update: the service did not start: {}",
                 to_error(*r, "the Varo Pane service did not start").text());
      return false;
    }
    std::this_thread::sleep_for(timing.start_retry);
  }
  const auto running_began = Clock::now();
  for (;;) {
    auto s = status_of(b, path);
    if (!refusal(s) && std::get<Status>(s).state == State::running) break;
    if (Clock::now() - running_began >= timing.running_wait) return false;
    std::this_thread::sleep_for(timing.poll);
  }
  const auto stay_began = Clock::now();
  for (;;) {
    if (Clock::now() - stay_began >= stay) return true;
    auto s = status_of(b, path);
    if (refusal(s) || std::get<Status>(s).state != State::running) return false;
    std::this_thread::sleep_for(timing.poll);
  }
}

std::optional<InstalledService> installed_command_line() {
  auto bus = Bus::open();
  if (refusal(bus)) return std::nullopt;
  auto& b = std::get<Bus>(bus);
  auto unit = installed_unit(b);
  if (refusal(unit)) return std::nullopt;
  std::string program;
  auto exec = b.exec_start(std::get<std::string>(unit), program);
  if (refusal(exec)) return std::nullopt;
  const auto& words = std::get<std::vector<std::string>>(exec);
  if (words.size() < 2 || !std::filesystem::path(program).is_absolute() || words[0] != program || words[1] != "service")
    return std::nullopt;
  // Options, each with at most one value.
  bool value_allowed = false;
  for (size_t i = 2; i < words.size(); ++i) {
    if (words[i].starts_with("--")) {
      value_allowed = true;
    } else if (value_allowed) {
      value_allowed = false;
    } else {
      return std::nullopt;
    }
  }
  return InstalledService{program, std::vector<std::string>(words.begin() + 2, words.end())};
}

}  // namespace varoplatform::service
