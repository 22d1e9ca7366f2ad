// The command road's logging: destinations, the log file's size limit, the recent-lines
// record and the whole set-up in a child process.
#include "host/system/logging.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <atomic>
#include <regex>
#include <sstream>
#include <thread>

#include "testkit/env.h"
#include "testkit/testkit.h"

namespace varopane::host::main {
namespace {

namespace fs = std::filesystem;
using testing::ElementsAre;
using testing::HasSubstr;
using varo::testkit::ScopedEnv;
using varo::testkit::TempDir;

// The level is padded to five characters, hence the space before INFO and WARN. The tests use
// regex_match, which must cover the whole line, so a line that has lost its beginning fails.
const std::regex full_line(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [A-Za-z0-9_:]+: .*)");

// getline drops the line feeds and adds no empty item after a final one, but still returns a last
// line that has none.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> out;
  std::string line;
  std::istringstream in(text);
  while (std::getline(in, line)) out.push_back(line);
  return out;
}

// The inner braces close the stream before the resize, so the text is on disk by then. Growing the
// file fills the rest with zero bytes, leaving `first` readable at its start.
void make_file(const fs::path& p, std::uintmax_t size, std::string_view first = "") {
  { std::ofstream(p) << first; }
  fs::resize_file(p, size);
}

// The host's own lines by default, the layers under it among them; nothing of others.
TEST(LogDestination, TheDefaultFilterTakesTheHostAndTheLayersItRuns) {
  auto filter = varo::log::Filter::parse(default_log_directives);
  ASSERT_TRUE(filter);
  for (const char* target : {"varopane::host::session", "varolink::mux", "varoplatform::x11", "varo::async"})
    EXPECT_TRUE(filter->enabled(target, varo::log::Level::info)) << target;
  EXPECT_FALSE(filter->enabled("varoplatform::x11", varo::log::Level::debug));
  // The name shares its opening letters with the varo::async target accepted above, so matching by
  // bare prefix could let it in. Even a warning, more severe than the info level accepted above,
  // must not pass.
  EXPECT_FALSE(filter->enabled("varosignal", varo::log::Level::warn));
}

// Runs log_file_for() over a table. An explicit --log-file wins before the state folder is even
// asked for, so it holds when that folder fails; otherwise only a background run or the words
// finish-update and service lead to host.log.
TEST(LogDestination, PickedFromTheCommandLine) {
  const fs::path state = "/state/host";
  StateDirFn found = [&](std::span<const std::string>) -> varo::Result<fs::path> { return state; };
  StateDirFn missing = [](std::span<const std::string>) -> varo::Result<fs::path> {
    return varo::fail("could not make the state folder");
  };
  struct Case {
    std::string_view word;
    bool background;
    std::vector<std::string> args;
    bool state_found;
    std::optional<fs::path> file;
  };
  // An option in last place has no value and counts as not given, so a background run then falls
  // back to host.log. The first --log-file decides, and the next word is taken as it stands, even
  // when it is "--log-file" again.
  const Case cases[] = {
      {"run", false, {}, true, std::nullopt},
      {"run", true, {"--background"}, true, state / "host.log"},
      {"finish-update", false, {}, true, state / "host.log"},
      {"service", false, {}, true, state / "host.log"},
      {"run", true, {"--background"}, false, std::nullopt},
      {"service", false, {}, false, std::nullopt},
      {"run", false, {"--log-file", "C:\\x\\host.txt"}, true, "C:\\x\\host.txt"},
      {"run", true, {"--background", "--log-file", "/tmp/h.log"}, true, "/tmp/h.log"},
      {"run", true, {"--background", "--log-file", "/tmp/h.log"}, false, "/tmp/h.log"},
      {"run", false, {"--pair", "--log-file"}, true, std::nullopt},
      {"run", true, {"--background", "--log-file"}, true, state / "host.log"},
      {"run", false, {"--log-file", "--log-file", "b"}, true, "--log-file"},
      {"run", false, {"--log-file", "a", "--log-file", "b"}, true, "a"},
      {"displays", false, {"--state", "/elsewhere"}, true, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = log_file_for(c.word, c.background, c.args, c.state_found ? found : missing);
    EXPECT_EQ(got, c.file) << c.word << " " << testing::PrintToString(c.args);
  }
}

// Walks the order of choice: --state, then XDG_STATE_HOME, then HOME. The two environment blocks
// get that far only where the process is not the system account and the service is not installed,
// since either one selects the machine's folder.
TEST(LogDestination, DefaultStateFolder) {
  TempDir dir;
  {
    std::vector<std::string> args{"--background", "--state", (dir / "given").string()};
    auto got = default_host_state_dir(args);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, dir / "given");
    EXPECT_TRUE(fs::is_directory(dir / "given"));
  }
  {
    ScopedEnv xdg("XDG_STATE_HOME", (dir / "xdg").string());
    std::vector<std::string> args{"--state"};  // no value: as if not given
    auto got = default_host_state_dir(args);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, dir / "xdg" / "varopane" / "host");
    EXPECT_TRUE(fs::is_directory(*got));
  }
  {
    ScopedEnv xdg("XDG_STATE_HOME", std::nullopt);
    ScopedEnv home("HOME", (dir / "home").string());
    auto got = default_host_state_dir({});
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(*got, dir / "home" / ".local" / "state" / "varopane" / "host");
  }
  {
    // mkdir answers EEXIST for the plain file too, so the loop passes it and fails one step later,
    // at "sub", because a file cannot contain a folder.
    make_file(dir / "plain", 0);
    std::vector<std::string> args{"--state", (dir / "plain" / "sub").string()};
    EXPECT_FALSE(default_host_state_dir(args).ok());
  }
}

