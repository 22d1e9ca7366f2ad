// Updates through the service, with a simulated service manager whose service is a real
// process: the `update` command hands a signed program over, the watcher checks and swaps it,
// and `finish-update` keeps it or puts the earlier program back.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include <future>
#include <thread>

#include "base/text.h"
#include "base/json.h"
#include "feed_fixture.h"
#include "platform/system/sim_service_control.h"
#include "update/service_update.h"
#include "update/update_files.h"
#include "update_signer.h"

namespace {

using namespace varopane::update::test;
using namespace std::chrono_literals;

// Programs the simulated service runs: one that keeps running, one that ends at once.
const std::string kKeepsRunning = "#!/bin/sh\nexec sleep 60\n";
const std::string kEndsAtOnce = "#!/bin/sh\nexit 3\n";

// A program folder with its state folder, drop folder and a service that runs its program.
struct ServicePc {
  varo::testkit::TempDir dir;
  fs::path program = dir / "varopane";
  fs::path state = dir / "state" / "host";
  fs::path drop = dir / "update";
  fs::path outcome = dir / "update-result.json";
  Signer pc_key{11};
  varoplatform::SimServiceControl service{program, {"service"}};
  varopane::update::FinishTimes times{5s, 1500ms};

  ServicePc() {
    write_file(program, kKeepsRunning);
    fs::permissions(program, fs::perms(0755));
    fs::create_directories(state);
    fs::create_directories(drop);
    EXPECT_TRUE(varopane::update::save_number(state, varopane::update::kSeqFile, 100));
    EXPECT_TRUE(service.start());
  }

  // `text` offered as the program of update `seq`: at dir/new, with its signature by the PC's
  // key at dir/new.sig.
  void offer(const std::string& text, std::uint64_t seq) {
    write_file(dir / "new", text);
    write_file(dir / "new.sig", pc_key.file_for(seq, sha_of(text)));
  }

  // The watcher as the service runs it: its stop routine stops the service, and finish-update
  // runs from the earlier program's place on a thread of its own.
  std::future<varo::Status> finish;
  varopane::update::Watcher watcher() {
    varopane::update::Watcher w{drop, state, program, outcome, pc_key.key(), [this] { (void)service.stop(); }, {}, 50ms};
    w.start_finish = [this](const fs::path& old_program) -> varo::Status {
      finish = std::async(std::launch::async,
                          [this, old_program] { return varopane::update::finish_update(service, old_program, outcome, times); });
      return varo::ok();
    };
    return w;
  }

  // Runs `update PROGRAM SIG` against a watching service; the command's error text or "ok".
  std::string hand_over(const fs::path& new_program, const fs::path& sig) {
    Watching watching(watcher());
    const std::vector<std::string> args{new_program.string(), sig.string()};
    varo::Status s = varopane::update::run_update_command(args, service, varopane::update::UpdateCommandPlaces{drop, outcome, 8s, 100ms});
    return s ? "ok" : s.error().text();
  }

  // The watcher on a thread of its own, stopped and joined when dropped.
  struct Watching {
    std::atomic<bool> stop{false};
    varopane::update::Watcher w;
    std::thread t;
    explicit Watching(varopane::update::Watcher watcher) : w(std::move(watcher)) {
      w.stop_watching = &stop;
      t = std::thread([this] { varopane::update::watch_drop_folder(w); });
    }
    ~Watching() {
      stop = true;
      t.join();
    }
  };
};

TEST(ServiceUpdate, SignedProgramIsInstalledAndKeepsRunning) {
  ServicePc pc;
  const std::string newer = kKeepsRunning + "# update 101\n";
  pc.offer(newer, 101);

  EXPECT_EQ(pc.hand_over(pc.dir / "new", pc.dir / "new.sig"), "ok");
  ASSERT_TRUE(pc.finish.valid());
  varo::Status finished = pc.finish.get();
  EXPECT_TRUE(finished) << finished.error().text();
  EXPECT_EQ(varo::testkit::read_file(pc.program), newer);
  EXPECT_EQ(varo::testkit::read_file(pc.dir / "varopane.old"), kKeepsRunning);
  EXPECT_FALSE(fs::exists(pc.dir / "varopane.new"));
  EXPECT_EQ(varopane::update::load_number(pc.state, varopane::update::kSeqFile), 101u);
  EXPECT_TRUE(pc.service.running());
  EXPECT_EQ(pc.service.starts(), 2);
  auto answer = varopane::update::read_outcome(varo::testkit::read_file(pc.outcome));
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, (varopane::update::Outcome{sha_of(pc.pc_key.file_for(101, sha_of(newer))), 101, sha_of(newer), "installed", ""}));
  EXPECT_TRUE(fs::is_empty(pc.drop));
}

