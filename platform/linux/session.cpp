// Login sessions from the kernel's audit session ids, or from the simulated machine's file.
#include "platform/session.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/json.h"

namespace varoplatform::sessions {

// The simulated machine's file: each user's session.
struct SessionEntry {
  uint32_t uid = 0;
  uint32_t session = 0;
};
VARO_JSON_DECLARE(SessionEntry);
VARO_JSON_OBJECT_RECORD(SessionEntry, field("uid", &SessionEntry::uid), field("session", &SessionEntry::session))
struct SessionsFile {
  std::vector<SessionEntry> sessions;
};
VARO_JSON_DECLARE(SessionsFile);
VARO_JSON_OBJECT_RECORD(SessionsFile, field("sessions", &SessionsFile::sessions).when_missing())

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

}  // namespace

std::optional<uint32_t> session_of(uint32_t pid, uint32_t uid) {
  if (auto machine = simulated()) {
    for (const auto& e : machine->sessions)
      if (e.uid == uid) return e.session;
    return std::nullopt;
  }
  std::ifstream in("/proc/" + std::to_string(pid) + "/sessionid");
  unsigned long long id = 0;
  if (!(in >> id) || id >= 0xFFFFFFFFull) return std::nullopt;  // (uint32_t)-1: not set
  return uint32_t(id);
}

bool same_session(uint32_t pid_a, uint32_t uid_a, uint32_t pid_b, uint32_t uid_b) {
  auto a = session_of(pid_a, uid_a);
  auto b = session_of(pid_b, uid_b);
  return a && b && *a == *b;
}

}  // namespace varoplatform::sessions
