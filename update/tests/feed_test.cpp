// The feed self-updater against a real feed on loopback, from a copy of the built program in a
// temporary install folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "feed_fixture.h"
#include "testkit/env.h"
#include "testkit/xvfb.h"
#include "update/feed.h"

namespace {

using namespace varopane::update::test;

// A copy of the built program in an install folder; tests that never run it may give a small
// stand-in (the ASan program is some 600 MB, and each case moves it through the feed).
struct Install {
  varo::testkit::TempDir dir;
  // Built from dir, so dir must stay declared before it; likewise original comes before newer,
  // which is made from it.
  fs::path program = dir / "varopane";
  std::string original;
  // The original with a line appended: another digest and size, yet a real ELF program still runs,
  // since the loader ignores bytes after the parts its headers name.
  std::string newer;
  explicit Install(std::string body = varo::testkit::read_file(VAROPANE_PROGRAM))
      : original(std::move(body)), newer(original + "\nbuild 1 of the test feed\n") {
    write_file(program, original);
    // A freshly written file has no execute bit. The swap test also expects this mode on the new
    // file.
    fs::permissions(program, fs::perms(0755));
  }
};

// Gives the full folder address with its closing slash, whereas the tests that set
// VAROPANE_UPDATE_URL pass the bare base address.
varopane::update::feed::FeedSettings settings_of(const LoopbackFeed& f, const std::string& channel = "release") {
  return varopane::update::feed::FeedSettings{f.base() + "/v1/updates/", f.key().public_b64(), channel};
}

// Follows one whole update: offer, consent, swap, first run of the new file and removal of the
// leftovers. The test plays the user while the pass runs on a second thread.
TEST(SelfUpdate, FindsTheNewerBuildSwapsItInAndItRuns) {
  LoopbackFeed feed;
  Install install;
  feed.put_file("varopane-0.3.0", install.newer);
  // The pass below is told that build 0 is running, so build 1 counts as newer.
  feed.publish(manifest_text(1, "varopane-0.3.0", sha_of(install.newer), install.newer.size()));

  varopane::update::feed::SelfUpdate shared;
  std::optional<std::uint64_t> failed_build;
  varo::Result<bool> result;
  // The pass blocks until the install is allowed, so it needs its own thread. It writes result and
  // failed_build by reference; they are read after the join.
  std::thread pass([&] {
    result = varopane::update::feed::check_and_install_for(shared, settings_of(feed), install.program, std::nullopt, failed_build, 0);
  });
  // The downloaded build waits for a moment that interrupts nobody, or for the user's choice.
  // The download is the whole sanitized program: minutes on a loaded machine.
  const bool offered =
      varo::testkit::wait_until([&] { return varopane::update::feed::status_line(shared).has_value(); }, std::chrono::seconds(240));
  // An ASSERT here would return with the thread still joinable, and its destructor would end the
  // whole test program.
  EXPECT_TRUE(offered);
  EXPECT_EQ(varopane::update::feed::status_line(shared), (varopane::update::feed::StatusLine{"Update to 0.3.0", true}));
  // Downloading alone must not touch the installed program.
  EXPECT_EQ(varo::testkit::read_file(install.program), install.original);
  // Stands for the user's choice and lets the waiting pass go on. It is set even if no offer was
  // seen, so that a late pass can still finish and be joined.
  shared.install_requested = true;
  pass.join();

  ASSERT_TRUE(result) << result.error().text();
  EXPECT_TRUE(*result);
  EXPECT_EQ(varopane::update::feed::status_line(shared), (varopane::update::feed::StatusLine{"Updated to 0.3.0: starting again", false}));
  EXPECT_EQ(sha_of_file(install.program), sha_of(install.newer));
  // The replaced program is kept beside the new one, while the temporary varopane.new must be
  // gone.
  EXPECT_EQ(sha_of_file(install.dir / "varopane.old"), sha_of(install.original));
  EXPECT_FALSE(fs::exists(install.dir / "varopane.new"));
  EXPECT_EQ(fs::status(install.program).permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_FALSE(failed_build);

  // Started again, the new file runs.
  auto ran = varo::testkit::run_command("env -u VAROPANE_UPDATE_URL " + install.program.string() + " check-update");
  EXPECT_EQ(ran.code, 0) << ran.output;
  EXPECT_NE(ran.output.find("This is Varo Pane"), std::string::npos) << ran.output;

  // Leftovers of the swap go at the next start of a user's own program.
  write_file(install.dir / "varopane.old.1700000000", "x");
  // No service folder is given, so this counts as a user's own program. Both the plain .old name
  // and the one with a number after it must go, and the program itself must stay.
  varopane::update::feed::remove_leftovers(install.program, std::nullopt);
  EXPECT_FALSE(fs::exists(install.dir / "varopane.old"));
  EXPECT_FALSE(fs::exists(install.dir / "varopane.old.1700000000"));
  EXPECT_TRUE(fs::exists(install.program));
}

// The window as a process of its own: its self-update thread finds the newer build at once,
// installs it while the host list shows (nobody is interrupted), starts the new program with
// the window's state folder and ends.
TEST(SelfUpdate, TheWindowInstallsFromItsFeedAndStartsTheNewProgramAgain) {
  // Needs a display, so it starts a virtual X server and fails early with its reason if there is
  // none.
  std::string why;
  auto x = varo::testkit::Xvfb::start(1000, 700, &why);
  ASSERT_TRUE(x) << why;
  LoopbackFeed feed;
  Install install;
  const fs::path started = install.dir / "started-with";
  // The new program is a shell script that records its arguments. It writes to a .part file and
  // renames it, so once started-with exists its content is complete and the read below cannot
  // catch half a line.
  const std::string newer = "#!/bin/sh\necho \"$@\" > '" + started.string() + ".part' && mv '" +
                            started.string() + ".part' '" + started.string() + "'\n";
  feed.put_file("varopane-0.3.0", newer);
  feed.publish(manifest_text(1, "varopane-0.3.0", sha_of(newer), newer.size()));

  const fs::path state = install.dir / "state", out = install.dir / "window.out";
  // The leak check is off for this process: Mesa's driver leaves caches behind it.
  varo::testkit::Child window(
      {install.program.string(), "--state", state.string(), "--window", "0,0,800x500"}, out,
      {"NO_COLOR=1", "DISPLAY=" + x->display(), "ASAN_OPTIONS=detect_leaks=0",
       "VAROPANE_UPDATE_URL=" + feed.base(), "VAROPANE_UPDATE_KEY=" + feed.key().public_b64()});
  // Nobody closes the window: it has to end by itself, with status 0, after installing.
  const auto status = window.wait(std::chrono::seconds(240));
  ASSERT_TRUE(status) << "the window did not end: " << varo::testkit::read_file(out);
  EXPECT_EQ(*status, 0) << varo::testkit::read_file(out);
  // The new program is a separate process and may still be starting when the window has ended,
  // hence a second wait.
  ASSERT_TRUE(varo::testkit::wait_until([&] { return fs::exists(started); }, std::chrono::seconds(60)))
      << "the new program was not started";
  // The state folder is handed on but the --window argument is not. The newline comes from echo.
  EXPECT_EQ(varo::testkit::read_file(started), "--state " + state.string() + "\n");
  EXPECT_EQ(varo::testkit::read_file(install.program), newer);
  EXPECT_EQ(sha_of_file(install.dir / "varopane.old"), sha_of(install.original));
}

// Each bad manifest must be refused with its exact message; being up to date or having nothing for
// this platform is a success with an empty result instead.
TEST(SelfUpdate, ManifestRefusals) {
  LoopbackFeed feed;
  const std::string body = "program";
  const std::string sha = sha_of(body);
  const std::string good = manifest_text(5, "varopane-0.3.0", sha, body.size());
  std::string changed = good;
  // Changes one letter inside the notes. The text stays valid JSON with valid fields, so the
  // signature is the one thing that can refuse it.
  changed[changed.find("Faster")] = 'f';
  std::string upper_sha = sha;
  for (char& c : upper_sha) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Refusals name the manifest's address first; the port differs between runs, so the text is
  // built here.
  const std::string address = feed.base() + "/v1/updates/manifest.json: ";
  struct Case {
    const char* what;
    std::string manifest;
    std::optional<std::string> signed_text;
    std::string expect;
  };
  // A case without signed_text is signed exactly as served, so its refusal comes from the content
  // and not from the signature. The format 2 manifest has no artifacts, yet the format is what
  // gets reported.
  const Case cases[] = {
      {"a byte changed after signing", changed, good, address + "the update manifest's signature is wrong"},
      {"format 2", R"({"format":2,"version":"1","build":5})", std::nullopt, address + "unknown update manifest format 2"},
      {"the dev channel's manifest", manifest_text(5, "f", sha, 7, "", "dev"), std::nullopt,
       address + "the update manifest is of the dev channel, not the one asked for"},
      {"upper-case sha256", manifest_text(5, "varopane-0.3.0", upper_sha, 7), std::nullopt,
       address + "invalid update manifest: sha256 of varopane-0.3.0"},
      {"a file name with a slash", manifest_text(5, "../varopane", sha, 7), std::nullopt,
       address + "invalid update manifest: file name ../varopane"},
      {"a signature file name with a blank", manifest_text(5, "f", sha, 7, R"(,"sig":"a b")"), std::nullopt,
       address + "invalid update manifest: file name a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    feed.publish(c.manifest, "", c.signed_text);
    // A new folder per case keeps files fetched for one case away from the next.
    varo::testkit::TempDir dir;
    // Running build 0 makes build 5 newer, so no case can pass as merely up to date.
    auto r = varopane::update::feed::fetch_manifest_for(settings_of(feed), dir.path(), 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), c.expect);
  }

  // A signature that is no text is not read at all.
  feed.publish(good);
  // These two bytes can never occur in UTF-8. The manifest beside them is good, and the error
  // names the local copy rather than the address.
  write_file(feed.updates() / "manifest.sig", "\xff\xfe");
  varo::testkit::TempDir dir;
  auto no_text = varopane::update::feed::fetch_manifest_for(settings_of(feed), dir.path(), 0);
  ASSERT_FALSE(no_text);
  EXPECT_EQ(no_text.error().text(),
            "could not read " + (dir.path() / "manifest.sig").string() + ": it is not UTF-8 text");

  // Up to date: the same build, or nothing for this platform.
  feed.publish(good);
  // Build 5 against build 5 is not newer: the call succeeds and holds no manifest.
  auto same = varopane::update::feed::fetch_manifest_for(settings_of(feed), dir.path(), 5);
  ASSERT_TRUE(same) << same.error().text();
  EXPECT_FALSE(*same);
  feed.publish(R"({"format":1,"version":"1","build":9,"artifacts":{"windows-x64":{"file":"f","sha256":")" + sha +
               R"(","size":7}}})");
  // Build 9 is newer than 5, but its one artifact is for windows-x64, so there is nothing to
  // offer.
  auto other_platform = varopane::update::feed::fetch_manifest_for(settings_of(feed), dir.path(), 5);
  ASSERT_TRUE(other_platform) << other_platform.error().text();
  EXPECT_FALSE(*other_platform);
  // The dev channel reads its own folder.
  feed.publish(manifest_text(6, "f", sha, 7, "", "dev"), "dev");
  // The release folder still holds the build 9 manifest without a Linux artifact, so getting build
  // 6 shows that the dev folder was read.
  auto dev = varopane::update::feed::fetch_manifest_for(settings_of(feed, "dev"), dir.path(), 5);
  ASSERT_TRUE(dev) << dev.error().text();
  ASSERT_TRUE(*dev);
  EXPECT_EQ((*dev)->build, 6u);
}