TEST(ServiceUpdate, ProgramThatEndsAtOnceIsRolledBack) {
  ServicePc pc;
  const std::string broken = kEndsAtOnce + "# update 102\n";
  pc.offer(broken, 102);

  const std::string said = pc.hand_over(pc.dir / "new", pc.dir / "new.sig");
  EXPECT_EQ(said.substr(0, said.find(" (see host.log")),
            "the new program did not keep the service running; the earlier one is back");
  ASSERT_TRUE(pc.finish.valid());
  EXPECT_TRUE(pc.finish.get());
  EXPECT_EQ(varo::testkit::read_file(pc.program), kKeepsRunning);
  EXPECT_EQ(varo::testkit::read_file(pc.dir / "varopane.bad"), broken);
  EXPECT_TRUE(pc.service.running());  // the earlier program runs again
}

TEST(ServiceUpdate, RefusalsReachTheCommand) {
  ServicePc pc;
  Signer stranger(12);
  const std::string newer = kKeepsRunning + "# another\n";
  write_file(pc.dir / "new", newer);
  struct Case {
    const char* what;
    std::string sig;
    std::string expect;
  };
  const Case cases[] = {
      {"another key's signature", stranger.file_for(105, sha_of(newer)),
       "the service did not install it: the signature is not by this PC's update key"},
      {"a stale seq", pc.pc_key.file_for(100, sha_of(newer)),
       "the service did not install it: it is not newer than what is installed (its number is 100, and the last "
       "one here is 100): sign it again"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(pc.dir / "new.sig", c.sig);
    EXPECT_EQ(pc.hand_over(pc.dir / "new", pc.dir / "new.sig"), c.expect);
    EXPECT_EQ(varo::testkit::read_file(pc.program), kKeepsRunning);
    EXPECT_EQ(varopane::update::load_number(pc.state, varopane::update::kSeqFile), 100u);
  }
}

TEST(ServiceUpdate, CommandChecksBeforeItDrops) {
  ServicePc pc;
  const std::string newer = kKeepsRunning + "# 7\n";
  pc.offer(newer, 107);
  write_file(pc.dir / "other.sig", pc.pc_key.file_for(107, sha_of("another program")));
  varoplatform::SimServiceControl not_installed(pc.program, {}, false);
  const varopane::update::UpdateCommandPlaces places{pc.drop, pc.outcome, 1s, 100ms};
  auto run = [&](std::vector<std::string> args, varoplatform::ServiceControl& service) {
    varo::Status s = varopane::update::run_update_command(args, service, places);
    return s ? std::string("ok") : s.error().text();
  };
  const std::string usage = "update PROGRAM [SIGNATURE-FILE] (PROGRAM.sig when left out)";
  EXPECT_EQ(run({}, pc.service), usage);
  EXPECT_EQ(run({"--help"}, pc.service), usage);
  const std::string p = (pc.dir / "new").string(), lonely = (pc.dir / "lonely").string();
  write_file(lonely, newer);
  // The paths come from the command line: cut to their start when long, and escaped.
  EXPECT_EQ(run({lonely}, pc.service),
            "could not read the signature file " + varo::shown(lonely + ".sig") + ": No such file or directory");
  EXPECT_EQ(run({p, (pc.dir / "other.sig").string()}, pc.service),
            varo::shown(p) + " is not the program " + varo::shown((pc.dir / "other.sig").string()) +
                " was made for: the signature is for another program (the SHA-256 differs)");
  std::string zero_led = pc.pc_key.file_for(107, sha_of(newer));
  zero_led.replace(zero_led.find("seq 107"), 7, "seq 0107");
  write_file(pc.dir / "bad.sig", zero_led);
  EXPECT_EQ(run({p, (pc.dir / "bad.sig").string()}, pc.service),
            varo::shown((pc.dir / "bad.sig").string()) + ": the signature file's seq is not a number");
  EXPECT_EQ(run({p, (pc.dir / "new.sig").string()}, not_installed).substr(0, 38), "this PC does not take updates this way");
  EXPECT_TRUE(fs::is_empty(pc.drop));
  // Nobody answers: the files wait in the drop folder for the service.
  EXPECT_EQ(run({p, (pc.dir / "new.sig").string()}, pc.service),
            "no answer from the Varo Pane service: is it running (`systemctl status varopane-host`), and installed "
            "with an update key?");
  EXPECT_EQ(varo::testkit::read_file(pc.drop / "varopane"), newer);
  // An old answer for the same signature file is not taken for the new one.
  const std::string sig_sha = sha_of(varo::testkit::read_file(pc.dir / "new.sig"));
  varopane::update::write_outcome_to(pc.outcome, varopane::update::Outcome{sig_sha, 107, sha_of(newer), "installed", ""});
  EXPECT_EQ(run({p, (pc.dir / "new.sig").string()}, pc.service).substr(0, 32), "no answer from the Varo Pane ser");
}

TEST(ServiceUpdate, WatcherRemovesLinksAndRefusesOversizedPrograms) {
  ServicePc pc;
  auto poll_until = [&](const std::function<bool()>& cond) {
    ServicePc::Watching watching(pc.watcher());
    return varo::testkit::wait_until(cond, 60s);  // a 256 MiB copy under ASan on a loaded machine
  };
  // A signature file that is a link is removed with its program, and nothing is answered.
  write_file(pc.dir / "elsewhere.sig", pc.pc_key.file_for(120, sha_of("x")));
  fs::create_symlink(pc.dir / "elsewhere.sig", pc.drop / "varopane.sig");
  write_file(pc.drop / "varopane", "x");
  EXPECT_TRUE(poll_until([&] { return !fs::exists(fs::symlink_status(pc.drop / "varopane.sig")); }));
  EXPECT_FALSE(fs::exists(pc.drop / "varopane"));
  EXPECT_FALSE(fs::exists(pc.outcome));
  EXPECT_TRUE(fs::exists(pc.dir / "elsewhere.sig"));

  // 256 MiB and one byte, sparse: refused while it is copied.
  {
    const int fd = ::open((pc.drop / "varopane").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(varopane::update::kMaxProgram) + 1), 0);
    ::close(fd);
  }
  write_file(pc.drop / "varopane.sig", pc.pc_key.file_for(121, std::string(64, '0')));
  EXPECT_TRUE(poll_until([&] { return fs::exists(pc.outcome); }));
  auto answer = varopane::update::read_outcome(varo::testkit::read_file(pc.outcome));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, "rejected");
  EXPECT_EQ(answer->detail, "it is larger than 268435456 bytes");
  EXPECT_EQ(answer->seq, 0u);
  EXPECT_FALSE(fs::exists(pc.state / "update" / "varopane"));
  EXPECT_EQ(varo::testkit::read_file(pc.program), kKeepsRunning);
}

