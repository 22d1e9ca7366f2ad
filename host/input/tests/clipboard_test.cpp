// The clipboard rules on the simulated clipboard of UTF-16 memory: what a read gives back,
// another program holding the clipboard, and what a client's text does in each input mode.
#include <gtest/gtest.h>

#include "base/log.h"
#include "host/input/clipboard.h"

namespace varopane::host {
namespace {

using varoplatform::SimClipboard;

// Exercises SimClipboard first on its own, through put_units, write_text and read_text, and then
// through clipboard::set_from_client, which takes the client's text, a Shared and the input mode.
// Each test builds its own board, so neither contents nor a hold pass from one test to the next. A
// log Capture is made before the calls whose lines are looked for.
std::vector<uint16_t> ascii_units(size_t n, bool end_mark) {
  std::vector<uint16_t> u(n, 'x');
  if (end_mark) u.push_back(0);
  return u;
}

TEST(SimClipboardText, ReadsWhatFitsAndReplacesUnpairedSurrogates) {
  struct Case {
    const char* name;
    std::vector<uint16_t> units;
    bool excluded;
    std::optional<std::string> want;
  };
  // The limit counts bytes of UTF-8 without the end mark: kLimit units plus a mark are read, while
  // kLimit + 1 units of text are refused although both take the same memory.
  const std::vector<Case> cases = {
      {"pair and accents", {'h', 0xE9, 0xD83D, 0xDE00, 0}, false, "h\xc3\xa9\xf0\x9f\x98\x80"},
      {"unpaired high, unpaired low", {'a', 0xD83D, 'b', 0xDE00, 0}, false, "a\xef\xbf\xbd" "b\xef\xbf\xbd"},
      {"ends at the first end mark", {'a', 'b', 0, 'c', 0}, false, "ab"},
      {"no end mark: read to the end", {'a', 'b'}, false, "ab"},
      {"empty memory", {}, false, std::nullopt},
      {"marked not to be monitored", {'p', 'w', 0}, true, std::nullopt},
      {"limit with its end mark", ascii_units(clipboard::kLimit, true), false, std::string(clipboard::kLimit, 'x')},
      {"one byte over", ascii_units(clipboard::kLimit + 1, false), false, std::nullopt},
      {"too large to decode", ascii_units(clipboard::kLimit + 2, false), false, std::nullopt},
  };
  for (const Case& c : cases) {
    SimClipboard board;
    board.put_units(c.units, c.excluded);
    EXPECT_EQ(board.read_text(clipboard::kLimit), c.want) << c.name;
  }
  // Three bytes of UTF-8 per unit: few units, but too many bytes.
  SimClipboard board;
  // U+20AC takes three bytes, and the + 1 makes up for the division rounding down: with a limit of
  // 10, 4 units would give 12 bytes.
  board.put_units(std::vector<uint16_t>(clipboard::kLimit / 3 + 1, 0x20AC));
  EXPECT_EQ(board.read_text(clipboard::kLimit), std::nullopt);
}

TEST(SimClipboardText, AClipboardHeldByAnotherProgramIsTriedFiveTimes) {
  SimClipboard board;
  board.hold_for(std::chrono::milliseconds(100));
  auto written = board.write_text("late");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().text(), "another program is holding the clipboard");
  EXPECT_EQ(board.read_text(clipboard::kLimit), std::nullopt);

  // A hold this short ends before the tries run out, so the write succeeds late instead of
  // failing.
  board.hold_for(std::chrono::milliseconds(30));
  EXPECT_TRUE(board.write_text("later"));
  EXPECT_EQ(board.units(), (std::vector<uint16_t>{'l', 'a', 't', 'e', 'r', 0}));
}

TEST(ClientClipboardText, EachModeDoesItsOwnThing) {
  varo::log::Capture log;
  SimClipboard board;
  board.put_units({'o', 'l', 'd', 0});
  clipboard::Shared shared;
  clipboard::set_from_client(shared, board, "h\xc3\xa9llo", InputMode::dry_run);
  // Characters are counted, not bytes: the text is 6 bytes long because its accented letter takes
  // two.
  EXPECT_TRUE(log.has("input (dry-run, not injected): clipboard text of 5 character(s)"));
  EXPECT_EQ(board.read_text(clipboard::kLimit), "old");

  clipboard::Shared fresh;
  clipboard::set_from_client(fresh, board, "h\xc3\xa9llo", InputMode::inject);
  EXPECT_TRUE(log.has("clipboard: took 5 character(s) from the client"));
  EXPECT_EQ(board.read_text(clipboard::kLimit), "h\xc3\xa9llo");
  // What came from the client does not go back to it.
  std::lock_guard lock(fresh.mu);
  // The sync state remembers the text just taken, so offering the same text yields nothing to
  // send.
  EXPECT_EQ(fresh.sync.outgoing("h\xc3\xa9llo"), std::nullopt);
}

TEST(ClientClipboardText, AHeldClipboardDropsTheTextWithAWarning) {
  varo::log::Capture log;
  SimClipboard board;
  clipboard::Shared shared;
  board.hold_for(std::chrono::milliseconds(200));
  clipboard::set_from_client(shared, board, "text", InputMode::inject);
  EXPECT_TRUE(log.has("clipboard: another program is holding the clipboard"));
  // The success line must be absent too, since the text was dropped.
  EXPECT_FALSE(log.contains("took"));
}

}  // namespace
}  // namespace varopane::host
