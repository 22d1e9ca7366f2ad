// The control pipe's records as JSON, through the one reader and writer of the system.
#include "host/session/control_records.h"

#include <cmath>

namespace varopane::host::control {

namespace {
// Passed to every write in this file so that members go out in the order the tables or the caller
// put them. command_line depends on it to keep "t" ahead of a command's own fields.
const varo::json::WriteOptions in_order{varo::json::KeyOrder::AsHeld};
}

namespace command {
// Commands without fields still need a table, because command_line calls to_value on whichever
// alternative is held. An empty table adds no members, so a State command goes out with nothing
// but its "t".
VARO_JSON_OBJECT_RECORD(State)
VARO_JSON_OBJECT_RECORD(BeginPairing)
VARO_JSON_OBJECT_RECORD(ShowPairing)
VARO_JSON_OBJECT_RECORD(CancelPairing)
VARO_JSON_OBJECT_RECORD(Approve, field("device_id", &Approve::device_id))
VARO_JSON_OBJECT_RECORD(Deny, field("device_id", &Deny::device_id))
VARO_JSON_OBJECT_RECORD(Forget, field("device_id", &Forget::device_id))
VARO_JSON_OBJECT_RECORD(Disconnect)
VARO_JSON_OBJECT_RECORD(Quit)
VARO_JSON_OBJECT_RECORD(Restart)
VARO_JSON_OBJECT_RECORD(ChangeSettings, field("settings", &ChangeSettings::settings))
VARO_JSON_TAGGED(Command, "t", "state", "begin_pairing", "show_pairing", "cancel_pairing", "approve", "deny", "forget",
                 "disconnect", "quit", "restart", "settings")
}  // namespace command

// The quoted keys are the names used on the pipe, for writing and reading alike, so changing one
// changes what the other end must send and understand. The member can be renamed freely as long as
// its key stays.
VARO_JSON_OBJECT_RECORD(Device, field("device_id", &Device::device_id), field("name", &Device::name),
                        field("paired_at", &Device::paired_at))
VARO_JSON_OBJECT_RECORD(Request, field("device_id", &Request::device_id), field("name", &Request::name),
                        field("code", &Request::code), field("seconds_left", &Request::seconds_left))
VARO_JSON_OBJECT_RECORD(StreamInfo, field("width", &StreamInfo::width), field("height", &StreamInfo::height),
                        field("source", &StreamInfo::source), field("display", &StreamInfo::display),
                        field("bitrate", &StreamInfo::bitrate), field("fps", &StreamInfo::fps),
                        field("kbps", &StreamInfo::kbps))
VARO_JSON_OBJECT_RECORD(SessionInfo, field("client_name", &SessionInfo::client_name),
                        field("path", &SessionInfo::path), field("paused", &SessionInfo::paused),
                        field("stream", &SessionInfo::stream), field("rtt_ms", &SessionInfo::rtt_ms),
                        field("client_fps", &SessionInfo::client_fps),
                        field("client_decode_ms", &SessionInfo::client_decode_ms),
                        field("client_frame_age_ms", &SessionInfo::client_frame_age_ms))
VARO_JSON_OBJECT_RECORD(
    Snapshot, field("host_name", &Snapshot::host_name), field("device_id", &Snapshot::device_id),
    field("service_url", &Snapshot::service_url), field("as_service", &Snapshot::as_service),
    field("program", &Snapshot::program).when_missing(std::string()).skip_if_default(),
    field("service_connected", &Snapshot::service_connected), field("service_error", &Snapshot::service_error),
    field("sessions", &Snapshot::sessions), field("pairing_open", &Snapshot::pairing_open),
    field("source", &Snapshot::source), field("input", &Snapshot::input), field("session", &Snapshot::session),
    field("paired", &Snapshot::paired), field("may_manage", &Snapshot::may_manage),
    field("pairing_link", &Snapshot::pairing_link), field("request", &Snapshot::request),
    field("log", &Snapshot::log).when_missing(std::vector<std::string>()).skip_if_default(),
    field("settings", &Snapshot::settings).when_missing(Settings()), field("can_cover", &Snapshot::can_cover).when_missing(false),
    field("privacy_problem", &Snapshot::privacy_problem))
VARO_JSON_OBJECT_RECORD(Reply, field("error", &Reply::error), field("state", &Reply::state))

std::string_view command_tag(const Command& command) {
  // Looked up by the variant's index, so the order must match the alternatives of Command as well
  // as the tag list given to VARO_JSON_TAGGED. Index 4 yields "approve", for example; a command
  // inserted in the middle needs its tag at the same place in both lists, or commands would be
  // written under a neighbour's name. The array is static and holds literals, so the returned view
  // outlives the command.
  static constexpr std::string_view tags[] = {"state",  "begin_pairing", "show_pairing", "cancel_pairing",
                                              "approve", "deny",         "forget",       "disconnect",
                                              "quit",    "restart",      "settings"};
  return tags[command.index()];
}

// Gives one line of plain text, not JSON: the tag, then the details of the alternative held. A
// variant holds one alternative at a time, so at most one of the branches below adds anything;
// approving device "a1" gives "approve a1", and quitting gives just "quit".
std::string describe(const Command& command) {
  std::string s(command_tag(command));
  if (auto* a = std::get_if<command::Approve>(&command)) s += " " + a->device_id;
  if (auto* d = std::get_if<command::Deny>(&command)) s += " " + d->device_id;
  if (auto* f = std::get_if<command::Forget>(&command)) s += " " + f->device_id;
  // Settings are spelled out by hand, for instance "settings cover_screens=true
  // lock_when_ended=false idle_minutes=10". A new setting does not show up here until it is added
  // to this expression.
  if (auto* c = std::get_if<command::ChangeSettings>(&command))
    s += std::string(" cover_screens=") + (c->settings.cover_screens ? "true" : "false") +
         " lock_when_ended=" + (c->settings.lock_when_ended ? "true" : "false") +
         " idle_minutes=" + std::to_string(c->settings.idle_minutes);
  return s;
}

bool is_state(const Command& command) { return std::holds_alternative<command::State>(command); }

// Builds the object by hand instead of converting the whole Command, which fixes the place of the
// tag. Approving device "a1" produces the members "t":"approve" and then "device_id":"a1",
// followed by a newline that ends the record.
std::string command_line(const Command& command) {
  // "t" first, then the command's own fields in their table's order.
  varo::json::Value::Object members;
  members.emplace_back("t", varo::json::Value(command_tag(command)));
  // The visitor receives the concrete alternative, so its own table is used and not the tagged
  // one; the tag is therefore written once, by the line above.
  varo::json::Value fields = std::visit([](const auto& c) { return varo::json::to_value(c); }, command);
  // The members are moved out of fields, which must not be read after this loop.
  if (auto* own = fields.if_object())
    for (auto& member : *own) members.push_back(std::move(member));
  return varo::json::write(varo::json::Value(std::move(members)), in_order) + "\n";
}

// Works in two stages, each with its own error: the text must be JSON, then the value must fit a
// known command. A text such as ["state"] passes the first stage and is turned away by the object
// check before the typed reader sees it.
varo::Result<Command> read_command(std::string_view text) {
  auto value = varo::json::parse(text);
  if (!value) return std::move(value).error();
  // Only the object form: the reader of tagged records would take an array too.
  if (!value->if_object()) return varo::json::invalid_type(*value, "a command object");
  return varo::json::from_value<Command>(*value);
}

// JSON has no way to write NaN or infinity, so a stream's measured rates are checked before the
// reply becomes text. The usual reply, with finite rates or no stream, is written straight from
// the caller's object without a copy.
std::string reply_line(const Reply& reply) {
  // Both levels are optional; the test stops at the first one that is absent and falls through to
  // the plain write.
  if (reply.state.session && reply.state.session->stream) {
    const StreamInfo& s = *reply.state.session->stream;
    if (!std::isfinite(s.fps) || !std::isfinite(s.kbps)) {
      // The caller's reply is const, so the repair is made on a copy. The two rates are judged
      // separately: an fps of NaN beside a kbps of 4200 goes out as 0 and 4200.
      Reply copy = reply;
      StreamInfo& c = *copy.state.session->stream;
      if (!std::isfinite(c.fps)) c.fps = 0;
      if (!std::isfinite(c.kbps)) c.kbps = 0;
      return varo::json::to_text(copy, in_order) + "\n";
    }
  }
  return varo::json::to_text(reply, in_order) + "\n";
}

// Unlike read_command there is no object check here, since Reply is a plain record without a tag;
// the shape is left to from_value. Errors from either stage reach the caller unchanged.
varo::Result<Reply> read_reply(std::string_view text) {
  auto value = varo::json::parse(text);
  if (!value) return std::move(value).error();
  return varo::json::from_value<Reply>(*value);
}

}  // namespace varopane::host::control