TEST(ServiceUpdate, WhatIsInstalledIsTheCopyThatWasHashed) {
  ServicePc pc;
  const std::string newer = kKeepsRunning + "# 140\n";
  // The user who dropped the program keeps it open and writes into it once the watcher has
  // read it: the program installed must not change with it.
  const int fd = ::open((pc.drop / "varopane").c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, newer.data(), newer.size()), static_cast<ssize_t>(newer.size()));
  write_file(pc.drop / "varopane.sig.tmp", pc.pc_key.file_for(140, sha_of(newer)));
  fs::rename(pc.drop / "varopane.sig.tmp", pc.drop / "varopane.sig");
  std::atomic<bool> swapped{false};
  varopane::update::Watcher w = pc.watcher();
  w.start_finish = [&](const fs::path&) {
    swapped = true;
    return varo::ok();
  };
  w.stop = [] {};
  {
    ServicePc::Watching watching(std::move(w));
    ASSERT_TRUE(varo::testkit::wait_until([&] { return swapped.load(); }, 60s));
  }
  const std::string changed = "#!/bin/sh\nexit 9\n";
  ASSERT_EQ(::pwrite(fd, changed.data(), changed.size(), 0), static_cast<ssize_t>(changed.size()));
  ::close(fd);
  EXPECT_EQ(varo::testkit::read_file(pc.program), newer);
  EXPECT_EQ(varopane::update::load_number(pc.state, varopane::update::kSeqFile), 140u);
}