// Separates two kinds of failure: a failed download leaves failed_build empty and is tried again,
// while a refused install records the build so that later passes skip it.
TEST(SelfUpdate, ProgramRefusalsLeaveTheProgramAndRememberFailedInstalls) {
  LoopbackFeed feed;
  // This program is never run, so a small script padded with 64 KiB of # signs is enough and keeps
  // the repeated downloads short.
  Install install(std::string("#!/bin/sh\necho installed\n") + std::string(64 * 1024, '#'));
  std::string flipped = install.newer;
  // The text ends in "feed" and a newline, so this is the second e, which becomes d (0x65 to
  // 0x64). The length stays the same and only the digest can tell.
  flipped[flipped.size() - 3] ^= 1;
  struct Case {
    const char* what;
    std::string served;
    std::string expect_prefix;
  };
  // Only the start of each message is compared. The digest error comes after a complete download;
  // a file longer than the manifest's size already fails as a fetch. An empty served text means
  // that the file is removed.
  const Case cases[] = {
      {"a changed program byte", flipped,
       "Varo Pane 0.3.0 was not installed: the update file is wrong: its SHA-256 is not the manifest's"},
      {"one byte too long", install.newer + "x", "Varo Pane 0.3.0 was not installed: could not fetch " + feed.base()},
      {"not there", "", "Varo Pane 0.3.0 was not installed: could not fetch " + feed.base()},
  };
  // Published once, since the manifest stays right and only the served file changes.
  feed.publish(manifest_text(1, "varopane-0.3.0", sha_of(install.newer), install.newer.size()));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.served.empty()) fs::remove(feed.updates() / "files" / "varopane-0.3.0");
    else feed.put_file("varopane-0.3.0", c.served);
    varopane::update::feed::SelfUpdate shared;
    // Allows the install in advance, so the pass does not wait for a choice and can run on this
    // thread.
    shared.may_install = true;
    std::optional<std::uint64_t> failed_build;
    auto r = varopane::update::feed::check_and_install_for(shared, settings_of(feed), install.program, std::nullopt, failed_build, 0);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text().substr(0, c.expect_prefix.size()), c.expect_prefix) << r.error().text();
    // A download that failed is tried again at the next pass.
    EXPECT_FALSE(failed_build);
    // Whatever failed, the installed file is unchanged and no partial varopane.new stays behind.
    EXPECT_EQ(varo::testkit::read_file(install.program), install.original);
    EXPECT_FALSE(fs::exists(install.dir / "varopane.new"));
  }

  // A program that is not an installed one is never replaced; the build is remembered and the
  // next pass over the same manifest is silent.
  feed.put_file("varopane-0.3.0", install.newer);
  // The same bytes under another name: the refusal depends on the file name alone.
  const fs::path renamed = install.dir / "varopane-copy";
  fs::copy_file(install.program, renamed);
  varopane::update::feed::SelfUpdate shared;
  shared.may_install = true;
  std::optional<std::uint64_t> failed_build;
  auto first = varopane::update::feed::check_and_install_for(shared, settings_of(feed), renamed, std::nullopt, failed_build, 0);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().text(),
            "Varo Pane 0.3.0 was not installed: " + renamed.string() + " is not an installed varopane: it is not replaced");
  EXPECT_EQ(failed_build, 1u);
  // The test does the caller's part here and shows the error. The second pass finds build 1
  // remembered, returns false and must leave this message in place.
  varopane::update::feed::set_status(shared, varopane::update::feed::Status{varopane::update::feed::Status::Kind::Failed, first.error().text()});
  auto second = varopane::update::feed::check_and_install_for(shared, settings_of(feed), renamed, std::nullopt, failed_build, 0);
  ASSERT_TRUE(second) << second.error().text();
  EXPECT_FALSE(*second);
  EXPECT_EQ(varopane::update::feed::status_line(shared), (varopane::update::feed::StatusLine{first.error().text(), false}));

  // The service's program needs a release with a service signature.
  auto in_folder = varopane::update::feed::check_and_install_for(shared, settings_of(feed), install.program, install.dir.path(), failed_build = {}, 0);
  // failed_build was emptied in the call; with build 1 still remembered the pass would have been
  // silent, as the second one was.
  ASSERT_FALSE(in_folder);
  EXPECT_EQ(in_folder.error().text(), "Varo Pane 0.3.0 was not installed: this release has no service signature: the "
                                      "Varo Pane service would not install it");
}