TEST(LogFile, OverTheLimitIsSetAsideAtStart) {
  TempDir dir;
  // Only the last extension is swapped, and one is added where there is none. Files differing only
  // in extension therefore share one old log.
  EXPECT_EQ(old_log_path("/a/host.log"), "/a/host.old.log");
  EXPECT_EQ(old_log_path("/a/host.txt"), "/a/host.old.log");
  EXPECT_EQ(old_log_path("/a/host"), "/a/host.old.log");

  auto at_limit = dir / "at.log";
  // A file of exactly the limit, 5 * 1024 * 1024 = 5242880 bytes, stays, because only a larger one
  // is moved.
  make_file(at_limit, max_log_file_bytes);
  set_aside_large_log(at_limit);
  EXPECT_EQ(fs::file_size(at_limit), 5242880u);
  EXPECT_FALSE(fs::exists(dir / "at.old.log"));

  auto over = dir / "host.txt";
  // host.txt moves to host.old.log, where an older file is already waiting. The rename replaces
  // it, so one old log is kept at most; the size and the first five bytes show which of the two
  // survived.
  make_file(over, max_log_file_bytes + 1, "newer");
  make_file(dir / "host.old.log", 10, "older");
  set_aside_large_log(over);
  EXPECT_FALSE(fs::exists(over));
  ASSERT_EQ(fs::file_size(dir / "host.old.log"), 5242881u);
  EXPECT_EQ(varo::testkit::read_file(dir / "host.old.log").substr(0, 5), "newer");

  // file_size reports the missing file through its error code, and the function returns before the
  // rename.
  set_aside_large_log(dir / "missing.log");  // nothing to do, nothing thrown
  EXPECT_FALSE(fs::exists(dir / "missing.old.log"));
}

