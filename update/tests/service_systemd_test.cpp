// Updates through the real host service under a real systemd (the test runs inside its
// namespaces, with a system bus for the user's side): the service runs the program from a
// temporary program folder with this PC's update key, and `varopane update` run as the
// unprivileged user 65534 hands it signed builds through the drop folder.
//
// The sanitized program is larger than the 256 MiB an update may be, so a signed build here is
// a small launcher that starts a copy of the program: it is still what the manager runs as the
// service, and its SHA-256 is what the signature names.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "feed_fixture.h"
#include "platform/core/paths.h"
#include "platform/system/service_manager.h"
#include "testkit/env.h"
#include "testkit/systemd.h"
#include "update/outcome.h"
#include "update/service_update.h"
#include "update/update_files.h"
#include "update_signer.h"

namespace {

using namespace varopane::update::test;
using namespace std::chrono_literals;
using testing::EndsWith;
using testing::HasSubstr;
using varo::testkit::read_file;
using varo::testkit::ScopedEnv;
using varo::testkit::wait_until;
namespace service = varoplatform::service;

// The program's file under another name: a hard link when the folders share a file system (the
// swaps only ever rename, so the build's own file is never written), else a copy.
void place_program(const fs::path& to) {
  std::error_code ec;
  fs::create_hard_link(VAROPANE_PROGRAM, to, ec);
  if (ec) fs::copy_file(VAROPANE_PROGRAM, to, fs::copy_options::overwrite_existing);
}

bool same_file(const fs::path& a, const fs::path& b) {
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  if (sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino) return true;
  return sa.st_size == sb.st_size && varo::testkit::run_command("cmp -s " + quoted(a) + " " + quoted(b)).code == 0;
}

std::string exe_of(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// A machine with the service manager, the host service installed from a temporary program
// folder, and this PC's update key set before the service started.
class ServicePc {
 public:
  ServicePc()
      : machine_("VAROPANE_MACHINE_DIR", (dir_ / "machine").string()),
        program_dir_("VAROPANE_PROGRAM_DIR", (dir_ / "program").string()),
        run_dir_("VAROPANE_RUN_DIR", (dir_ / "run").string()),
        filter_("VARO_LOG", "varopane=info") {
    // User 65534 reaches the program, the drop folder, the result file and its own files.
    EXPECT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    fs::create_directories(dir_ / "machine");
    std::ofstream(dir_ / "machine" / "sessions.json") << "{}";  // no console session: the service starts no host
    fs::create_directories(work());
    fs::permissions(work(), fs::perms(0755));
    auto state = varoplatform::paths::machine_state_dir("host");
    EXPECT_TRUE(state) << (state ? "" : state.error().text());
    state_ = state ? state->path : fs::path();
    place_program(program());
    auto keyed = varopane::update::set_update_key(state_, pc_key.key_text());
    EXPECT_TRUE(keyed && *keyed);
    // The units systemd starts get the machine's settings too.
    std::string settings = "systemctl set-environment";
    for (const char* name : {"VAROPANE_MACHINE_DIR", "VAROPANE_PROGRAM_DIR", "VAROPANE_RUN_DIR", "VARO_LOG"})
      settings += " " + varo::testkit::shell_word(std::string(name) + "=" + std::getenv(name));
    EXPECT_EQ(varo::testkit::run_command(settings).code, 0);
    varo::Status installed = service::install(service::command_line(program(), {"service", "--no-tray"}));
    EXPECT_TRUE(installed) << (installed ? "" : installed.error().text());
    EXPECT_TRUE(wait_until([&] { return log().find("service: installs updates signed with this PC's update key") !=
                                        std::string::npos; },
                           120s))
        << log();
  }
  ~ServicePc() { (void)service::remove(); }

  fs::path program() const { return dir_ / "program" / "varopane"; }
  fs::path drop() const { return dir_ / "program" / "update"; }
  fs::path result_file() const { return dir_ / "program" / "update-result.json"; }
  fs::path work() const { return dir_ / "work"; }
  const fs::path& state() const { return state_; }
  const fs::path& dir() const { return dir_.path(); }
  std::string log() const { return read_file(state_ / "host.log"); }
  std::uint64_t last_seq() const { return varopane::update::load_number(state_, varopane::update::kSeqFile); }
  pid_t service_pid() const {
    auto status = service::query();
    return status ? pid_t(status->pid) : 0;
  }
  bool running() const {
    auto status = service::query();
    return status && status->state == service::State::running;
  }

  // Writes a build and its signature file into the work folder, readable by anyone.
  fs::path offer(const std::string& name, const std::string& bytes, const std::string& signature) const {
    write_file(work() / name, bytes);
    write_file(work() / (name + ".sig"), signature);
    fs::permissions(work() / name, fs::perms(0755));
    return work() / name;
  }

  // `varopane update PROGRAM` as user 65534.
  varo::testkit::CommandResult update_as_nobody(const fs::path& build) const {
    return varo::testkit::run_command("setpriv --reuid=65534 --regid=65534 --clear-groups -- " +
                                      quoted(VAROPANE_PROGRAM) + " update " + quoted(build));
  }

  Signer pc_key{21};

 private:
  varo::testkit::TempDir dir_;
  ScopedEnv machine_, program_dir_, run_dir_, filter_;
  fs::path state_;
};

// A signed build: a launcher of a copy of the program, marked with its seq.
std::string launcher(const fs::path& real, std::uint64_t seq) {
  return "#!/bin/sh\n# update " + std::to_string(seq) + "\nexec " + quoted(real) + " \"$@\"\n";
}

TEST(ServiceUnderSystemd, AnyUserHandsOverASignedBuildAndTheRestIsRefused) {
  VARO_TEST_INSIDE_SYSTEMD({.system_bus = true});
  ServicePc pc;
  ASSERT_FALSE(HasFailure()) << pc.log();
  const fs::path real = pc.dir() / "bin" / "varopane";
  fs::create_directories(real.parent_path());
  place_program(real);
  const std::uint64_t last = pc.last_seq();
  ASSERT_GT(last, 0u);  // the key was set with the time as the first number

  // Refused by the service, with its reason.
  Signer stranger(22);
  const std::string next = launcher(real, last + 1);
  struct Case {
    const char* what;
    std::string signature;
    std::string error;
  };
  const Case refusals[] = {
      {"another key's signature", stranger.file_for(last + 1, sha_of(next)),
       "Error: the service did not install it: the signature is not by this PC's update key\n"},
      {"a stale seq", pc.pc_key.file_for(last, sha_of(next)),
       "Error: the service did not install it: it is not newer than what is installed (its number is " +
           std::to_string(last) + ", and the last one here is " + std::to_string(last) + "): sign it again\n"},
  };
  for (const Case& c : refusals) {
    SCOPED_TRACE(c.what);
    auto ran = pc.update_as_nobody(pc.offer("refused", next, c.signature));
    EXPECT_EQ(ran.code, 1) << ran.output;
    EXPECT_THAT(ran.output, EndsWith(c.error)) << pc.log();
    EXPECT_TRUE(same_file(pc.program(), VAROPANE_PROGRAM));
    EXPECT_TRUE(wait_until([&] { return fs::is_empty(pc.drop()); }, 30s));
  }

  // A signature file that is a link goes with its program, and nobody is answered.
  const std::string answered = read_file(pc.result_file());
  write_file(pc.work() / "elsewhere.sig", pc.pc_key.file_for(last + 1, sha_of(next)));
  fs::create_symlink(pc.work() / "elsewhere.sig", pc.drop() / "varopane.sig");
  write_file(pc.drop() / "varopane", next);
  EXPECT_TRUE(wait_until([&] { return fs::is_empty(pc.drop()); }, 30s));
  EXPECT_EQ(read_file(pc.result_file()), answered);
  EXPECT_TRUE(fs::exists(pc.work() / "elsewhere.sig"));

  // 256 MiB and one byte, sparse: refused while it is copied, nothing of it kept.
  {
    const int fd = ::open((pc.drop() / "varopane").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(varopane::update::kMaxProgram) + 1), 0);
    ::close(fd);
  }
  const std::string oversized = pc.pc_key.file_for(last + 1, std::string(64, '0'));
  write_file(pc.drop() / "varopane.sig", oversized);
  std::optional<varopane::update::Outcome> answer;
  EXPECT_TRUE(wait_until(
      [&] {
        answer = varopane::update::read_outcome(read_file(pc.result_file())).value_or(varopane::update::Outcome{});
        return answer->signature_file == sha_of(oversized);
      },
      120s));
  EXPECT_EQ(answer->state, "rejected");
  EXPECT_EQ(answer->detail, "it is larger than 268435456 bytes");
  EXPECT_FALSE(fs::exists(pc.state() / "update" / "varopane"));

  // Signed with this PC's key and newer: installed, the earlier program kept beside it.
  ASSERT_TRUE(wait_until([&] { return fs::is_empty(pc.drop()); }, 30s));
  const pid_t before = pc.service_pid();
  auto ran = pc.update_as_nobody(pc.offer("new", next, pc.pc_key.file_for(last + 1, sha_of(next))));
  EXPECT_EQ(ran.code, 0) << ran.output << pc.log();
  EXPECT_THAT(ran.output, HasSubstr("Update " + std::to_string(last + 1) +
                                    "; handed to the Varo Pane service. Waiting for its answer...\n"));
  EXPECT_THAT(ran.output, EndsWith("Installed: the Varo Pane service is running update " + std::to_string(last + 1) +
                                   " (SHA-256 " + sha_of(next) + ").\n"));
  EXPECT_EQ(read_file(pc.program()), next);
  EXPECT_TRUE(same_file(pc.program().parent_path() / "varopane.old", VAROPANE_PROGRAM));
  EXPECT_FALSE(fs::exists(pc.program().parent_path() / "varopane.new"));
  EXPECT_EQ(pc.last_seq(), last + 1);
  // systemd runs the new build as the service: a new process, started through the launcher.
  EXPECT_TRUE(pc.running());
  EXPECT_NE(pc.service_pid(), before);
  EXPECT_EQ(exe_of(pc.service_pid()), real.string());
  answer = varopane::update::read_outcome(read_file(pc.result_file())).value_or(varopane::update::Outcome{});
  EXPECT_EQ(*answer, (varopane::update::Outcome{sha_of(read_file(pc.work() / "new.sig")), last + 1, sha_of(next), "installed", ""}));
}

TEST(ServiceUnderSystemd, ABuildThatEndsAtOnceIsPutBackAndKeptAsBad) {
  VARO_TEST_INSIDE_SYSTEMD({.system_bus = true});
  ServicePc pc;
  ASSERT_FALSE(HasFailure()) << pc.log();
  const std::uint64_t seq = pc.last_seq() + 1;
  const std::string broken = "#!/bin/sh\n# update " + std::to_string(seq) + "\nexit 3\n";

  auto ran = pc.update_as_nobody(pc.offer("broken", broken, pc.pc_key.file_for(seq, sha_of(broken))));
  EXPECT_EQ(ran.code, 1) << ran.output;
  EXPECT_THAT(ran.output, EndsWith("Error: the new program did not keep the service running; the earlier one is "
                                   "back (see host.log in " +
                                   pc.state().string() + ", as an administrator)\n"))
      << pc.log();
  EXPECT_EQ(read_file(pc.program().parent_path() / "varopane.bad"), broken);
  EXPECT_TRUE(same_file(pc.program(), VAROPANE_PROGRAM));
  // The earlier program runs as the service again.
  EXPECT_TRUE(wait_until([&] { return pc.running() && exe_of(pc.service_pid()) == pc.program().string(); }, 60s))
      << pc.log();
  auto answer = varopane::update::read_outcome(read_file(pc.result_file()));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, "rolled-back");
  EXPECT_EQ(answer->seq, seq);
}

}  // namespace