// Checks two functions that need no feed: where a program path lies and what a status reads as.
TEST(SelfUpdate, ProgramPlaceAndStatusLine) {
  struct Place {
    const char* program;
    std::optional<const char*> folder;
    varopane::update::feed::ProgramPlace expect;
  };
  // Folder and file name match without regard to case, and the program must lie directly in the
  // folder, not below it. Without a folder a rightly named program is Elsewhere; a name with
  // anything added, such as varopane.old, is NotProgram.
  const Place places[] = {
      {"/opt/varopane/varopane", "/opt/varopane", varopane::update::feed::ProgramPlace::InFolder},
      {"/opt/VaroPane/VAROPANE", "/opt/varopane", varopane::update::feed::ProgramPlace::InFolder},
      {"/opt/varopane/varopane", std::nullopt, varopane::update::feed::ProgramPlace::Elsewhere},
      {"/home/u/bin/varopane", "/opt/varopane", varopane::update::feed::ProgramPlace::Elsewhere},
      {"/opt/varopane/sub/varopane", "/opt/varopane", varopane::update::feed::ProgramPlace::Elsewhere},
      {"/opt/varopane/varopane-dev", "/opt/varopane", varopane::update::feed::ProgramPlace::NotProgram},
      {"/opt/varopane/varopane.old", "/opt/varopane", varopane::update::feed::ProgramPlace::NotProgram},
  };
  for (const Place& p : places) {
    std::optional<fs::path> folder;
    if (p.folder) folder = fs::path(*p.folder);
    EXPECT_EQ(varopane::update::feed::is_program_in(p.program, folder), p.expect) << p.program;
  }

  using K = varopane::update::feed::Status::Kind;
  varopane::update::feed::SelfUpdate shared;
  // A new SelfUpdate has nothing to show.
  EXPECT_EQ(varopane::update::feed::status_line(shared), std::nullopt);
  // The flag is true for Available alone, the one state that offers the user a choice. A failure's
  // text is shown as it is, with nothing added.
  const std::pair<varopane::update::feed::Status, varopane::update::feed::StatusLine> lines[] = {
      {{K::Available, "0.3.0"}, {"Update to 0.3.0", true}},
      {{K::Updating, "0.3.0"}, {"Updating to 0.3.0\u2026", false}},
      {{K::Updated, "0.3.0"}, {"Updated to 0.3.0: starting again", false}},
      {{K::Failed, "could not fetch x: y"}, {"could not fetch x: y", false}},
  };
  for (const auto& [status, line] : lines) {
    varopane::update::feed::set_status(shared, status);
    EXPECT_EQ(varopane::update::feed::status_line(shared), line);
  }
}

}  // namespace