TEST(LogColour, StripColourCodes) {
  // After "[" everything goes up to the first byte from 0x40 to 0x7E: in "[1;31m" the digits and
  // the semicolon lie below that range and "m" ends it. The literal "a\x1b" "cb" is split because
  // c and b would otherwise be read as more hex digits.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"\x1b[2m2026-01-30T10:11:12.345678Z\x1b[0m \x1b[32m INFO\x1b[0m x: y", "2026-01-30T10:11:12.345678Z  INFO x: y"},
      {"\x1b[1;31mred", "red"},
      {"a\x1b" "cb", "ab"},             // escape and the character after it
      {"a\x1b\xc3\xa9z", "az"},         // ... even when that is not ASCII
      {"a\x1b]0;title\x07z", "a0;title\x07z"},  // only "[" sequences run on
      {"a\x1b[12;3", "a"},              // unterminated: up to the end
      {"a\x1b", "a"},
      {"plain text", "plain text"},
  };
  for (auto [in, out] : cases) EXPECT_EQ(strip_colour_codes(in), out) << testing::PrintToString(std::string(in));
}

// Gives each test a tee on a fresh file and its own record, rather than the process-wide one. tee_
// is declared last so that it is destroyed first, before the record it adds to and the folder its
// file lies in.
class LogTeeTest : public testing::Test {
 protected:
  void SetUp() override {
    auto opened = LogTee::open_file(dir_ / "tee.log", recent_);
    ASSERT_TRUE(opened.ok()) << opened.error().text();
    tee_ = std::move(*opened);
  }
  // The assertion returns from this helper only, so a failed write marks the test as failed but
  // the test body goes on.
  void put(std::string_view bytes) { ASSERT_TRUE(tee_->write(bytes).ok()); }

  TempDir dir_;
  RecentLogLines recent_;
  std::unique_ptr<LogTee> tee_;
};

TEST_F(LogTeeTest, KeepsCompletedLinesDecodedAndWithoutColour) {
  put("\x1b[2mtime\x1b[0m \x1b[33m WARN\x1b[0m one\n");
  // Both lines hold nothing but white space, so they reach the file but not the record.
  put("   \n\t\r\n");
  put("two a");
  // Completes the line begun by the write before, then adds two more in the same write. Neither
  // 0xFF nor 0xFE can start a UTF-8 sequence, so each becomes a replacement character of its own.
  put("nd a half\nthree\nfour\xff\xfe end\n");
  // Without a line feed this stays in the tee's buffer and is missing from the record, although
  // the file already has it.
  put("unfinished");
  EXPECT_THAT(recent_.read(), ElementsAre("time  WARN one", "two and a half", "three", "four\uFFFD\uFFFD end"));
  // Everything reaches the file as written.
  EXPECT_EQ(varo::testkit::read_file(dir_ / "tee.log"),
            "\x1b[2mtime\x1b[0m \x1b[33m WARN\x1b[0m one\n   \n\t\r\ntwo and a half\nthree\nfour\xff\xfe end\nunfinished");
}

TEST_F(LogTeeTest, KeepsFourteenLinesOfThreeHundredCharacters) {
  for (int i = 1; i <= 15; ++i) put(fmt::format("line {}\n", i));
  auto kept = recent_.read();
  ASSERT_EQ(kept.size(), 14u);
  EXPECT_EQ(kept.front(), "line 2");
  EXPECT_EQ(kept.back(), "line 15");

  std::string long_line;
  // Each pair is two characters in three bytes, which tells a limit in characters from one in
  // bytes: a cut at 300 bytes would leave only 100 pairs.
  for (int i = 0; i < 200; ++i) long_line += "\xc3\xa9" "e";  // 400 characters, 600 bytes
  put(long_line + "\n");
  ASSERT_EQ(recent_.read().back().size(), 450u);  // 150 pairs: 300 characters
  EXPECT_EQ(recent_.read().back(), long_line.substr(0, 450));
  // Trimming only decides whether a line is blank; the text stored is the untrimmed one.
  put("  padded  \n");
  EXPECT_EQ(recent_.read().back(), "  padded  ");  // kept untrimmed
}

