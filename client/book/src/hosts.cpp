// The book of paired hosts: the hosts.json field tables of its records, the file's text, and
// the operations the window runs on the book.
#include "client/book/hosts.h"

#include <algorithm>

#include "base/text.h"
#include "link/identity/wire.h"
#include "protocol/session_setup.h"

namespace varopane::client::book {

namespace {

constexpr std::pair<KeyMapping, std::string_view> kKeyMappingWords[] = {{KeyMapping::Shortcuts, "shortcuts"},
                                                                        {KeyMapping::Literal, "literal"},
                                                                        {KeyMapping::Position, "position"}};
constexpr std::pair<ScaleMode, std::string_view> kScaleModeWords[] = {
    {ScaleMode::Fit, "fit"}, {ScaleMode::Fill, "fill"}, {ScaleMode::Native, "native"}};

// A word, or the object form {"word": null} that other writers of the file use for such values.
template <class E, std::size_t N>
varo::Status read_word(const varo::json::Value& in, E& out,
                       const std::pair<E, std::string_view> (&words)[N]) {
  const varo::json::Value::Object* object = in.if_object();
  if (!object) return varo::json::read_enum(in, out, words);
  if (object->size() != 1) return varo::json::invalid_value(in, "map with a single key");
  const auto& [word, value] = object->front();
  if (varo::Status s = varo::json::read_enum(varo::json::Value(word), out, words); !s) return s;
  if (!value.is_null()) return varo::json::invalid_type(value, "unit variant");
  return varo::ok();
}

}  // namespace

varo::Status json_read(const varo::json::Value& in, KeyMapping& out, const varo::json::ReadOptions&) {
  return read_word(in, out, kKeyMappingWords);
}
varo::json::Value json_write(const KeyMapping& in) {
  return varo::json::write_enum(in, kKeyMappingWords);
}

varo::Status json_read(const varo::json::Value& in, ScaleMode& out, const varo::json::ReadOptions&) {
  return read_word(in, out, kScaleModeWords);
}
varo::json::Value json_write(const ScaleMode& in) {
  return varo::json::write_enum(in, kScaleModeWords);
}

VARO_JSON_RECORD(HostSettings,
                 field("key_mapping", &HostSettings::key_mapping).when_missing(),
                 field("scale", &HostSettings::scale).when_missing(),
                 field("fullscreen", &HostSettings::fullscreen).when_missing(),
                 field("clipboard", &HostSettings::clipboard).when_missing(),
                 field("system_keys", &HostSettings::system_keys).when_missing(),
                 field("sound", &HostSettings::sound).when_missing(),
                 field("data_saver", &HostSettings::data_saver).when_missing(),
                 field("capture_for_games", &HostSettings::capture_for_games).when_missing(),
                 field("virtual_display", &HostSettings::virtual_display).when_missing(),
                 field("frame_rate", &HostSettings::frame_rate).when_missing(),
                 field("bitrate", &HostSettings::bitrate).when_missing(),
                 field("resolution", &HostSettings::resolution).when_missing(),
                 field("hdr", &HostSettings::hdr).when_missing())

VARO_JSON_RECORD(HostEntry,
                 field("host_id", &HostEntry::host_id),
                 field("name", &HostEntry::name),
                 field("service_url", &HostEntry::service_url),
                 field("wake", &HostEntry::wake).when_missing(),
                 field("nickname", &HostEntry::nickname).when_missing(),
                 field("platform", &HostEntry::platform).when_missing(),
                 field("last_connected", &HostEntry::last_connected).when_missing(),
                 // Empty settings are left out of the file, and a missing key means empty.
                 field("settings", &HostEntry::settings).when_missing().skip_if_default())

// ---- The book --------------------------------------------------------------------------------

const std::string& shown_name(const HostEntry& entry) {
  if (entry.nickname && !varo::trim_white_space(*entry.nickname).empty()) return *entry.nickname;
  return entry.name;
}

const HostEntry* HostBook::find(std::string_view typed) const {
  const std::string needle = varo::lower_case(varo::trim_white_space(typed));
  if (needle.empty()) return nullptr;
  const HostEntry* found = nullptr;
  for (const HostEntry& e : entries_) {
    // host_id is compared as stored: ids are lower-case hex, so a typed id in capitals is
    // lowered above and still meets them.
    const bool matches = e.host_id == needle || (needle.size() > 5 && e.host_id.starts_with(needle)) ||
                         varo::lower_case(shown_name(e)) == needle || varo::lower_case(e.name) == needle;
    if (!matches) continue;
    if (found) return nullptr;  // two hosts answer to the text: it names neither
    found = &e;
  }
  return found;
}

std::vector<HostEntry>::iterator HostBook::first_of(std::string_view host_id) {
  return std::find_if(entries_.begin(), entries_.end(), [&](const HostEntry& e) { return e.host_id == host_id; });
}

const HostEntry* HostBook::get(std::string_view host_id) const {
  auto it = std::find_if(entries_.begin(), entries_.end(), [&](const HostEntry& e) { return e.host_id == host_id; });
  return it == entries_.end() ? nullptr : &*it;
}

HostEntry& HostBook::to_front(std::vector<HostEntry>::iterator it) {
  std::rotate(entries_.begin(), it, it + 1);
  return entries_.front();
}

bool HostBook::remove(std::string_view host_id) {
  return std::erase_if(entries_, [&](const HostEntry& e) { return e.host_id == host_id; }) > 0;
}

const HostEntry& HostBook::upsert(std::string_view host_id, std::string_view name, std::string_view service_url) {
  auto it = first_of(host_id);
  if (it == entries_.end()) {
    HostEntry e;
    e.host_id = std::string(host_id);
    entries_.insert(entries_.begin(), std::move(e));
    it = entries_.begin();
  }
  HostEntry& entry = to_front(it);
  // The name comes from a pairing link, which anyone can write: it is shown in the host list.
  entry.name = varolink::wire::clean_name(name);
  entry.service_url = std::string(service_url);
  return entry;
}

bool HostBook::set_wake(std::string_view host_id, const WakeInfo& wake) {
  auto it = first_of(host_id);
  if (it == entries_.end() || it->wake == wake) return false;
  it->wake = wake;
  return true;
}

bool HostBook::set_settings(std::string_view host_id, const HostSettings& settings) {
  auto it = first_of(host_id);
  if (it == entries_.end() || it->settings == settings) return false;
  it->settings = settings;
  return true;
}

bool HostBook::mark_connected(std::string_view host_id, std::int64_t seconds, std::optional<std::string_view> platform) {
  auto it = first_of(host_id);
  if (it == entries_.end()) return false;
  HostEntry& entry = to_front(it);
  entry.last_connected = seconds;
  if (platform) entry.platform = std::string(*platform);
  return true;
}

varo::Status json_read(const varo::json::Value& in, HostBook& out, const varo::json::ReadOptions& options) {
  std::vector<HostEntry> entries;
  if (varo::Status s = varo::json::json_read(in, entries, options); !s) return s;
  // A hand-edited file may give a name of any length; the window draws names whole, and gave up
  // (an ImGui assertion) on one of 20,000 characters. Pairing gives at most 32 characters.
  constexpr std::size_t longest = 256;  // bytes
  for (auto& e : entries) {
    if (e.name.size() > longest) e.name = std::string(varo::utf8_cut(e.name, longest));
    if (e.nickname && e.nickname->size() > longest) e.nickname = std::string(varo::utf8_cut(*e.nickname, longest));
  }
  out = HostBook(std::move(entries));
  return varo::ok();
}
varo::json::Value json_write(const HostBook& in) { return varo::json::json_write(in.entries()); }

namespace hosts {

// A state file's limits: no text longer than varo::json::kStateTextBytes.
varo::Result<HostBook> parse(std::string_view text) {
  return varo::json::from_text<HostBook>(text, varo::json::state_file_options());
}

std::string to_json(const HostBook& book) {
  // The records' tables give the file's member order; the writer keeps it.
  return varo::json::to_pretty_text(book, {varo::json::KeyOrder::AsHeld});
}

}  // namespace hosts

std::vector<std::string> client_features() { return varoproto::setup::client_features(true, true); }

}  // namespace varopane::client::book