namespace {

// Runs the real program's check-update command step by step. The order matters: the last step
// replaces the program that the earlier ones run and compare.
TEST(CheckUpdate, AgainstASignedFeedOnLoopback) {
  LoopbackFeed feed;
  Install install;
  const fs::path other_name = install.dir / "varopane-copy";
  fs::copy_file(install.program, other_name);
  // With a feed, address and key go in through the environment; without one, the address is
  // removed so that the tester's own setting does not leak in.
  auto check = [&](const fs::path& program, const std::string& args, bool with_feed = true) {
    const std::string env = with_feed ? "env VAROPANE_UPDATE_URL=" + feed.base() + " VAROPANE_UPDATE_KEY=" +
                                            feed.key().public_b64() + " "
                                      : "env -u VAROPANE_UPDATE_URL ";
    return varo::testkit::run_command(env + program.string() + " check-update " + args);
  };
  const std::string head = "This is Varo Pane ";

  // Having no feed to ask is not an error: the exit code is 0.
  auto developer = check(install.program, "", false);
  EXPECT_EQ(developer.code, 0) << developer.output;
  EXPECT_NE(developer.output.find("A developer's build (built without VAROPANE_BUILD) does not update."), std::string::npos)
      << developer.output;

  // The program under test has build number 0, so a manifest of build 0 offers nothing newer. The
  // named file is not served yet, and is not needed for this answer.
  feed.publish(manifest_text(0, "varopane-0.3.0", sha_of(install.newer), install.newer.size()));
  auto current = check(install.program, "");
  EXPECT_EQ(current.code, 0) << current.output;
  // Cuts off the version line before it, so the rest can be compared exactly.
  EXPECT_EQ(current.output.substr(current.output.find("Looking at")),
            "Looking at " + feed.base() + "/v1/updates/ (release channel)\nNothing newer there: this is up to date.\n");

  feed.put_file("varopane-0.3.0", install.newer);
  feed.publish(manifest_text(1, "varopane-0.3.0", sha_of(install.newer), install.newer.size()));
  auto newer = check(install.program, "");
  EXPECT_EQ(newer.code, 0) << newer.output;
  EXPECT_NE(newer.output.find("Varo Pane 0.3.0 (build 1) is there, and its manifest's signature is good. Faster start.\n"
                              "With --install it is fetched, checked and put in this program's place: " +
                              install.program.string() + "\n"),
            std::string::npos)
      << newer.output;
  // Without --install the command reports and changes nothing.
  EXPECT_EQ(varo::testkit::read_file(install.program), install.original);

  auto beta = check(install.program, "--channel beta");
  EXPECT_EQ(beta.code, 1);
  // The version line is printed even when the arguments are then refused.
  EXPECT_EQ(beta.output.substr(0, head.size()), head);
  EXPECT_NE(beta.output.find("Error: --channel is release or dev, not beta\n"), std::string::npos) << beta.output;

  auto renamed = check(other_name, "--install");
  EXPECT_EQ(renamed.code, 1);
  EXPECT_NE(renamed.output.find("Error: " + other_name.string() + " is not an installed varopane: it is not replaced"),
            std::string::npos)
      << renamed.output;

  // The program replaces its own file while running, which Linux allows because the rename leaves
  // the running file's data in place.
  auto installed = check(install.program, "--install");
  EXPECT_EQ(installed.code, 0) << installed.output;
  EXPECT_NE(installed.output.find("Installed: " + install.program.string() + " is Varo Pane 0.3.0."), std::string::npos)
      << installed.output;
  EXPECT_EQ(sha_of_file(install.program), sha_of(install.newer));
  EXPECT_EQ(sha_of_file(install.dir / "varopane.old"), sha_of(install.original));
}

}  // namespace

