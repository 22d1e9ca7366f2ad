// The console's session and its sign-ins, from the simulated machine's file or from logind.
#include "platform/console.h"

#include <systemd/sd-login.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json.h"

namespace varoplatform::console {

struct SignInEntry {
  uint32_t session = 0;
  uint32_t uid = 0;
  uint64_t logon = 0;
  std::optional<uint32_t> linked_uid;
};
VARO_JSON_DECLARE(SignInEntry);
VARO_JSON_OBJECT_RECORD(SignInEntry, field("session", &SignInEntry::session), field("uid", &SignInEntry::uid),
                        field("logon", &SignInEntry::logon), field("linked_uid", &SignInEntry::linked_uid))
struct ConsoleFile {
  std::optional<uint32_t> console;
  std::vector<SignInEntry> sign_ins;
};
VARO_JSON_DECLARE(ConsoleFile);
VARO_JSON_OBJECT_RECORD(ConsoleFile, field("console", &ConsoleFile::console),
                        field("sign_ins", &ConsoleFile::sign_ins).when_missing())

namespace {

// The simulated machine's console, when the machine has a folder; a file that does not read
// (or none) attaches no session.
std::optional<ConsoleFile> simulated() {
  const char* dir = std::getenv("VAROPANE_MACHINE_DIR");
  if (!dir || !*dir) return std::nullopt;
  auto text = varo::json::read_file(std::filesystem::path(dir) / "console.json");
  if (!text || !*text) return ConsoleFile{};
  auto file = varo::json::from_text<ConsoleFile>(**text);
  return file ? std::move(*file) : ConsoleFile{};
}

std::optional<uint32_t> number(const char* text) {
  if (!text || !*text) return std::nullopt;
  char* end = nullptr;
  unsigned long n = std::strtoul(text, &end, 10);
  if (*end || n >= 0xFFFFFFFFul) return std::nullopt;
  return uint32_t(n);
}

}  // namespace

std::optional<uint32_t> console_session() {
  if (auto machine = simulated()) return machine->console;
  char* session = nullptr;
  if (sd_seat_get_active("seat0", &session, nullptr) < 0) return std::nullopt;
  auto n = number(session);
  std::free(session);
  return n;
}

std::optional<SignIn> signed_in(uint32_t session) {
  if (auto machine = simulated()) {
    for (const auto& e : machine->sign_ins)
      if (e.session == session) return SignIn{e.uid, e.logon, e.linked_uid};
    return std::nullopt;
  }
  std::string id = std::to_string(session);
  uid_t uid = 0;
  if (sd_session_get_uid(id.c_str(), &uid) < 0) return std::nullopt;
  char* state = nullptr;
  bool active = sd_session_get_state(id.c_str(), &state) >= 0 && state && std::string(state) != "closing";
  std::free(state);
  if (!active) return std::nullopt;
  // Each sign-in is a new logind session: its number tells sign-ins apart.
  return SignIn{uint32_t(uid), session, std::nullopt};
}

}  // namespace varoplatform::console
