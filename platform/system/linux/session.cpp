// Login sessions from logind, or from the simulated machine's file.
#include "platform/system/session.h"

#include <grp.h>
#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace varoplatform::sessions {

// The simulated machine's file: each user's session, the console's, and who is signed in.
struct SessionEntry {
  uint32_t uid = 0;
  uint32_t session = 0;
};
VARO_JSON_DECLARE(SessionEntry);
VARO_JSON_OBJECT_RECORD(SessionEntry, field("uid", &SessionEntry::uid), field("session", &SessionEntry::session))
struct AccountEntry {
  uint32_t uid = 0;
  std::string token;  // "full", "limited" or "standard"
};
VARO_JSON_DECLARE(AccountEntry);
VARO_JSON_OBJECT_RECORD(AccountEntry, field("uid", &AccountEntry::uid),
                        field("token", &AccountEntry::token).when_missing(std::string("standard")))
struct SignedInEntry {
  uint32_t session = 0;
  uint32_t uid = 0;
  uint64_t logon = 0;
  std::string token;
  std::optional<AccountEntry> linked;
  std::string display;
  std::string xauthority;
  std::string runtime_dir;
};
VARO_JSON_DECLARE(SignedInEntry);
VARO_JSON_OBJECT_RECORD(SignedInEntry, field("session", &SignedInEntry::session), field("uid", &SignedInEntry::uid),
                        field("logon", &SignedInEntry::logon).when_missing(uint64_t(0)),
                        field("token", &SignedInEntry::token).when_missing(std::string("standard")),
                        field("linked", &SignedInEntry::linked),
                        field("display", &SignedInEntry::display).when_missing(std::string()),
                        field("xauthority", &SignedInEntry::xauthority).when_missing(std::string()),
                        field("runtime_dir", &SignedInEntry::runtime_dir).when_missing(std::string()))
struct SessionsFile {
  std::optional<uint32_t> console;
  std::vector<SessionEntry> sessions;
  std::vector<SignedInEntry> signed_in;
};
VARO_JSON_DECLARE(SessionsFile);
VARO_JSON_OBJECT_RECORD(SessionsFile, field("console", &SessionsFile::console),
                        field("sessions", &SessionsFile::sessions).when_missing(),
                        field("signed_in", &SessionsFile::signed_in).when_missing())

namespace {

namespace fs = std::filesystem;

// The simulated machine's sessions, when it has a file of them.
std::optional<SessionsFile> simulated() {
  const char* dir = std::getenv("VAROPANE_MACHINE_DIR");
  if (!dir || !*dir) return std::nullopt;
  auto text = varo::json::read_file(fs::path(dir) / "sessions.json");
  if (!text || !*text) return std::nullopt;
  auto machine = varo::json::from_text<SessionsFile>(**text);
  // A file that does not read holds nobody's session.
  return machine ? std::optional<SessionsFile>(std::move(*machine)) : std::optional<SessionsFile>(SessionsFile{});
}

Rights rights_of(const std::string& token) {
  if (token == "full") return Rights::full;
  if (token == "limited") return Rights::limited;
  return Rights::standard;
}

// A text sd-login hands out, freed here; none when the call failed or gave nothing.
template <class Call>
std::optional<std::string> login_text(Call call) {
  char* text = nullptr;
  int r = call(&text);
  std::optional<std::string> out;
  if (r >= 0 && text && *text) out = std::string(text);
  std::free(text);
  return out;
}

bool all_digits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string::npos; }

// A stable number for a sign-in: an audit session's own ("3"), or one beyond them for a
// session logind counts itself ("c1"). Names are not reused while the system runs.
uint64_t logon_number(const SessionId& name) {
  if (all_digits(name) && name.size() < 11) return std::stoull(name);
  if (name.size() > 1 && name[0] == 'c' && all_digits(name.substr(1)) && name.size() < 12)
    return (uint64_t(1) << 32) | std::stoull(name.substr(1));
  return std::hash<std::string>{}(name) | (uint64_t(1) << 63);
}

// A variable of another process's environment as it started; empty when it has none (or may not
// be read).
std::string environment_value(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string prefix = std::string(name) + "=";
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  return {};
}

