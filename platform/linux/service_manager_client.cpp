// The service manager's client: one connection a call, one line each way.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "platform/local_socket.h"
#include "platform/process.h"
#include "platform/scm_wire.h"

namespace varoplatform::scm {

// Asks the service manager for one job at a time over a Unix stream socket, as a line of JSON each
// way. The public functions fill in a Request, mostly from `named`, and give it to `call`, which
// connects, sends, reads up to the first newline and closes again. Trouble on the way, from a long
// socket path to a reply that does not parse, comes back as an Answer with kNoManager, so callers
// look at one code for refusals and lost connections alike. No connection or other state is kept
// between calls.
VARO_JSON_RECORD(Request, field("op", &Request::op), field("name", &Request::name),
                 field("display_name", &Request::display_name).when_missing(std::string()).skip_if_default(),
                 field("keep_display_name", &Request::keep_display_name).when_missing(false).skip_if_default(),
                 field("command_line", &Request::command_line).when_missing(std::string()).skip_if_default(),
                 field("control", &Request::control).when_missing(0u).skip_if_default(),
                 field("restart_ms", &Request::restart_ms).when_missing(std::vector<uint32_t>()).skip_if_default(),
                 field("reset_s", &Request::reset_s).when_missing(0u).skip_if_default())
VARO_JSON_ENUM(State, {State::stopped, "stopped"}, {State::start_pending, "start_pending"},
               {State::running, "running"}, {State::stop_pending, "stop_pending"})
VARO_JSON_RECORD(Answer, field("code", &Answer::code), field("text", &Answer::text).when_missing(std::string()),
                 field("state", &Answer::state).when_missing(State::stopped),
                 field("pid", &Answer::pid).when_missing(0u),
                 field("display_name", &Answer::display_name).when_missing(std::string()),
                 field("command_line", &Answer::command_line).when_missing(std::string()),
                 field("auto_start", &Answer::auto_start).when_missing(false),
                 field("restart_ms", &Answer::restart_ms).when_missing(std::vector<uint32_t>()),
                 field("reset_s", &Answer::reset_s).when_missing(0u))

namespace {

Answer no_manager(const std::string& why) {
  Answer a;
  a.code = kNoManager;
  a.text = "the service manager does not answer: " + why;
  return a;
}

Answer call(const Request& request) {
  const std::filesystem::path path = socket_path();
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // One byte must remain for the terminating zero: where sun_path has 108 bytes, a path of 107
  // fits and one of 108 is turned away. The zero itself comes from `addr{}`, as the copy below
  // leaves it out.
  if (path.native().size() >= sizeof addr.sun_path) return no_manager("its socket's name is too long");
  std::memcpy(addr.sun_path, path.c_str(), path.native().size());
  // OwnedFd closes the socket on each of the returns below.
  process::OwnedFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return no_manager(process::system_text(errno));
  if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
    return no_manager(process::system_text(errno));
  std::string line = varo::json::to_text(request) + "\n";
  for (size_t done = 0; done < line.size();) {
    // send may take only part of the line, so `done` marks where to go on. MSG_NOSIGNAL makes a
    // manager that hung up an EPIPE error here and not a SIGPIPE that would end the process.
    ssize_t n = ::send(fd.get(), line.data() + done, line.size() - done, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return no_manager(process::system_text(errno));
    done += size_t(n);
  }
  std::string reply;
  char buf[4096];
  // The shift binds before the comparison, so reading goes on below 1048576 bytes; a peer that
  // never sends a newline cannot make the reply grow without end.
  while (reply.find('\n') == std::string::npos && reply.size() < 1 << 20) {
    ssize_t n = ::recv(fd.get(), buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return no_manager(process::system_text(errno));
    // The end of the stream is judged below, by whether a newline has arrived.
    if (n == 0) break;
    reply.append(buf, size_t(n));
  }
  auto end = reply.find('\n');
  if (end == std::string::npos) return no_manager("it hung up without an answer");
  // What follows the first newline is ignored. Fields other than `code` have defaults declared
  // above for when they are missing, so a short answer will do for a simple job.
  auto answer = varo::json::from_text<Answer>(std::string_view(reply).substr(0, end));
  if (!answer) return no_manager("its answer does not read: " + answer.error().text());
  return std::move(*answer);
}

Request named(std::string op, const std::string& name) {
  Request r;
  r.op = std::move(op);
  r.name = name;
  return r;
}

}  // namespace

// Gives the same words as the JSON enum above; a change to one has to be made in the other.
const char* state_word(State state) {
  switch (state) {
    case State::stopped: return "stopped";
    case State::start_pending: return "start_pending";
    case State::running: return "running";
    case State::stop_pending: return "stop_pending";
  }
  // Reached only by a value outside the four states.
  return "stopped";
}

std::optional<State> state_from_word(std::string_view word) {
  // Looks the word up through state_word, so the two directions agree. A new state has to be added
  // to this list too, or its word would give nullopt.
  for (State s : {State::stopped, State::start_pending, State::running, State::stop_pending})
    if (word == state_word(s)) return s;
  return std::nullopt;
}

varo::Error Answer::error() const {
  // A manager that does not answer has no code of its own to show.
  if (code == kNoManager) return varo::Error(text);
  // The same form as process::system_text: the text, then for code 5 " (os error 5)".
  return varo::Error(text + " (os error " + std::to_string(code) + ")");
}

std::filesystem::path socket_path() {
  const char* env = std::getenv("VAROPANE_SCM_SOCKET");
  // A variable that is set but empty counts as not set.
  if (env && *env) return env;
  return local_socket::runtime_dir() / "scm.sock";
}

Answer create(const std::string& name, const std::string& display_name, const std::string& command_line) {
  Request r = named("create", name);
  r.display_name = display_name;
  r.command_line = command_line;
  return call(r);
}

Answer change_config(const std::string& name, const std::string& command_line,
                     const std::optional<std::string>& display_name) {
  Request r = named("change", name);
  r.command_line = command_line;
  // An empty display_name is left out of the request and reads as empty again, so it cannot by
  // itself tell "leave the name" from "make it empty". This flag does: it is true when the caller
  // gave no name.
  r.keep_display_name = !display_name;
  r.display_name = display_name.value_or("");
  return call(r);
}

Answer set_failure_actions(const std::string& name, const std::vector<uint32_t>& restart_ms, uint32_t reset_s) {
  Request r = named("failure_actions", name);
  r.restart_ms = restart_ms;
  r.reset_s = reset_s;
  return call(r);
}

Answer start(const std::string& name) { return call(named("start", name)); }

Answer control(const std::string& name, uint32_t control) {
  Request r = named("control", name);
  // A control of 0 is not written to the line, because 0 is also what a missing field stands for.
  r.control = control;
  return call(r);
}

Answer query_status(const std::string& name) { return call(named("status", name)); }
Answer query_config(const std::string& name) { return call(named("config", name)); }
Answer remove(const std::string& name) { return call(named("delete", name)); }

}  // namespace varoplatform::scm