namespace {

// Making a download folder also clears those of processes that have ended. Folders of running
// processes, names without a process id and links must stay.
TEST(SelfUpdate, DownloadFoldersOfEndedProcessesGo) {
  varo::testkit::TempDir runtime;
  // The XDG rules ask for a runtime folder that its owner alone can enter.
  ASSERT_EQ(::chmod(runtime.path().c_str(), 0700), 0);
  varo::testkit::ScopedEnv env("XDG_RUNTIME_DIR", runtime.path().string());
  // A process that has ended (waited for, so its id is free) and one that runs.
  pid_t ended = ::fork();
  // _exit skips the test framework's cleanup and the destructors copied into the child.
  if (ended == 0) ::_exit(0);
  ASSERT_GT(ended, 0);
  // Until it is waited for, an ended child keeps its process id and would still look alive.
  ASSERT_EQ(::waitpid(ended, nullptr, 0), ended);
  // Sleeps far longer than the test takes, so its id is in use during the sweep.
  varo::testkit::Child running({"sleep", "60"});
  auto folder = [&](pid_t pid, const std::string& tail) {
    return runtime.path() / ("varopane-update-" + std::to_string(pid) + "-" + tail);
  };
  fs::create_directories(folder(ended, "abc123"));
  // A file inside makes sure that the folder is removed with its content, not just when empty.
  std::ofstream(folder(ended, "abc123") / "varopane") << "a whole program";
  fs::create_directories(folder(running.pid(), "def456"));
  fs::create_directories(runtime.path() / "varopane-update-notanid-x");
  const fs::path elsewhere = runtime.path() / "elsewhere";
  fs::create_directories(elsewhere);
  // The link carries the ended process's id, so its name alone would mark it for removal. Both the
  // link and the folder it points to must survive.
  fs::create_directory_symlink(elsewhere, folder(ended, "link"));

  // This one call does both: it sweeps the old folders and returns a new one.
  auto made = varopane::update::feed::download_dir();
  ASSERT_TRUE(made) << made.error().text();
  EXPECT_TRUE(fs::is_directory(*made));
  EXPECT_FALSE(fs::exists(folder(ended, "abc123")));
  EXPECT_TRUE(fs::exists(folder(running.pid(), "def456")));
  EXPECT_TRUE(fs::exists(runtime.path() / "varopane-update-notanid-x"));
  EXPECT_TRUE(fs::is_symlink(folder(ended, "link"))) << "a link is nobody's download";
  EXPECT_TRUE(fs::exists(elsewhere));
}

}  // namespace
