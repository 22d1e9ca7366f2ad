// The client's book of paired hosts as hosts.json keeps it: one entry per host with its wake
// details and the choices remembered for it, newest first, and the operations on the book.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "protocol/records.h"

namespace varopane::client::book {

// What the host last sent in its "wake" message, kept as received.
using WakeInfo = varoproto::WakeInfo;

// How the client's keys reach the host (file words "shortcuts", "literal", "position").
enum class KeyMapping { Shortcuts, Literal, Position };
// How the picture fits the window (file words "fit", "fill", "native").
enum class ScaleMode { Fit, Fill, Native };

// The client's remembered choices for one host; unset means the window's own option or default.
struct HostSettings {
  std::optional<KeyMapping> key_mapping;
  std::optional<ScaleMode> scale;
  std::optional<bool> fullscreen;
  std::optional<bool> clipboard;
  std::optional<bool> system_keys;
  std::optional<bool> sound;
  std::optional<bool> data_saver;
  std::optional<bool> capture_for_games;
  std::optional<bool> virtual_display;
  std::optional<std::uint32_t> frame_rate;
  std::optional<std::int64_t> bitrate;
  std::optional<std::uint32_t> resolution;
  std::optional<bool> hdr;

  bool empty() const { return *this == HostSettings{}; }
  friend bool operator==(const HostSettings&, const HostSettings&) = default;
};

// One paired host.
struct HostEntry {
  std::string host_id;      // the host's DeviceId as 64 lower-case hex digits: the book's key
  std::string name;         // as learnt at pairing
  std::string service_url;  // the signalling service through which the host is reached
  std::optional<WakeInfo> wake;
  std::optional<std::string> nickname;         // shown in place of name when it holds more than blanks
  std::optional<std::string> platform;         // from the host's welcome, e.g. "windows"
  std::optional<std::int64_t> last_connected;  // seconds since 1970-01-01 UTC
  HostSettings settings;
  friend bool operator==(const HostEntry&, const HostEntry&) = default;
};

// The paired hosts, the most recently paired or connected first. Entries with the same host_id
// do not arise from these operations, but a hand-edited file may hold them: lookups take the
// first, remove drops them all. References returned stay valid until the book next changes.
// Used on the window's thread only.
class HostBook {
 public:
  HostBook() = default;
  explicit HostBook(std::vector<HostEntry> entries) : entries_(std::move(entries)) {}

  const std::vector<HostEntry>& entries() const { return entries_; }
  bool empty() const { return entries_.empty(); }

  // The one entry a name typed by the user means: its host_id, a host_id prefix of more than 5
  // bytes, its shown name or its name, both in any letter case (white space around the typed
  // text does not count). None when nothing or more than one entry matches.
  const HostEntry* find(std::string_view typed) const;
  // The first entry with this host_id.
  const HostEntry* get(std::string_view host_id) const;
  // Drops every entry with this host_id; true when the book changed.
  bool remove(std::string_view host_id);
  // After a pairing: the host's entry with the new name (cleaned as every peer's name is) and
  // service address, its other fields kept, first in the book.
  const HostEntry& upsert(std::string_view host_id, std::string_view name, std::string_view service_url);
  // Keeps the host's wake details; true when the stored value changed.
  bool set_wake(std::string_view host_id, const WakeInfo& wake);
  // Keeps the choices made for the host in a session; true when they changed.
  bool set_settings(std::string_view host_id, const HostSettings& settings);
  // Records a connection (seconds since 1970 UTC) and the host's platform word when given, and
  // puts the entry first; false when no entry has this host_id.
  bool mark_connected(std::string_view host_id, std::int64_t seconds, std::optional<std::string_view> platform);

  friend bool operator==(const HostBook&, const HostBook&) = default;

 private:
  std::vector<HostEntry>::iterator first_of(std::string_view host_id);
  // Moves the entry to the front and returns it there.
  HostEntry& to_front(std::vector<HostEntry>::iterator it);

  std::vector<HostEntry> entries_;
};

// The name an entry is shown and matched by: the nickname when it holds more than white space,
// else the name.
const std::string& shown_name(const HostEntry& entry);

namespace hosts {

// The book in a hosts.json text; the reader's error (naming the field) for the first problem.
// Nothing of a partly read book is kept.
varo::Result<HostBook> parse(std::string_view text);
// The hosts.json text of a book: two-space indents, members in their record's order, unset
// ones left out, no line feed after the closing bracket.
std::string to_json(const HostBook& book);

}  // namespace hosts

// The feature words the client announces in its hello, in their fixed order (the protocol's list,
// with clipboard and controllers).
std::vector<std::string> client_features();

// The two enumerations read from their word, or from an object whose one key is the word and
// whose value is null; they are written as the word.
VARO_JSON_DECLARE(KeyMapping);
VARO_JSON_DECLARE(ScaleMode);
VARO_JSON_DECLARE(HostSettings);
VARO_JSON_DECLARE(HostEntry);
// The book is the array of its entries, so varo::json::read_state_file<HostBook> reads hosts.json.
VARO_JSON_DECLARE(HostBook);

}  // namespace varopane::client::book
