// Filter directives, the full line format and the process-wide receiver.
#include "base/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <mutex>
#include <regex>
#include <sstream>
#include <thread>

#include "testkit/env.h"
#include "testkit/testkit.h"

namespace varo::log {
namespace {

using std::chrono::system_clock;
using namespace std::chrono_literals;
using testkit::ScopedEnv;

// Keeps each line it is given; can be told to fail.
class FakeWriter final : public Writer {
 public:
  // Held through a shared_ptr because a Receiver takes the writer itself by unique_ptr; the test
  // keeps the other reference and can still flip fail and read writes afterwards.
  struct Shared {
    std::mutex mu;
    std::vector<std::string> writes;
    bool fail = false;
  };
  explicit FakeWriter(std::shared_ptr<Shared> s) : s_(std::move(s)) {}
  Status write(std::string_view bytes) override {
    std::lock_guard lk(s_->mu);
    // Returns before storing, so a failed line leaves no trace in writes: three logged lines with
    // one failure give a size of 2.
    if (s_->fail) return fail("disk full");
    s_->writes.emplace_back(bytes);
    return ok();
  }

 private:
  std::shared_ptr<Shared> s_;
};

// Appends to a file opened for appending, one write per line.
class FileWriter final : public Writer {
 public:
  // O_CREAT makes the file exist once the writer is built, even if no line follows, and O_APPEND
  // puts each write at the current end.
  explicit FileWriter(const std::filesystem::path& p)
      : fd_(::open(p.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644)) {}
  ~FileWriter() override { ::close(fd_); }
  Status write(std::string_view bytes) override {
    // Held across the whole of write_fully, so even if one line took several system calls, another
    // thread's bytes could not land between them.
    std::lock_guard lk(mu_);
    return write_fully(fd_, bytes);
  }