TEST_F(LogTeeTest, DropsAnUnfinishedLineOfMaxLength) {
  // One byte short of the length at which an unfinished line is dropped, so the buffer survives
  // this write. The next write takes it past that length, but complete lines are taken out before
  // the size is checked.
  put(std::string(4096, 'a'));
  put("b\n");  // 4097 bytes with the line feed: a complete line, kept
  EXPECT_EQ(recent_.read().back(), std::string(300, 'a'));
  // Had these bytes stayed in the buffer, the next line would begin with them and be cut to 300
  // times "c", with "tail" never showing.
  put(std::string(4097, 'c'));  // no line feed in 4097 bytes: dropped
  put("tail\n");
  EXPECT_EQ(recent_.read().back(), "tail");
}

TEST(LogTee, WriteErrorLosesTheLine) {
  RecentLogLines recent;
  // Linux lets /dev/full be opened but fails writes to it with "No space left on device". write()
  // returns that error before buffering anything, so the record stays empty.
  auto tee = LogTee::open_file("/dev/full", recent);
  ASSERT_TRUE(tee.ok()) << tee.error().text();
  auto written = (*tee)->write("lost\n");
  ASSERT_FALSE(written.ok());
  EXPECT_THAT(written.error().text(), HasSubstr("space"));
  EXPECT_TRUE(recent.read().empty());
}

TEST(LogTee, AFolderCannotBeOpened) {
  TempDir dir;
  RecentLogLines recent;
  // A directory cannot be opened for writing, so open() fails and the error comes back as the
  // result, with no tee made.
  EXPECT_FALSE(LogTee::open_file(dir.path(), recent).ok());
}

TEST(LogTee, LinesFromManyThreadsNeverInterleave) {
  TempDir dir;
  RecentLogLines recent;
  auto tee = LogTee::open_file(dir / "host.log", recent);
  ASSERT_TRUE(tee.ok());
  // The receiver takes over the tee, which adds to `recent`; the record is declared earlier and so
  // outlives both.
  varo::log::Receiver receiver(*varo::log::Filter::parse("varopane=info"), false, std::move(*tee));

  // 6 * 300 = 1800 lines are expected. The 150 letters make a line long yet keep it under the
  // record's 300 characters, so the last kept line can be compared whole with the file.
  constexpr int threads = 6, per_thread = 300;
  std::atomic<bool> done{false};
  std::atomic<int> torn{0};
  // Reads the record over and over while the writers run, and counts lines that do not have the
  // full form. The count is checked on the main thread after the join.
  std::thread reader([&] {
    // The control pipe's side: takes only the record's lock, while writers hold theirs.
    while (!done)
      for (const auto& text : recent.read())
        if (!std::regex_match(text, full_line)) ++torn;
  });
  std::vector<std::thread> writers;
  // t is captured by value because the loop changes it while earlier threads are still running;
  // the receiver is shared by reference, as the test is about that sharing.
  for (int t = 0; t < threads; ++t)
    writers.emplace_back([&, t] {
      for (int i = 0; i < per_thread; ++i)
        receiver.log("varopane::host::session", varo::log::Level::info, fmt::format("session: {} {} {}", t, i, std::string(150, 'z')));
    });
  // The writers are joined before `done` is set, so the reader keeps running through all of their
  // writing.
  for (auto& w : writers) w.join();
  done = true;
  reader.join();

  auto lines = lines_of(varo::testkit::read_file(dir / "host.log"));
  ASSERT_EQ(lines.size(), size_t(threads * per_thread));
  for (const auto& l : lines) ASSERT_TRUE(std::regex_match(l, full_line)) << l;
  EXPECT_EQ(torn, 0);
  auto kept = recent.read();
  ASSERT_EQ(kept.size(), 14u);
  // Holds because write() puts a line in the file and in the record under the same lock, so both
  // see the same order.
  EXPECT_EQ(kept.back(), lines.back());
}

