// Swapping the program file: a kill at any instant leaves a whole program under its name, and
// only a copy that matches what was expected is put there.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <random>
#include <thread>

#include "feed_fixture.h"
#include "update/feed.h"
#include "update/service_update.h"
#include "update/update_files.h"

namespace {

using namespace varopane::update::test;

TEST(Swap, KilledAtAnyMomentTheNameHoldsAWholeProgram) {
  varo::testkit::TempDir dir;
  const fs::path program = dir / "varopane";
  // Two programs of a few MiB each, so that a kill often lands inside a copy.
  const std::string a(3 << 20, 'a'), b = std::string(3 << 20, 'b') + "b";
  write_file(dir / "a", a);
  write_file(dir / "b", b);
  write_file(program, a);
  const std::string sha_a = sha_of(a), sha_b = sha_of(b);

  std::mt19937 random(20261217);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (int i = 0;; ++i) (void)varopane::update::feed::swap_program(program, dir / (i % 2 ? "a" : "b"), std::nullopt);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = sha_of(varo::testkit::read_file(program));
    ASSERT_TRUE(now == sha_a || now == sha_b) << "round " << round << ": the program is neither whole file";
  }
  // A swap after the kills cleans up what a killed one left and works.
  ASSERT_TRUE(varopane::update::feed::swap_program(program, dir / "b", varopane::update::feed::Expected{sha_b, b.size()}));
  EXPECT_EQ(sha_of(varo::testkit::read_file(program)), sha_b);
  EXPECT_FALSE(fs::exists(dir / "varopane.new"));
}

// The service's swap, killed at random moments: the program's name holds the earlier or the new
// program whole, and update-seq.json always holds a whole number.
TEST(Swap, TheServiceSwapKilledAtAnyMomentLeavesAWholeProgram) {
  varo::testkit::TempDir dir;
  const fs::path program = dir / "program" / "varopane", state = dir / "state";
  fs::create_directories(state);
  const std::string a(3 << 20, 'a'), b = std::string(3 << 20, 'b') + "b";
  write_file(dir / "a", a);
  write_file(dir / "b", b);
  write_file(program, a);
  const std::string sha_a = sha_of(a), sha_b = sha_of(b);
  varopane::update::Watcher w{dir / "drop", state, program, dir / "update-result.json", {}, [] {},
                    [](const fs::path&) { return varo::ok(); }};
  auto swap = [&](std::uint64_t seq, bool to_b) {
    varopane::update::SignatureFile signed_file;
    signed_file.seq = seq;
    signed_file.sha256 = to_b ? sha_b : sha_a;
    return varopane::update::swap_service_program(w, dir / (to_b ? "b" : "a"), signed_file);
  };

  std::mt19937 random(20261218);
  for (int round = 0; round < 25; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      for (std::uint64_t i = 1;; ++i) (void)swap(i, i % 2 == 1);
    }
    std::this_thread::sleep_for(std::chrono::microseconds(std::uniform_int_distribution<int>(0, 40000)(random)));
    ::kill(child, SIGKILL);
    int status = 0;
    ::waitpid(child, &status, 0);
    const std::string now = sha_of(varo::testkit::read_file(program));
    ASSERT_TRUE(now == sha_a || now == sha_b) << "round " << round << ": the program is neither whole file";
    const std::string seq = varo::testkit::read_file(state / varopane::update::kSeqFile);
    ASSERT_TRUE(seq.empty() || seq.find_first_not_of("0123456789") == std::string::npos) << seq;
  }
  // A swap after the kills cleans up what a killed one left and works.
  ASSERT_TRUE(swap(1000, true));
  EXPECT_EQ(sha_of(varo::testkit::read_file(program)), sha_b);
  EXPECT_EQ(varopane::update::load_number(state, varopane::update::kSeqFile), 1000u);
  EXPECT_FALSE(fs::exists(program.parent_path() / "varopane.new"));
  for (const auto& e : fs::directory_iterator(program.parent_path())) {
    const std::string name = e.path().filename().string();
    EXPECT_TRUE(name == "varopane" || name == "varopane.old") << name;
  }
}

TEST(Swap, OnlyTheCheckedCopyIsInstalled) {
  varo::testkit::TempDir dir;
  const fs::path program = dir / "varopane";
  write_file(program, "old program");
  write_file(dir / "new", "new program");
  const std::string sha = sha_of("new program");
  struct Case {
    const char* what;
    varopane::update::feed::Expected expected;
    std::string error;
  };
  const Case cases[] = {
      {"a different digest", {sha_of("other"), 11}, "the update file is wrong: its SHA-256 is not the manifest's"},
      {"a longer file than expected", {sha, 10}, "the update file is wrong: its size is not 10 bytes"},
      {"a shorter file than expected", {sha, 12}, "the update file is wrong: its size is not 12 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto r = varopane::update::feed::swap_program(program, dir / "new", c.expected);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.error);
    EXPECT_EQ(varo::testkit::read_file(program), "old program");
    EXPECT_FALSE(fs::exists(dir / "varopane.new"));
  }
  // A link where the new file should be is refused: only plain files are copied.
  fs::create_symlink(dir / "new", dir / "link");
  auto linked = varopane::update::feed::swap_program(program, dir / "link", std::nullopt);
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error().text(), "could not replace " + program.string() + ": not a plain file");

  // An earlier program that cannot be deleted (here a folder in its place) is moved aside.
  fs::create_directories(dir / "varopane.old" / "in-use");
  ASSERT_TRUE(varopane::update::feed::swap_program(program, dir / "new", varopane::update::feed::Expected{sha, 11}));
  EXPECT_EQ(varo::testkit::read_file(program), "new program");
  EXPECT_EQ(varo::testkit::read_file(dir / "varopane.old"), "old program");
  int aside = 0;
  for (const auto& e : fs::directory_iterator(dir.path()))
    if (e.path().filename().string().starts_with("varopane.old.") && fs::is_directory(e.path())) ++aside;
  EXPECT_EQ(aside, 1);
}

}  // namespace