 private:
  std::mutex mu_;
  int fd_;
};

// The level is right-aligned in five columns, hence the leading space in " INFO" and " WARN". A
// dot does not match a line feed here, so regex_match accepts exactly one line with its ending;
// text holding two lines fails.
const std::regex full_line(
    R"(\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{6}Z (TRACE|DEBUG| INFO| WARN|ERROR) [A-Za-z0-9_:]+: .*\n)");

// Strips only colour sequences: ESC, an opening bracket, digits or semicolons, then m. Other
// escapes would stay and make a comparison fail.
std::string without_escapes(const std::string& s) {
  return std::regex_replace(s, std::regex("\x1b\\[[0-9;]*m"), "");
}

// 1769731200 is midnight of that day and 36672 seconds more give 10:11:12. The sum is in
// microseconds and converts implicitly, so the clock's own duration must be at least that fine.
system_clock::time_point example_time() {
  // 2026-01-30T10:11:12.345678Z
  return system_clock::time_point(std::chrono::seconds(1769767872) + 345678us);
}

// A directive covers its own target and whatever follows it after "::", so "varopane" covers
// "varopane::session" but not "varopanex". The longest match wins wherever it stands in the list,
// a repeated target takes its last level, and a target that nothing matches is dropped.
TEST(LogFilter, MostSpecificDirectiveDecides) {
  struct Case {
    std::string_view directives, target;
    Level level;
    bool passes;
  };
  // With "varolink::mux=trace,warn", the target "varolink::muxer" is not under "varolink::mux", so
  // the bare "warn" decides and info is dropped. A lone word that is no level, such as "varopane",
  // is a target let through down to trace. Blank items and spaces around names are skipped, and an
  // event at Level::off does not pass even under "trace".
  const Case cases[] = {
      {"varopane=info,varolink=info", "varopane", Level::info, true},
      {"varopane=info,varolink=info", "varopane::session", Level::warn, true},
      {"varopane=info,varolink=info", "varopane::session", Level::debug, false},
      {"varopane=info,varolink=info", "varolink::mux", Level::error, true},
      {"varopane=info,varolink=info", "varopanex", Level::error, false},
      {"varopane=info,varolink=info", "varopane_client::app", Level::error, false},
      {"varopane=info,varolink=info", "other", Level::error, false},
      {"varopane=debug", "varopane::encoder", Level::debug, true},
      {"varopane=debug", "varopane::encoder", Level::trace, false},
      {"varopane=debug", "varolink::mux", Level::error, false},
      {"warn,varolink::mux=trace", "varolink::mux::x", Level::trace, true},
      {"warn,varolink::mux=trace", "varolink", Level::info, false},
      {"warn,varolink::mux=trace", "anything", Level::warn, true},
      {"varolink::mux=trace,warn", "varolink::muxer", Level::info, false},
      {"varolink=off,varolink::mux=debug", "varolink::mux", Level::debug, true},
      {"varolink=off,varolink::mux=debug", "varolink::path", Level::error, false},
      {"varopane=info,varopane=error", "varopane", Level::warn, false},
      {"varopane", "varopane::capture", Level::trace, true},
      {" varopane = DEBUG , ,", "varopane", Level::debug, true},
      {"", "varopane", Level::error, false},
      {"trace", "varopane", Level::off, false},
  };
  for (const auto& c : cases) {
    auto f = Filter::parse(c.directives);
    // Stops here on failure because the result is dereferenced next. The empty string has to parse
    // too, giving a filter that passes nothing.
    ASSERT_TRUE(f) << c.directives;
    EXPECT_EQ(f->enabled(c.target, c.level), c.passes)
        << '"' << c.directives << "\" " << c.target << " " << level_word(c.level);
  }
}

// One bad directive rejects the whole string: "varopane,lou d" fails although its first part is
// valid. Spaces are tolerated around a name but not inside it.
TEST(LogFilter, MalformedDirectivesDoNotParse) {
  for (std::string_view bad : {"varopane=loud", "=info", "varopane=", "varopane=info=debug",
                               "varopane:session=info", "varopane[span]=info", "varo pane=info",
                               "varopane::=info", "::x=info", "varopane,lou d"}) {
    EXPECT_FALSE(Filter::parse(bad)) << bad;
  }
  auto f = Filter::parse("varolink::mux=warn,debug");
  ASSERT_TRUE(f);
  // A bare level is kept as a directive with an empty target, which is how it serves as the
  // fallback for targets that nothing longer matches.
  EXPECT_EQ(f->directives(), (std::vector<Directive>{{"varolink::mux", Level::warn}, {"", Level::debug}}));
}

TEST(LogFilter, EnvironmentVariableReplacesDefaults) {
  const std::string_view defaults = "varopane=info,varolink=info";
  struct Case {
    // nullopt leaves the variable unset, which differs from an empty string: the first gives the
    // defaults, the second a filter that passes nothing.
    std::optional<std::string> value;
    bool varopane_debug, varopane_info, varolink_info;
  };
  const Case cases[] = {
      {std::nullopt, false, true, true},       // unset: the defaults
      {"varopane=debug", true, true, false},   // replaces them: varolink is gone
      {"varopane=chatty", false, true, true},  // malformed: the defaults
      {"varopane=debug,=", false, true, true}, // one bad directive spoils the value
      {"\xff=debug", false, true, true},       // not UTF-8: the defaults
      {"", false, false, false},               // empty: nothing at all
  };
  for (const auto& c : cases) {
    // Made anew for each case, and it has to be in place before from_environment reads the
    // variable.
    ScopedEnv env(filter_variable, c.value);
    // Returns a Filter rather than an optional, since a bad value falls back to the defaults as a
    // whole. For "varopane=debug,=" debug is expected to be off, which shows that the valid first
    // half is not kept.
    Filter f = Filter::from_environment(defaults);
    std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    EXPECT_EQ(f.enabled("varopane::session", Level::debug), c.varopane_debug) << shown;
    EXPECT_EQ(f.enabled("varopane::session", Level::info), c.varopane_info) << shown;
    EXPECT_EQ(f.enabled("varolink::mux", Level::info), c.varolink_info) << shown;
  }
}

TEST(LogFormat, FullLineWithMicrosecondsAndPaddedLevel) {
  EXPECT_EQ(format_line(example_time(), Level::info, "varopane::session", "session: started", false),
            "2026-01-30T10:11:12.345678Z  INFO varopane::session: session: started\n");
  // Taking the fraction away leaves a whole second, which must still print six zeros so that the
  // time keeps its width.
  EXPECT_EQ(format_line(example_time() - 345678us, Level::error, "varolink", "x", false),
            "2026-01-30T10:11:12.000000Z ERROR varolink: x\n");
  for (Level l : {Level::trace, Level::debug, Level::info, Level::warn, Level::error}) {
    auto line = format_line(system_clock::now(), l, "varolink::mux", "m: 1", false);
    EXPECT_TRUE(std::regex_match(line, full_line)) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos);
  }
}

TEST(LogFormat, BytesFromOutsideAreEscapedNotCopied) {
  // A damaged file's byte that is no UTF-8, a terminal escape and a carriage return become
  // visible escapes; UTF-8 text, tabs and the program's own line feeds stay as they are.
  EXPECT_EQ(format_line(example_time(), Level::warn, "varopane", "read \xD1 and \x1b[2J\r, caf\xC3\xA9\tok", false),
            "2026-01-30T10:11:12.345678Z  WARN varopane: read \\xD1 and \\x1B[2J\\x0D, caf\xC3\xA9\tok\n");
  // C1 controls, direction overrides and line separators are text that steers: escaped as code points.
  EXPECT_EQ(format_line(example_time(), Level::info, "v", "ev\xC2\x9B" "2J il\xE2\x80\xAEman\xE2\x80\xA8x", false),
            "2026-01-30T10:11:12.345678Z  INFO v: ev\\u{9b}2J il\\u{202e}man\\u{2028}x\n");
  // A cut sequence and an overlong form are no UTF-8 either.
  EXPECT_EQ(format_line(example_time(), Level::info, "v", "\xE2\x82 \xC0\xAF", false),
            "2026-01-30T10:11:12.345678Z  INFO v: \\xE2\\x82 \\xC0\\xAF\n");
}

TEST(LogFormat, ColourDimsTimeAndTargetAndColoursTheLevel) {
  auto plain = format_line(example_time(), Level::warn, "varopane::capture", "capture: slow", false);
  auto coloured = format_line(example_time(), Level::warn, "varopane::capture", "capture: slow", true);
  // Each coloured piece is reset before the next begins, and the padding space of " WARN" lies
  // inside the colour while the separators lie outside.
  EXPECT_EQ(coloured,
            "\x1b[2m2026-01-30T10:11:12.345678Z\x1b[0m \x1b[33m WARN\x1b[0m \x1b[2mvaropane::capture\x1b[0m: "
            "capture: slow\n");
  // Proves that colour adds escapes and nothing else: text, padding and order match the plain
  // line.
  EXPECT_EQ(without_escapes(coloured), plain);
}

TEST(LogFormat, NoColorTurnsColourOff) {
  {
    ScopedEnv env("NO_COLOR", std::nullopt);
    EXPECT_TRUE(colour_wanted());
  }
  {
    // An empty value counts like an unset one; colour goes off only once the variable holds
    // something.
    ScopedEnv env("NO_COLOR", "");
    EXPECT_TRUE(colour_wanted());
  }
  {
    ScopedEnv env("NO_COLOR", "1");
    EXPECT_FALSE(colour_wanted());
  }
}

TEST(LogReceiver, OneWholeLinePerEventAndGoesOnAfterWriteErrors) {
  auto shared = std::make_shared<FakeWriter::Shared>();
  Receiver r(*Filter::parse("varopane=info"), false, std::make_unique<FakeWriter>(shared));
  EXPECT_TRUE(r.enabled("varopane::update", Level::warn));
  EXPECT_FALSE(r.enabled("varolink", Level::warn));

  r.log("varopane::update", Level::info, "update: checking");
  shared->fail = true;
  // A write error is reported on stderr instead of reaching the caller, so the capture must open
  // before the failing call and close right after it.
  testing::internal::CaptureStderr();
  r.log("varopane::update", Level::info, "update: lost");
  std::string reported = testing::internal::GetCapturedStderr();
  shared->fail = false;
  r.log("varopane::update", Level::warn, "update: after");

  ASSERT_EQ(shared->writes.size(), 2u);
  EXPECT_TRUE(std::regex_match(shared->writes[0], full_line)) << shared->writes[0];
  EXPECT_THAT(shared->writes[0], testing::EndsWith(" INFO varopane::update: update: checking\n"));
  EXPECT_THAT(shared->writes[1], testing::EndsWith(" WARN varopane::update: update: after\n"));
  EXPECT_THAT(reported, testing::HasSubstr("disk full"));
}

TEST(LogReceiver, LinesFromManyThreadsNeverInterleave) {
  testkit::TempDir dir;
  auto path = dir / "many.log";
  Receiver r(*Filter::parse("trace"), false, std::make_unique<FileWriter>(path));
  constexpr int threads = 8, per_thread = 300;
  std::vector<std::thread> workers;
  // t is captured by value because the loop goes on changing it, while r is shared by reference
  // and must outlive the threads.
  for (int t = 0; t < threads; ++t)
    workers.emplace_back([&r, t] {
      for (int i = 0; i < per_thread; ++i)
        r.log("varolink::mux", Level::debug, fmt::format("thread {} line {} {}", t, i, std::string(200, 'x')));
    });
  // All threads must be done before the file is read, or the count below could miss lines.
  for (auto& w : workers) w.join();

  std::ifstream in(path);
  std::string line;
  std::vector<int> next(threads, 0);
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // getline drops the line feed that the pattern demands, so it is put back.
    ASSERT_TRUE(std::regex_match(line + "\n", full_line)) << line;
    int t = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str() + line.find("thread "), "thread %d line %d", &t, &i), 2) << line;
    // Guards the index into next; a garbled number must stop the test rather than reach outside
    // the vector.
    ASSERT_TRUE(t >= 0 && t < threads);
    // Lines of different threads may mix freely, but each thread's own must count 0, 1, 2 and so
    // on without a gap or repeat.
    EXPECT_EQ(i, next[t]++) << "lines of one thread keep their order";
    // Measures the last word, which must be the full run of 200 x characters; a torn or merged
    // line would change its length.
    EXPECT_EQ(line.size() - line.rfind(' ') - 1, 200u);
  }
  EXPECT_EQ(lines, threads * per_thread);
}

