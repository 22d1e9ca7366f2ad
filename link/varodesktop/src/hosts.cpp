// The hosts.json field tables of the paired-host records.
#include "varodesktop/hosts.h"

namespace varodesktop {

namespace {

// One table serves both directions, so a word that is written can be read again. The words are
// part of the file format: changing one makes entries already stored unreadable.
constexpr std::pair<KeyMapping, std::string_view> kKeyMappingWords[] = {{KeyMapping::Shortcuts, "shortcuts"},
                                                                        {KeyMapping::Literal, "literal"},
                                                                        {KeyMapping::Position, "position"}};
// A new mode needs its word here as well, because reading and writing both look it up in this
// table.
constexpr std::pair<ScaleMode, std::string_view> kScaleModeWords[] = {
    {ScaleMode::Fit, "fit"}, {ScaleMode::Fill, "fill"}, {ScaleMode::Native, "native"}};

// A word, or the object form {"word": null} that other writers of the file use for such values.
template <class E, std::size_t N>
varo::Status read_word(const varo::json::Value& in, E& out,
                       const std::pair<E, std::string_view> (&words)[N]) {
  // Anything that is not an object, a number for instance, goes to read_enum, which reports the
  // error itself.
  const varo::json::Value::Object* object = in.if_object();
  if (!object) return varo::json::read_enum(in, out, words);
  // The size is checked before front() is used, as an empty object has no first member. Two words
  // are refused too, since neither could be preferred.
  if (object->size() != 1) return varo::json::invalid_value(in, "map with a single key");
  const auto& [word, value] = object->front();
  // The key is wrapped as a JSON string so that both forms share one lookup and its errors. It
  // comes before the null check, so {"stretch": 1} is reported as an unknown word. By then out may
  // already hold the new value, so a caller should use it only on success.
  if (varo::Status s = varo::json::read_enum(varo::json::Value(word), out, words); !s) return s;
  if (!value.is_null()) return varo::json::invalid_type(value, "unit variant");
  return varo::ok();
}

}  // namespace

varo::Status json_read(const varo::json::Value& in, KeyMapping& out, const varo::json::ReadOptions&) {
  return read_word(in, out, kKeyMappingWords);
}
// The bare word is written even when the value was read from the object form, so saving brings an
// entry to one form.
varo::json::Value json_write(const KeyMapping& in) {
  return varo::json::write_enum(in, kKeyMappingWords);
}

varo::Status json_read(const varo::json::Value& in, ScaleMode& out, const varo::json::ReadOptions&) {
  return read_word(in, out, kScaleModeWords);
}
varo::json::Value json_write(const ScaleMode& in) {
  return varo::json::write_enum(in, kScaleModeWords);
}

// A missing key leaves its option unset, which is not the same as false or 0. Records can also be
// read from an array whose values go by position, so the order of the fields is part of the
// format: add new ones at the end.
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

}  // namespace varodesktop