TEST(ServiceUpdate, AFinishThatCannotStartPutsTheEarlierProgramBackAndKeepsTheNewSeq) {
  ServicePc pc;
  const std::string newer = kKeepsRunning + "# 150\n";
  pc.offer(newer, 150);
  varopane::update::Watcher w = pc.watcher();
  w.start_finish = [](const fs::path&) -> varo::Status { return varo::fail("Exec format error"); };
  w.stop = [] { ADD_FAILURE() << "a refused update does not stop the service"; };
  auto hand_over = [&] {
    ServicePc::Watching watching(w);
    const std::vector<std::string> args{(pc.dir / "new").string(), (pc.dir / "new.sig").string()};
    varo::Status s = varopane::update::run_update_command(
        args, pc.service, varopane::update::UpdateCommandPlaces{pc.drop, pc.outcome, 8s, 50ms});
    return s ? std::string("ok") : s.error().text();
  };
  EXPECT_EQ(hand_over(),
            "the service did not install it: could not start what finishes the update: Exec format error");
  EXPECT_EQ(varo::testkit::read_file(pc.program), kKeepsRunning) << "the earlier program is back";
  EXPECT_FALSE(fs::exists(pc.dir / "varopane.new"));
  EXPECT_EQ(varopane::update::load_number(pc.state, varopane::update::kSeqFile), 150u)
      << "the seq was written before the start, and it stays";
  // So the same signed files are spent: handed over again, they are not newer.
  EXPECT_EQ(hand_over(),
            "the service did not install it: it is not newer than what is installed (its number is 150, and "
            "the last "
            "one here is 150): sign it again");
}

TEST(ServiceUpdate, FinishUpdateRefusedOutsideTheService) {
  auto ran = varo::testkit::run_command(std::string(VAROPANE_PROGRAM) + " finish-update");
  EXPECT_EQ(ran.code, 1);
  EXPECT_EQ(ran.output,
            "Error: `finish-update` is for the Varo Pane service to start, after an update (`varopane update`)\n");
}

TEST(ServiceUpdate, FailedRollbackIsNeverReportedAsRolledBack) {
  ServicePc pc;
  write_file(pc.program, kEndsAtOnce);
  (void)pc.service.stop();
  varopane::update::write_outcome_to(pc.outcome, varopane::update::Outcome{"s", 103, "h", "installing", ""});
  // The earlier program is gone, so there is nothing to put back.
  varo::Status s = varopane::update::finish_update(pc.service, pc.dir / "varopane.old", pc.outcome, pc.times);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "could not put the earlier program back: No such file or directory");
  auto answer = varopane::update::read_outcome(varo::testkit::read_file(pc.outcome));
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->state, "rollback-failed");
  EXPECT_EQ(answer->detail, s.error().text());
  EXPECT_EQ(varo::testkit::read_file(pc.program), kEndsAtOnce);
}

TEST(ServiceUpdate, AServiceThatSaysInstallingAndNothingMore) {
  ServicePc pc;
  const std::string newer = kKeepsRunning + "# 130\n";
  pc.offer(newer, 130);
  varopane::update::Watcher w = pc.watcher();
  w.start_finish = [](const fs::path&) { return varo::ok(); };  // a finish that never reports
  w.stop = [] {};
  ServicePc::Watching watching(std::move(w));
  testing::internal::CaptureStdout();
  const std::vector<std::string> args{(pc.dir / "new").string(), (pc.dir / "new.sig").string()};
  varo::Status s = varopane::update::run_update_command(args, pc.service, varopane::update::UpdateCommandPlaces{pc.drop, pc.outcome, 2s, 50ms});
  const std::string printed = testing::internal::GetCapturedStdout();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().text(), "the service has not said that it is running again: see `systemctl status varopane-host`");
  const std::string line = "The signature is this PC's update key's. The service is starting again with the new program...";
  EXPECT_EQ(printed, "Update 130; handed to the Varo Pane service. Waiting for its answer...\n" + line + "\n");
}

}  // namespace
