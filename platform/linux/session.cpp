// Login sessions from the kernel's audit session ids and logind, or from the simulated
// machine's file.
#include "platform/session.h"

#include <pwd.h>
#include <systemd/sd-login.h>
#include <unistd.h>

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

// The simulated machine's sessions, when it has a file of them.
std::optional<SessionsFile> simulated() {
  const char* dir = std::getenv("VAROPANE_MACHINE_DIR");
  if (!dir || !*dir) return std::nullopt;
  auto text = varo::json::read_file(std::filesystem::path(dir) / "sessions.json");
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

// A logind session name that is an audit session number ("3"); others ("c1") have none.
std::optional<uint32_t> number_of(const char* name) {
  if (!name || !*name) return std::nullopt;
  char* end = nullptr;
  unsigned long long n = std::strtoull(name, &end, 10);
  if (*end || n >= 0xFFFFFFFFull) return std::nullopt;
  return uint32_t(n);
}

// A variable of another process's environment; empty when it has none (or may not be read).
std::string environment_value(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/environ", std::ios::binary);
  const std::string prefix = std::string(name) + "=";
  for (std::string entry; std::getline(in, entry, '\0');)
    if (entry.starts_with(prefix)) return entry.substr(prefix.size());
  return {};
}

// A variable that the session's processes were given (the first of them that has it): the
// session's own programs all start from its leader's environment.
std::string session_variable(uint32_t session, std::string_view name) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string pid = entry.path().filename().string();
    if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(entry.path() / "sessionid");
    unsigned long long id = 0;
    if (!(in >> id) || id != session) continue;
    if (auto value = environment_value(pid_t(std::stol(pid)), name); !value.empty()) return value;
  }
  return {};
}

// On a real system root has an administrator's full rights; nobody else is given any here,
// as no one may be raised to root without saying who they are.
std::optional<SignedIn> real_signed_in(uint32_t session) {
  std::string name = std::to_string(session);
  uid_t uid = 0;
  if (sd_session_get_uid(name.c_str(), &uid) < 0) return std::nullopt;
  // A session on its way out (signed out, its processes still ending) has nobody in it.
  char* state = nullptr;
  bool closing = sd_session_get_state(name.c_str(), &state) >= 0 && state && std::string(state) == "closing";
  std::free(state);
  if (closing) return std::nullopt;
  SignedIn who;
  who.account = {uint32_t(uid), uid == 0 ? Rights::full : Rights::standard};
  who.logon_id = session;  // audit session numbers are not reused while the system runs
  char* display = nullptr;
  if (sd_session_get_display(name.c_str(), &display) >= 0 && display) who.display = display;
  std::free(display);
  if (!who.display.empty()) {
    who.xauthority = session_variable(session, "XAUTHORITY");
    if (who.xauthority.empty()) {
      std::vector<char> buffer(16384);
      passwd entry{}, *found = nullptr;
      if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found) {
        std::string file = std::string(found->pw_dir) + "/.Xauthority";
        if (::access(file.c_str(), F_OK) == 0) who.xauthority = file;
      }
    }
  }
  std::string runtime = "/run/user/" + std::to_string(uid);
  if (::access(runtime.c_str(), F_OK) == 0) who.runtime_dir = runtime;
  return who;
}

}  // namespace

std::optional<uint32_t> session_of(uint32_t pid, uint32_t uid) {
  if (auto machine = simulated()) {
    for (const auto& e : machine->sessions)
      if (e.uid == uid) return e.session;
    for (const auto& e : machine->signed_in)
      if (e.uid == uid) return e.session;
    return std::nullopt;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  unsigned long long id = 0;
  if (!(in >> id) || id >= 0xFFFFFFFFull) return std::nullopt;  // (uint32_t)-1: not set
  return uint32_t(id);
}

std::optional<uint32_t> own_session() {
  if (!simulated() && ::geteuid() == 0 && in_host_service()) {
    const char* given = std::getenv("VAROPANE_CONSOLE_SESSION");
    return given ? number_of(given) : std::nullopt;
  }
  return session_of(uint32_t(::getpid()), uint32_t(::geteuid()));
}

bool same_session(uint32_t pid_a, uint32_t uid_a, uint32_t pid_b, uint32_t uid_b) {
  auto a = session_of(pid_a, uid_a);
  auto b = session_of(pid_b, uid_b);
  return a && b && *a == *b;
}

std::optional<uint32_t> console_session() {
  if (auto machine = simulated()) return machine->console;
  char* session = nullptr;
  if (sd_seat_get_active("seat0", &session, nullptr) < 0) return std::nullopt;
  auto number = number_of(session);
  std::free(session);
  return number;
}

std::optional<SignedIn> signed_in(uint32_t session) {
  auto machine = simulated();
  if (!machine) return real_signed_in(session);
  for (const auto& e : machine->signed_in) {
    if (e.session != session) continue;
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

bool in_host_service() {
  char* unit = nullptr;
  if (sd_pid_get_unit(0, &unit) < 0 || !unit) return false;
  bool ours = std::string(unit) == "varopane-host.service";
  std::free(unit);
  return ours;
}

}  // namespace varoplatform::sessions
