// Children started through the platform's process starts: where their standard streams go,
// their session, folder, signals and user, and what a child that was waited for ended with.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "platform/system/process.h"
#include "platform/system/user_process.h"
#include "testkit/testkit.h"

namespace varoplatform::process {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varo::testkit::read_file;
using varo::testkit::TempDir;
using varo::testkit::wait_until;

// A shell line that writes what the child sees of itself to `report` in one step (through a
// temporary file and a rename), so a reader never sees half of it: its process and session
// ids, its folder, and where its three standard streams go (read before any redirection).
std::string report_line(const fs::path& report) {
  const std::string file = "'" + report.string() + "'";
  return "i=$(readlink /proc/$$/fd/0); o=$(readlink /proc/$$/fd/1); e=$(readlink /proc/$$/fd/2); "
         "s=$(cut -d' ' -f6 /proc/$$/stat); printf '%s\\n' $$ \"$s\" \"$(pwd)\" \"$i\" \"$o\" \"$e\" > " +
         file + ".tmp; mv " + file + ".tmp " + file;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

std::string own_stream(int fd) {
  std::error_code ec;
  return fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec).string();
}

TEST(ProcessStarts, DetachedChildHasItsOwnSessionFolderAndStreams) {
  struct Case {
    bool quiet;
    bool in_folder;
  };
  for (Case c : {Case{true, true}, Case{false, false}}) {
    SCOPED_TRACE(testing::Message() << "quiet " << c.quiet << ", folder " << c.in_folder);
    TempDir dir;
    fs::path report = dir / "report";
    std::optional<fs::path> folder;
    if (c.in_folder) folder = dir.path();
    ASSERT_TRUE(start_detached("/bin/sh", {"-c", report_line(report)}, c.quiet, folder).ok());
    ASSERT_TRUE(wait_until([&] { return fs::exists(report); }, 60s));
    auto seen = lines_of(read_file(report));
    ASSERT_EQ(seen.size(), 6u) << read_file(report);
    EXPECT_EQ(seen[1], seen[0]) << "a session of its own: its session id is its own id";
    EXPECT_EQ(seen[2], c.in_folder ? fs::canonical(dir.path()).string() : fs::current_path().string());
    EXPECT_EQ(seen[3], "/dev/null");
    EXPECT_EQ(seen[4], "/dev/null");
    EXPECT_EQ(seen[5], c.quiet ? "/dev/null" : own_stream(2));
  }
}

TEST(ProcessStarts, CapturedChildEndsWithItsCodeOrSignalAndItsStreams) {
  struct Case {
    const char* line;
    bool keep_output;
    int exit_code, signal;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"echo out; echo err >&2; exit 7", true, 7, 0, "out\n", "err\n"},
      {"echo out; echo err >&2", false, 0, 0, "", "err\n"},
      {"kill -TERM $$", true, 128 + SIGTERM, SIGTERM, "", ""},
      {"read line; echo \"[$line]\"", true, 0, 0, "[]\n", ""},  // its input is empty
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto ran = run_captured("/bin/sh", {"-c", c.line}, CaptureOptions{.keep_output = c.keep_output});
    ASSERT_TRUE(ran) << ran.error().text();
    EXPECT_EQ(ran->exit_code, c.exit_code);
    EXPECT_EQ(ran->signal, c.signal);
    EXPECT_EQ(ran->out, c.out);
    EXPECT_EQ(ran->err, c.err);
  }
  auto missing = run_captured("/nonexistent/program", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), "No such file or directory");
}

// The ids are taken and the signals put back on the starting thread only: the child runs as the
// user with no signal blocked or ignored that the starter had, and this process keeps its own.
TEST(ProcessStarts, ChildOfAnotherUserHasTheirIdsAndTheUsualSignals) {
  if (::geteuid() != 0) GTEST_SKIP() << "changing ids needs root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
  const fs::path report = dir / "report";
  sigset_t block, before;
  sigemptyset(&block);
  sigaddset(&block, SIGUSR1);
  ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &block, &before), 0);
  auto old_pipe = ::signal(SIGPIPE, SIG_IGN);
  // grep reads its own state, which it has from the shell the start made.
  const std::string line = "{ id -u; id -g; grep -E '^Sig(Blk|Ign):' /proc/self/status; } > '" + report.string() +
                           ".tmp'; mv '" + report.string() + ".tmp' '" + report.string() + "'";
  auto started = spawn_as_user("/bin/sh", {"-c", line}, RunAs{65534, ""});
  ::signal(SIGPIPE, old_pipe);
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ASSERT_TRUE(started) << started.error().text();
  ASSERT_TRUE(wait_until([&] { return has_ended(*started); }, 60s));
  ASSERT_TRUE(fs::exists(report));
  auto seen = lines_of(read_file(report));
  ASSERT_EQ(seen.size(), 4u) << read_file(report);
  EXPECT_EQ(seen[0], "65534");
  EXPECT_EQ(seen[1], "65534") << "the user's own group";
  EXPECT_EQ(seen[2], "SigBlk:\t0000000000000000");
  // SIGPIPE, ignored here, is not ignored there.
  unsigned long long ignored = std::stoull(seen[3].substr(seen[3].find('\t') + 1), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u) << seen[3];
  EXPECT_EQ(::geteuid(), 0u) << "this process keeps its user";

  auto nobody = spawn_as_user("/bin/sh", {"-c", "true"}, RunAs{4000000000u, ""});
  ASSERT_FALSE(nobody);
  EXPECT_EQ(nobody.error().text(), "no environment for that user: no user with id 4000000000");
}

}  // namespace
}  // namespace varoplatform::process