// setup_logging installs the process's receiver for good, so each case runs in a forked child.
TEST(LogSetUp, BackgroundHostLogsToHostLogInItsStateFolder) {
  TempDir dir;
  auto log = dir / "host.log";
  { std::ofstream(log) << "an earlier run\n"; }
  // With no --log-file given, the background flag leads to host.log inside the folder named by
  // --state.
  std::vector<std::string> args{"--background", "--state", dir.path().string()};
  // The child's memory is lost when it exits, so it checks the record itself and reports through
  // its exit code, while the parent checks the file. The last matcher demands that no session line
  // appeared on standard error.
  EXPECT_EXIT(
      {
        ::unsetenv("NO_COLOR");  // colour would be on for the console, never for a file
        ::setenv("VARO_LOG", "varopane=debug", 1);
        setup_logging("run", true, args);
        VARO_DEBUG("varopane::host::session", "session: {}", "debug shows");
        VARO_INFO("varolink::mux", "mux: gone with the defaults");
        VARO_WARN("varopane::host::capture", "capture: \x1b[1mbold\x1b[0m");
        auto kept = recent_log_lines().read();
        // An escape inside a message is shown, never sent to the terminal or the file.
        bool ok = kept.size() == 2 && kept[1].ends_with("WARN varopane::host::capture: capture: \\x1B[1mbold\\x1B[0m");
        std::exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), testing::Not(HasSubstr("session:")));
  auto lines = lines_of(varo::testkit::read_file(log));
  // The earlier line plus two new ones: the file was appended to, and the mux line is absent
  // because VARO_LOG took the place of the default directives.
  ASSERT_EQ(lines.size(), 3u) << varo::testkit::read_file(log);
  EXPECT_EQ(lines[0], "an earlier run");
  EXPECT_TRUE(std::regex_match(lines[1], full_line)) << lines[1];
  EXPECT_THAT(lines[1], testing::EndsWith("DEBUG varopane::host::session: session: debug shows"));
  EXPECT_THAT(lines[2], testing::EndsWith(" WARN varopane::host::capture: capture: \\x1B[1mbold\\x1B[0m"));
  EXPECT_EQ(lines[1].find('\x1b'), std::string::npos);
  EXPECT_EQ(lines[2].find('\x1b'), std::string::npos);
}

TEST(LogSetUp, UnopenableLogFileLeavesTheLogOnStandardError) {
  TempDir dir;
  // The path names a folder, so opening it as a log file fails and setup_logging falls back to
  // standard error.
  std::vector<std::string> args{"--log-file", dir.path().string()};
  // NO_COLOR keeps escape codes from splitting the text that the pattern looks for, and clearing
  // VARO_LOG brings back the default directives, which let this target through at info.
  EXPECT_EXIT(
      {
        ::setenv("NO_COLOR", "1", 1);
        ::unsetenv("VARO_LOG");
        setup_logging("pair", false, args);
        VARO_INFO("varopane::host", "still logged");
        std::exit(0);
      },
      testing::ExitedWithCode(0), testing::ContainsRegex(" INFO varopane::host: still logged"));
  // The size check runs on the path before the failed opening, and must not have moved the folder
  // away.
  EXPECT_TRUE(fs::is_directory(dir.path()));
}

TEST(LogSetUp, OversizedLogFileIsSetAsideBeforeAppending) {
  TempDir dir;
  auto log = dir / "host.txt";
  // One byte over the limit, the smallest size that is set aside.
  make_file(log, max_log_file_bytes + 1);
  std::vector<std::string> args{"--log-file", log.string()};
  // The empty pattern accepts any output on standard error; what counts is the exit code and the
  // files left behind.
  EXPECT_EXIT(
      {
        ::unsetenv("VARO_LOG");
        setup_logging("run", false, args);
        VARO_ERROR("varopane::update", "update: fresh file");
        std::exit(0);
      },
      testing::ExitedWithCode(0), "");
  EXPECT_EQ(fs::file_size(dir / "host.old.log"), max_log_file_bytes + 1);
  EXPECT_THAT(varo::testkit::read_file(log), testing::EndsWith("ERROR varopane::update: update: fresh file\n"));
  // A single line shows that the new file started empty, since the old one's zero bytes would
  // otherwise precede the message.
  EXPECT_EQ(lines_of(varo::testkit::read_file(log)).size(), 1u);
}

}  // namespace
}  // namespace varopane::host::main