// The words a process was started with.
std::vector<std::string> words_of(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/cmdline", std::ios::binary);
  std::vector<std::string> out;
  for (std::string word; std::getline(in, word, '\0');) out.push_back(word);
  return out;
}

template <class Visit>
void each_process(Visit visit) {
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (all_digits(pid) && visit(pid)) return;
  }
}

// The session's leader, the process that signed in: logind keeps it in the session's file
// beside what sd-login reads.
std::optional<pid_t> leader_of(const SessionId& session) {
  std::ifstream in("/run/systemd/sessions/" + session);
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("LEADER=") && all_digits(line.substr(7)) && line.size() < 18) return pid_t(std::stol(line.substr(7)));
  }
  return std::nullopt;
}

// XAUTHORITY as the session's programs were given it: the leader's first, else the first of
// the session's other processes that has it.
std::string session_xauthority(const SessionId& session) {
  if (auto leader = leader_of(session)) {
    if (auto value = environment_value(*leader, "XAUTHORITY"); !value.empty()) return value;
  }
  std::string found;
  each_process([&](const std::string& pid) {
    auto in = login_text([&](char** out) { return sd_pid_get_session(pid_t(std::stol(pid)), out); });
    if (!in || *in != session) return false;
    found = environment_value(pid_t(std::stol(pid)), "XAUTHORITY");
    return !found.empty();
  });
  return found;
}

// The key file an X server of that display was started with ("X :0 -auth FILE"); its words
// are anyone's to read.
std::string server_xauthority(const std::string& display) {
  std::string found;
  each_process([&](const std::string& pid) {
    auto words = words_of(pid);
    if (words.empty() || !fs::path(words[0]).filename().string().starts_with("X")) return false;
    if (std::find(words.begin() + 1, words.end(), display) == words.end()) return false;
    for (size_t i = 1; i + 1 < words.size(); ++i) {
      if (words[i] == "-auth" && fs::path(words[i + 1]).is_absolute()) {
        found = words[i + 1];
        return true;
      }
    }
    return false;
  });
  return found;
}

std::string home_xauthority(uid_t uid) {
  std::vector<char> buffer(16384);
  passwd entry{}, *found = nullptr;
  if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) != 0 || !found) return {};
  std::string file = std::string(found->pw_dir) + "/.Xauthority";
  return ::access(file.c_str(), F_OK) == 0 ? file : std::string();
}

std::optional<Screen> real_screen(const SessionId& session) {
  uid_t uid = 0;
  if (sd_session_get_uid(session.c_str(), &uid) < 0) return std::nullopt;
  Screen screen;
  screen.display = login_text([&](char** out) { return sd_session_get_display(session.c_str(), out); }).value_or("");
  if (screen.display.empty()) return screen;
  screen.xauthority = session_xauthority(session);
  if (screen.xauthority.empty()) screen.xauthority = server_xauthority(screen.display);
  if (screen.xauthority.empty()) screen.xauthority = home_xauthority(uid);
  return screen;
}

// The user signed in to a session: none for a session on its way out (signed out, its
// processes still ending), which has nobody in it, and a sign-in screen, which has nobody yet.
std::optional<uid_t> real_user_of(const SessionId& session) {
  uid_t uid = 0;
  if (sd_session_get_uid(session.c_str(), &uid) < 0) return std::nullopt;
  auto state = login_text([&](char** out) { return sd_session_get_state(session.c_str(), out); });
  if (state == "closing") return std::nullopt;
  auto kind = login_text([&](char** out) { return sd_session_get_class(session.c_str(), out); });
  if (kind == "greeter" || kind == "lock-screen") return std::nullopt;
  return uid;
}

// On a real system root has an administrator's full rights; nobody else is given any here,
// as no one may be raised to root without saying who they are.
std::optional<SignedIn> real_signed_in(const SessionId& session) {
  auto user = real_user_of(session);
  if (!user) return std::nullopt;
  const uid_t uid = *user;
  auto screen = real_screen(session);
  if (!screen) return std::nullopt;
  SignedIn who;
  who.account = {uint32_t(uid), uid == 0 ? Rights::full : Rights::standard};
  who.logon_id = logon_number(session);
  who.display = screen->display;
  who.xauthority = screen->xauthority;
  std::string runtime = "/run/user/" + std::to_string(uid);
  if (::access(runtime.c_str(), F_OK) == 0) who.runtime_dir = runtime;
  return who;
}

