// identity.bin: creators killed at any moment never leave a file that later loads refuse,
// creators that race end with one identity, and files of another owner or with loose rights
// are refused and left as they are.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "platform/core/paths.h"
#include "testkit/fork.h"
#include "testkit/testkit.h"

namespace varoplatform::paths {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using varo::testkit::Forked;
using varo::testkit::TempDir;

// Runs load_identity in forked children and in the test process against a fresh temporary folder,
// then compares the device ids and looks at what is left on disk. Children report one line through
// their pipe, either the id in hex or a text starting with "error". This first test kills a
// creator after a random delay, loads twice from the parent and expects a whole file, the same id
// both times and no other entry in the folder.
TEST(IdentityFile, CreatorsKilledAtAnyMomentLeaveNoDamagedFile) {
  // The fixed seed repeats the same delays on each run; where the kill lands still depends on the
  // scheduler.
  std::mt19937 random(20261217);
  std::set<std::string> ids;
  for (int round = 0; round < 40; ++round) {
    TempDir dir;
    {
      Forked creator([&](int fd) {
        auto made = load_identity({dir.path(), false});
        varo::testkit::say(fd, made ? made->device_id().hex() : "error " + made.error().text());
      });
      // Up to 4 ms, so over 40 rounds the kill can come before, during or after the creation.
      std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(random)));
      ::kill(creator.pid(), SIGKILL);
      // The child must be reaped before the load: a temporary file that carries the number of a
      // running process is kept, and the folder check below would then fail.
      creator.wait();
    }
    auto first = load_identity({dir.path(), false});
    ASSERT_TRUE(first.ok()) << "round " << round << ": " << first.error().text();
    EXPECT_EQ(fs::file_size(dir.path() / "identity.bin"), 32u);
    auto again = load_identity({dir.path(), false});
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(again->device_id(), first->device_id());
    ids.insert(first->device_id().hex());
    for (const auto& entry : fs::directory_iterator(dir.path()))
      EXPECT_EQ(entry.path().filename(), "identity.bin") << "a killed creator's leftover is cleared";
  }
  // Each round has its own folder, so 40 rounds must give 40 different ids; a repeated one would
  // mean that identities are not made afresh.
  EXPECT_EQ(ids.size(), 40u);
}

// A creator killed between linking its file to the name and removing it leaves a copy of the
// secret; the next load clears it, and keeps the file of a creator that is still running.
TEST(IdentityFile, ALoadClearsTheCopyAKilledCreatorLeftBesideIt) {
  TempDir dir;
  auto made = load_identity({dir.path(), false});
  ASSERT_TRUE(made.ok()) << made.error().text();
  pid_t gone = -1;
  {
    // An empty child serves only to get a process number that was real and, once waited for,
    // belongs to no running process.
    Forked child([](int) {});
    gone = child.pid();
    child.wait();
  }
  const fs::path dead = dir.path() / ("identity.bin." + std::to_string(gone) + ".tmp");
  // The test's own number stands for a creator still at work. For process 4711 the name would be
  // identity.bin.4711.tmp.
  const fs::path live = dir.path() / ("identity.bin." + std::to_string(::getpid()) + ".tmp");
  fs::copy_file(dir.path() / "identity.bin", dead);
  fs::copy_file(dir.path() / "identity.bin", live);
  auto loaded = load_identity({dir.path(), false});
  ASSERT_TRUE(loaded.ok()) << loaded.error().text();
  EXPECT_EQ(loaded->device_id(), made->device_id());
  EXPECT_FALSE(fs::exists(dead));
  EXPECT_TRUE(fs::exists(live));
}

TEST(IdentityFile, RacingCreatorsEndWithOneIdentity) {
  for (int round = 0; round < 5; ++round) {
    TempDir dir;
    // The starting gate: the children poll for this file, so they begin loading at nearly the same
    // time instead of in the order they were forked.
    const fs::path go = dir.path() / "go";
    std::vector<std::unique_ptr<Forked>> creators;
    for (int i = 0; i < 4; ++i) {
      creators.push_back(std::make_unique<Forked>([&](int fd) {
        while (!fs::exists(go)) std::this_thread::sleep_for(100us);
        auto made = load_identity({dir.path(), false});
        varo::testkit::say(fd, made ? made->device_id().hex() : "error " + made.error().text());
      }));
    }
    // Gives the four children time to reach their polling loop before the gate opens.
    std::this_thread::sleep_for(50ms);
    { std::ofstream(go.string()) << ""; }
    std::set<std::string> ids;
    for (auto& c : creators) ids.insert(c->line());
    ASSERT_EQ(ids.size(), 1u) << *ids.begin();
    // Four equal error texts would also collapse to one entry in the set, so the size check alone
    // does not prove success.
    EXPECT_FALSE(ids.begin()->starts_with("error")) << *ids.begin();
    auto later = load_identity({dir.path(), false});
    ASSERT_TRUE(later.ok());
    EXPECT_EQ(later->device_id().hex(), *ids.begin());
  }
}

TEST(IdentityFile, FilesOfAnotherOwnerOrOpenToOthersAreRefusedUntouched) {
  if (::geteuid() != 0) GTEST_SKIP() << "giving a file to another user needs the superuser";
  TempDir dir;
  ASSERT_TRUE(load_identity({dir.path(), false}).ok());
  const fs::path file = dir.path() / "identity.bin";
  const std::string damaged = file.string() + " belongs to another Linux user or is damaged";
  struct Case {
    const char* name;
    uid_t owner;
    mode_t mode;
  };
  // Each case has one thing wrong: the first has a foreign owner with the right mode 0600, the
  // second is root's again but has mode 0644.
  for (const Case& c : {Case{"another owner", 65534, 0600}, Case{"readable by others", 0, 0644}}) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(::chown(file.c_str(), c.owner, 0), 0);
    ASSERT_EQ(::chmod(file.c_str(), c.mode), 0);
    auto refused = load_identity({dir.path(), false});
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), damaged);
    // Looks at the file after the refusal: a load that repaired the owner or mode, or wrote a new
    // identity, would show here.
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, c.owner) << "left as it was";
    EXPECT_EQ(st.st_mode & 0777, c.mode);
    EXPECT_EQ(st.st_size, 32);
  }
  // Cuts the 32 bytes to 10, then restores owner and mode, so the length is the only reason left
  // to refuse. The size check at the end shows that no new identity replaced it.
  fs::resize_file(file, 10);
  ASSERT_EQ(::chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
  auto truncated = load_identity({dir.path(), false});
  ASSERT_FALSE(truncated.ok());
  EXPECT_EQ(truncated.error().text(), damaged);
  EXPECT_EQ(fs::file_size(file), 10u);
}

}  // namespace
}  // namespace varoplatform::paths