// install() changes the process for good, so these run in a forked child.
TEST(LogInstall, FirstReceiverStaysAndLaterOnesAreDropped) {
  // Created before the fork, so the parent can read what the child wrote. The child leaves through
  // std::exit, which does not destroy local objects, so its copy of dir does not run its
  // destructor.
  testkit::TempDir dir;
  auto first = dir / "first.log", second = dir / "second.log";
  // The matchers see the child's stderr, where events go until a receiver is installed, under a
  // default filter that passes varolink at info but not "elsewhere". Exit code 0 requires the
  // first install to succeed and the second to be refused.
  EXPECT_EXIT(
      {
        VARO_INFO("varolink::path", "path: before install");
        VARO_INFO("elsewhere", "not by default");
        bool a = install(std::make_unique<Receiver>(*Filter::parse("varopane=debug"), false,
                                                    std::make_unique<FileWriter>(first)));
        bool b = install(std::make_unique<Receiver>(*Filter::parse("trace"), false,
                                                    std::make_unique<FileWriter>(second)));
        VARO_DEBUG("varopane::session", "session: {} {}", "after", 1);
        VARO_INFO("varolink::path", "path: filtered out now");
        std::exit(a && !b ? 0 : 1);
      },
      testing::ExitedWithCode(0),
      testing::AllOf(testing::HasSubstr("varolink::path: path: before install"),
                     testing::Not(testing::HasSubstr("not by default")),
                     testing::Not(testing::HasSubstr("filtered out now"))));
  std::string got = testkit::read_file(first);
  // Matches the whole file against a one-line pattern, so a second line, such as the filtered
  // varolink one, would fail here.
  EXPECT_TRUE(std::regex_match(got, full_line)) << got;
  EXPECT_THAT(got, testing::EndsWith("DEBUG varopane::session: session: after 1\n"));
  // The second filter would pass every level, so an empty file shows that the refused receiver got
  // no events.
  EXPECT_EQ(testkit::read_file(second), "");
}

// The Capture has to exist before the event is logged. It holds the message already formatted,
// "quiet 7", with target and level kept apart from it.
TEST(LogCapture, SeesEventsTheFilterDrops) {
  Capture cap;
  VARO_TRACE("nowhere::special", "quiet {}", 7);
  EXPECT_TRUE(cap.has("quiet 7"));
  ASSERT_EQ(cap.events().size(), 1u);
  EXPECT_EQ(cap.events()[0].target, "nowhere::special");
  EXPECT_EQ(cap.events()[0].level, Level::trace);
}

}  // namespace
}  // namespace varo::log
