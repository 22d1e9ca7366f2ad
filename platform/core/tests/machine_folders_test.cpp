// The machine's folders: the state root is root's alone however it was found, links and
// folders of other owners are refused, a user without root's rights is told an administrator
// is needed, and the users' folder lets another user's files be read and written by all.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "platform/core/paths.h"
#include "testkit/env.h"
#include "testkit/fork.h"
#include "testkit/testkit.h"

namespace varoplatform::paths {
namespace {

namespace fs = std::filesystem;
using varo::testkit::ScopedEnv;
using varo::testkit::TempDir;

// Makes the machine's folders below a temporary folder and checks their owners, modes and the
// error texts. The MachineFolders tests point VAROPANE_PROGRAM_DIR at that folder before they call
// machine_state_dir, while the last test hands its path straight to share_with_users. They need
// root, since they give folders away and act as another user, and are skipped otherwise. The other
// user is this id, taken on by a forked child or through setpriv, so the test process itself stays
// root.
constexpr uid_t kNobody = 65534;

class MachineFolders : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the machine's folders are root's";
    // Lets the unprivileged child pass through the temporary folder, whatever mode it was made
    // with. A skip above ends SetUp and keeps the test body from running.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  }
  fs::path program() const { return dir.path() / "opt"; }
  fs::path root() const { return program() / "state"; }
  std::string refused() const {
    return root().string() +
           " was not made by Varo Pane (it belongs to someone other than root, or is a link): remove it and try again";
  }

  TempDir dir;
};

// Uses lstat, so a link is reported itself and not its target. The mask keeps the setuid, setgid
// and sticky bits too: a folder with mode 01777 does not pass for 0777.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

uid_t owner_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_uid;
}

TEST_F(MachineFolders, TheStateRootIsRootsAloneEveryTime) {
  ScopedEnv program_env("VAROPANE_PROGRAM_DIR", program().string());
  auto made = machine_state_dir("host");
  ASSERT_TRUE(made.ok()) << made.error().text();
  EXPECT_TRUE(made->machine);
  EXPECT_EQ(made->path, root() / "host");
  EXPECT_TRUE(fs::is_directory(made->path));
  EXPECT_EQ(mode_of(root()), 0700u);

  // Loosened since: the next call closes it again, and keeps what is inside.
  ASSERT_EQ(::chmod(root().c_str(), 0777), 0);
  // Only the group is changed. A root folder with another owner would be refused, not closed
  // again.
  ASSERT_EQ(::chown(root().c_str(), 0, kNobody), 0);
  { std::ofstream(made->path / "paired.json") << "[]"; }
  auto again = machine_state_dir("host");
  ASSERT_TRUE(again.ok()) << again.error().text();
  EXPECT_EQ(mode_of(root()), 0700u);
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_TRUE(fs::exists(again->path / "paired.json"));
}

TEST_F(MachineFolders, LinksAndFoldersOfOthersAreRefusedUntouched) {
  ScopedEnv program_env("VAROPANE_PROGRAM_DIR", program().string());
  fs::create_directories(program());
  const fs::path elsewhere = dir.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // Set outright so that the umask has no say and the later comparison with 0755 shows whether the
  // call touched the target.
  ASSERT_EQ(::chmod(elsewhere.c_str(), 0755), 0);

  fs::create_directory_symlink(elsewhere, root());
  auto linked = machine_state_dir("host");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().text(), refused());
  EXPECT_EQ(mode_of(elsewhere), 0755u) << "the link's target is not locked down";
  EXPECT_FALSE(fs::exists(elsewhere / "host"));
  // Removes the link and leaves its target, which clears the name for the next case.
  fs::remove(root());

  fs::create_directory(root());
  ASSERT_EQ(::chown(root().c_str(), kNobody, kNobody), 0);
  ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
  auto theirs = machine_state_dir("host");
  ASSERT_FALSE(theirs.ok());
  EXPECT_EQ(theirs.error().text(), refused());
  EXPECT_EQ(owner_of(root()), kNobody);
  EXPECT_EQ(mode_of(root()), 0755u);
  // Removes only an empty folder and throws otherwise, so this also shows that the refused call
  // left nothing inside.
  fs::remove(root());

  { std::ofstream(root().string()) << "not a folder"; }
  // A plain file made by root is neither a link nor someone else's, yet gets the same message.
  auto file = machine_state_dir("host");
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error().text(), refused());
}

TEST_F(MachineFolders, AUserIsToldAnAdministratorIsNeeded) {
  ScopedEnv program_env("VAROPANE_PROGRAM_DIR", program().string());
  fs::create_directories(program());
  for (bool root_made : {false, true}) {
    SCOPED_TRACE(root_made ? "the root exists" : "no root yet");
    if (root_made) ASSERT_TRUE(machine_state_dir("host").ok());
    // The call above left the root at 0700. With 0755 the child can look inside, which tests a
    // root the user can read but not change.
    if (root_made) ASSERT_EQ(::chmod(root().c_str(), 0755), 0);
    // Giving up root cannot be undone, so it happens in a child and the parent can still change
    // and clean up the folders.
    varo::testkit::Forked user([&](int fd) {
      // The group goes first, because a process that has given up root's user id may no longer
      // change its group. Setting the real, effective and saved ids together leaves no way back to
      // root.
      if (::setresgid(kNobody, kNobody, kNobody) != 0 || ::setresuid(kNobody, kNobody, kNobody) != 0) {
        varo::testkit::say(fd, "could not become nobody");
        return;
      }
      auto got = machine_state_dir("host");
      varo::testkit::say(fd, got ? "made" : got.error().text());
    });
    std::string said = user.line();
    EXPECT_NE(said.find("this needs an administrator"), std::string::npos) << said;
    EXPECT_NE(said.find(root().string()), std::string::npos) << said;
  }
}

TEST(UsersFolder, FilesAnotherUserMakesAreOpenToAll) {
  if (::geteuid() != 0) GTEST_SKIP() << "the users' folder is made by root";
  TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const fs::path shared = dir.path() / "program" / "update";
  ASSERT_TRUE(share_with_users(shared).ok());
  // Exactly 0777, whatever the umask of the test process and without a sticky bit.
  EXPECT_EQ(mode_of(shared), 0777u);
  EXPECT_EQ(owner_of(shared), 0u);

  // A user with a closed umask still makes a file every user may read and write.
  auto made = varo::testkit::run_command("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c 'umask 077; "
                                         "echo drop > " + (shared / "new.bin").string() + "' 2>&1");
  ASSERT_EQ(made.code, 0) << made.output;
  EXPECT_EQ(owner_of(shared / "new.bin"), kNobody);
  // With umask 077 a new file would normally get 0600, so reading and writing for all must come
  // from the folder. The mask leaves the execute bits out of the check.
  EXPECT_EQ(mode_of(shared / "new.bin") & 0666, 0666u);
  // And may take an entry away again.
  auto removed = varo::testkit::run_command("setpriv --reuid=65534 --regid=65534 --clear-groups rm " +
                                            (shared / "new.bin").string() + " 2>&1");
  EXPECT_EQ(removed.code, 0) << removed.output;
  // Made again over an existing folder: the rights come back.
  ASSERT_EQ(::chmod(shared.c_str(), 0700), 0);
  ASSERT_TRUE(share_with_users(shared).ok());
  EXPECT_EQ(mode_of(shared), 0777u);
}

}  // namespace
}  // namespace varoplatform::paths
