// Test helpers: temporary folders, ports, child processes.
#include "testkit/testkit.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>

// Gives tests folders that vanish with their owner, unused loopback ports and child processes that
// are stopped along with the object that started them. A child's end is recorded once in status_,
// by running() or kill_now(), and wait() and stop() work out their result from it. The remaining
// helpers run shell commands, poll a condition and read files.
extern char** environ;

namespace varo::testkit {

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "varo-test-XXXXXX").string();
  // mkdtemp replaces the X's in the string itself, so tmpl holds the real name afterwards.
  if (!mkdtemp(tmpl.data()))
    throw std::runtime_error("could not create a folder in " + std::filesystem::temp_directory_path().string() +
                             ": " + std::strerror(errno));
  path_ = tmpl;
}

TempDir::~TempDir() {
  // With an error code a failed removal is ignored instead of throwing from a destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

// Binds to port 0, so the kernel picks a free one, and reads back which. The socket is closed
// again and nothing reserves the number, so use it soon. Gives -1 on failure.
static int free_port(int type) {
  int fd = ::socket(AF_INET, type, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  int port = -1;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
    socklen_t len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) port = ntohs(a.sin_port);
  }
  ::close(fd);
  return port;
}

int free_tcp_port() { return free_port(SOCK_STREAM); }
int free_udp_port() { return free_port(SOCK_DGRAM); }

Child::Child(std::vector<std::string> argv, std::optional<std::filesystem::path> log,
             std::vector<std::string> extra_env, bool with_stdin) {
  // The argument and environment lists are built before the fork, so the child need not allocate
  // memory: another thread might have held the allocator's lock.
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  std::vector<std::string> env_store;
  // A variable given here replaces the inherited one (getenv finds the first of two).
  auto overridden = [&](std::string_view entry) {
    std::string_view name = entry.substr(0, entry.find('='));
    for (auto& e : extra_env)
      if (std::string_view(e).substr(0, e.find('=')) == name) return true;
    return false;
  };
  for (char** e = environ; *e; ++e)
    if (!overridden(*e)) env_store.emplace_back(*e);
  for (auto& e : extra_env) env_store.push_back(e);
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  env.push_back(nullptr);

  int input[2] = {-1, -1};
  // Close-on-exec keeps other children from inheriting the write end, which would hold back
  // end-of-file here. dup2 gives the child a descriptor 0 without that flag.
  if (with_stdin && ::pipe2(input, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    ::setpgid(0, 0);
    if (with_stdin) ::dup2(input[0], 0);
    if (log) {
      int fd = ::open(log->c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (fd >= 0) {
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::close(fd);
      }
    }
    ::execvpe(args[0], args.data(), env.data());
    // Reached only if exec failed; leaves without the parent's exit handlers.
    std::_Exit(127);
  }
  if (with_stdin) {
    ::close(input[0]);
    stdin_fd_ = input[1];
  }
}

bool Child::write_stdin(std::string_view text) {
  // A child that has gone must fail the write, not end the test with SIGPIPE.
  static const bool ignoring = (::signal(SIGPIPE, SIG_IGN), true);
  (void)ignoring;
  // A pipe may take just part of the text, so the rest is tried again.
  while (!text.empty()) {
    ssize_t n = ::write(stdin_fd_, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(size_t(n));
  }
  return true;
}

void Child::close_stdin() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  stdin_fd_ = -1;
}

Child::~Child() {
  close_stdin();
  if (pid_ > 0 && !status_) stop();
}

// Collects the exit status when the child has ended. After that waitpid is not called again, since
// the system may reuse the process id.
bool Child::running() {
  if (status_) return false;
  int st = 0;
  pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) {
    status_ = st;
    return false;
  }
  return true;
}

std::optional<int> Child::wait(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (running()) {
    if (std::chrono::steady_clock::now() >= end) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Follows the shell's habit for signals: SIGTERM, number 15, gives 143.
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

// Asks with SIGTERM first and kills only when the grace time has passed. For a child already ended
// it just returns the result.
int Child::stop(std::chrono::milliseconds grace) {
  if (running()) {
    ::kill(pid_, SIGTERM);
    if (!wait(grace)) kill_now();
  }
  if (!status_) return -1;
  return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : 128 + WTERMSIG(*status_);
}

void Child::kill_now() {
  if (!running()) return;
  ::kill(pid_, SIGKILL);
  // SIGKILL cannot be caught, so this blocking wait reaps the child without a limit.
  int st = 0;
  ::waitpid(pid_, &st, 0);
  status_ = st;
}

CommandResult run_command(const std::string& command) {
  CommandResult r;
  FILE* p = ::popen((command + " 2>&1").c_str(), "r");
  if (!p) return r;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.output.append(buf, n);
  int st = ::pclose(p);
  r.code = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return r;
}

bool wait_until(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  // The condition is tested before the clock, so it runs at least once even with a limit of zero.
  // The limit does not interrupt a condition that is slow itself.
  while (!cond()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

bool have_program(const std::string& name) {
  return run_command("command -v " + name + " >/dev/null").code == 0;
}

std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace varo::testkit
