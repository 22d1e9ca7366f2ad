// The clipboard's text, read and written as UTF-8. On X the clipboard is the CLIPBOARD
// selection: writing means owning it, so a written text lives while its owner (the host
// process, or the client window) runs; a number raised at each change of owner tells a
// watcher when to read again.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"

namespace varoplatform {

class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // Changes whenever the clipboard's content may have changed (ours included).
  virtual uint32_t sequence() = 0;
  // The text, or none: no text, a text its owner marked as not to be monitored (a password
  // manager's), one of more than `limit` bytes, or a clipboard that cannot be read.
  virtual std::optional<std::string> read_text(size_t limit) = 0;
  virtual varo::Status write_text(const std::string& text) = 0;
};

// The target a password manager offers beside its text so that clipboard monitors leave it.
inline constexpr const char* kPasswordHintTarget = "x-kde-passwordManagerHint";

// The CLIPBOARD selection of the X display `display_name` (empty: $DISPLAY): a thread of its
// own owns what we write and hands it out (INCR for large texts); reads convert to UTF-8 text
// on a window of our own; XFixes owner changes raise the sequence number.
varo::Result<std::unique_ptr<Clipboard>> open_x11_clipboard(const std::string& display_name);

// A clipboard in the shape of a system that keeps UTF-16 text in memory and locks the
// clipboard while a program reads or writes it: a test can hold it, put text without an end
// mark or with unpaired surrogates on it, and mark a text as not to be monitored. Opening
// tries five times, 10 ms apart.
class SimClipboard final : public Clipboard {
 public:
  uint32_t sequence() override;
  std::optional<std::string> read_text(size_t limit) override;
  varo::Status write_text(const std::string& text) override;

  // Another program's text, as UTF-16 units exactly (no end mark added).
  void put_units(std::vector<uint16_t> units, bool exclude_from_monitoring = false);
  // Another program holds the clipboard open for this long from now.
  void hold_for(std::chrono::milliseconds how_long);
  std::vector<uint16_t> units() const;  // what is on the clipboard, end mark included
  size_t opens() const;

 private:
  bool open();  // false after five refused tries
  mutable std::mutex mu_;
  std::optional<std::vector<uint16_t>> units_;
  bool excluded_ = false;
  uint32_t sequence_ = 1;
  std::chrono::steady_clock::time_point held_until_{};
  size_t opens_ = 0;
};

}  // namespace varoplatform