// The groups of an account's that make it an administrator.
std::vector<uint32_t> administrator_groups() {
  std::vector<uint32_t> out;
  for (const char* name : {"sudo", "wheel"}) {
    std::vector<char> buffer(16384);
    group entry{}, *found = nullptr;
    if (::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found) == 0 && found) out.push_back(found->gr_gid);
  }
  return out;
}

}  // namespace

bool valid_name(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  return true;
}

std::optional<SessionId> session_of(uint32_t pid, uint32_t uid) {
  if (auto machine = simulated()) {
    for (const auto& e : machine->sessions)
      if (e.uid == uid) return std::to_string(e.session);
    for (const auto& e : machine->signed_in)
      if (e.uid == uid) return std::to_string(e.session);
    return std::nullopt;
  }
  // Process 0 is how the kernel names a process it cannot name here (one of another pid
  // namespace), and how sd-login names the caller: never anyone's session.
  if (pid == 0) return std::nullopt;
  if (auto own = login_text([&](char** out) { return sd_pid_get_session(pid_t(pid), out); })) return own;
  return login_text([&](char** out) { return sd_uid_get_display(uid_t(uid), out); });
}

std::optional<SessionId> own_session() {
  if (!simulated() && ::geteuid() == 0 && in_host_service()) {
    const char* given = std::getenv("VAROPANE_CONSOLE_SESSION");
    if (given && valid_name(given)) return SessionId(given);
    return std::nullopt;
  }
  return session_of(uint32_t(::getpid()), uint32_t(::geteuid()));
}

std::optional<SessionId> console_session() {
  if (auto machine = simulated()) {
    if (!machine->console) return std::nullopt;
    return std::to_string(*machine->console);
  }
  auto active = login_text([](char** out) { return sd_seat_get_active("seat0", out, nullptr); });
  if (!active || !valid_name(*active)) return std::nullopt;
  // A text console or a session without X has no screen for the host.
  if (!login_text([&](char** out) { return sd_session_get_display(active->c_str(), out); })) return std::nullopt;
  return active;
}

std::optional<Screen> screen_of(const SessionId& session) {
  auto machine = simulated();
  if (!machine) return valid_name(session) ? real_screen(session) : std::nullopt;
  for (const auto& e : machine->signed_in)
    if (std::to_string(e.session) == session) return Screen{e.display, e.xauthority};
  return std::nullopt;
}

std::optional<SignedIn> signed_in(const SessionId& session) {
  auto machine = simulated();
  if (!machine) return valid_name(session) ? real_signed_in(session) : std::nullopt;
  for (const auto& e : machine->signed_in) {
    if (std::to_string(e.session) != session) continue;
    SignedIn who;
    who.account = {e.uid, rights_of(e.token)};
    who.logon_id = e.logon;
    if (e.linked) who.linked = Account{e.linked->uid, rights_of(e.linked->token)};
    who.display = e.display;
    who.xauthority = e.xauthority;
    who.runtime_dir = e.runtime_dir;
    return who;
  }
  return std::nullopt;
}

std::optional<uint64_t> logon_of(const SessionId& session) {
  auto machine = simulated();
  if (!machine) {
    if (!valid_name(session) || !real_user_of(session)) return std::nullopt;
    return logon_number(session);
  }
  for (const auto& e : machine->signed_in)
    if (std::to_string(e.session) == session) return e.logon;
  return std::nullopt;
}

bool is_administrator(uint32_t uid, std::span<const uint32_t> groups) {
  if (uid == 0) return true;
  for (uint32_t admin : administrator_groups())
    if (std::find(groups.begin(), groups.end(), admin) != groups.end()) return true;
  return false;
}

bool in_host_service() {
  auto unit = login_text([](char** out) { return sd_pid_get_unit(0, out); });
  return unit == "varopane-host.service";
}

}  // namespace varoplatform::sessions
