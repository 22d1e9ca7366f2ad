// The control pipe's lines: what the host takes as a command and what a caller takes as a reply.
#include "host/session/control_records.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace varopane::host::control {
namespace {

// Used where an id only has to survive a round trip. Reading sets no such length: ReadingRules
// below takes "abc" as a device id.
const std::string kId = "7c217c217c217c217c217c217c217c217c217c217c217c217c217c217c217c21";

// The first three checks compare whole lines byte for byte, so key order, the lack of spaces and
// the closing newline are all fixed. The newline matters most: serve_connection keeps reading
// until it sees one.
TEST(ControlCommand, WrittenTagFirstAndReadBack) {
  EXPECT_EQ(command_line(command::Approve{kId}), "{\"t\":\"approve\",\"device_id\":\"" + kId + "\"}\n");
  EXPECT_EQ(command_line(command::State{}), "{\"t\":\"state\"}\n");
  // The two flags differ on purpose: if the writer swapped them, the text would no longer match.
  EXPECT_EQ(command_line(command::ChangeSettings{{true, false, 45}}),
            "{\"t\":\"settings\",\"settings\":{\"cover_screens\":true,\"lock_when_ended\":false,\"idle_minutes\":45}}\n");
  // A new command type has to be added here by hand; nothing makes the list follow the variant.
  // The last entry carries 4294967295, the largest 32-bit unsigned value, to show that
  // idle_minutes keeps its full range both ways.
  const Command all[] = {command::State{},      command::BeginPairing{}, command::ShowPairing{},
                         command::CancelPairing{}, command::Approve{kId},   command::Deny{kId},
                         command::Forget{kId},  command::Disconnect{},   command::Quit{},
                         command::Restart{},    command::ChangeSettings{{false, true, 4294967295u}}};
  for (const auto& c : all) {
    auto back = read_command(command_line(c));
    ASSERT_TRUE(back) << command_line(c) << back.error().text();
    // Equality is judged through describe(), so a field that describe() left out could be lost
    // without failing here.
    EXPECT_EQ(describe(*back), describe(c));
  }
}

// Unknown keys are skipped, nested values included, and the tag may stand anywhere, but a repeated
// known key, a tag in the wrong case or a second object after the first is malformed. Keys missing
// inside "settings" read as false or 0, so a sender that gives only idle_minutes also asks for
// both flags to be off. The "settings" object itself is required. idle_minutes must be a whole
// number from 0 to 4294967295: 4294967296, -1 and 1.5 are refused, not clamped or rounded.
TEST(ControlCommand, ReadingRules) {
  struct Case {
    std::string text;
    std::optional<std::string> read;  // describe() of the command, none when malformed
  } cases[] = {
      {R"({"device_id":"abc","t":"approve"})", "approve abc"},
      {R"({"t":"state","device_id":"abc","x":[1,{"y":2}]})", "state"},
      {"{\"t\":\"quit\"}\r\n \t", "quit"},
      {R"({"t":"settings","settings":{}})", "settings cover_screens=false lock_when_ended=false idle_minutes=0"},
      {R"({"t":"settings","settings":{"idle_minutes":4294967295,"other":null}})",
       "settings cover_screens=false lock_when_ended=false idle_minutes=4294967295"},
      {R"({"t":"State"})", std::nullopt},
      {R"({"t":"sleep"})", std::nullopt},
      {R"({"t":"state","t":"state"})", std::nullopt},
      {R"({"device_id":"abc"})", std::nullopt},
      {R"({"t":5})", std::nullopt},
      {R"({"t":"approve"})", std::nullopt},
      {R"({"t":"approve","device_id":5})", std::nullopt},
      {R"({"t":"approve","device_id":"a","device_id":"a"})", std::nullopt},
      {R"(["approve","abc"])", std::nullopt},
      {R"({"t":"settings","settings":{"idle_minutes":-1}})", std::nullopt},
      {R"({"t":"settings","settings":{"idle_minutes":1.5}})", std::nullopt},
      {R"({"t":"settings","settings":{"idle_minutes":4294967296}})", std::nullopt},
      {R"({"t":"settings","settings":{"cover_screens":null}})", std::nullopt},
      {R"({"t":"settings","settings":{"lock_when_ended":true,"lock_when_ended":true}})", std::nullopt},
      {R"({"t":"settings"})", std::nullopt},
      {"{\"t\":\"state\"}\n{\"t\":\"quit\"}\n", std::nullopt},
      {"{\"t\":\"state\"", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_command(c.text);
    if (c.read) {
      // Stops the test on a failed read, because the next line dereferences the result.
      ASSERT_TRUE(got) << c.text << ": " << got.error().text();
      EXPECT_EQ(describe(*got), *c.read) << c.text;
    } else {
      // The streamed message is evaluated only when the expectation fails, that is when a command
      // was read, so dereferencing got here never touches an empty result.
      EXPECT_FALSE(got) << c.text << " read as " << describe(*got);
    }
  }
}

// The smallest useful snapshot: optional parts stay unset and flags and counts keep their
// defaults. Tests start from it and change only what they are about.
Snapshot quiet_host() {
  Snapshot s;
  s.host_name = "Study PC";
  s.device_id = kId;
  s.service_url = "https://signal.example";
  s.source = "display";
  s.input = "inject";
  return s;
}

// Unset parts such as the session, the request and the pairing link leave no key at all, while
// false, 0 and the empty paired list are still written. The list has to be, since read_reply
// refuses a state without "paired".
TEST(ControlReply, QuietHostIsWrittenWithItsThirteenKeysInOrder) {
  EXPECT_EQ(reply_line(Reply{std::nullopt, quiet_host()}),
            "{\"state\":{\"host_name\":\"Study PC\",\"device_id\":\"" + kId +
                "\",\"service_url\":\"https://signal.example\",\"as_service\":false,\"service_connected\":false,"
                "\"sessions\":0,\"pairing_open\":false,\"source\":\"display\",\"input\":\"inject\",\"paired\":[],"
                "\"may_manage\":false,\"settings\":{\"cover_screens\":false,\"lock_when_ended\":false,\"idle_minutes\":0},"
                "\"can_cover\":false}}\n");
  // With an error set, its key comes before the state. A refusal can still carry a snapshot, as
  // answer() does for a caller in the same session.
  auto refused = reply_line(Reply{"this host is another user's", quiet_host()});
  EXPECT_TRUE(refused.starts_with("{\"error\":\"this host is another user's\",\"state\":{")) << refused;
}

// Fields are moved away from their defaults so that a key lost in writing or reading breaks the
// final comparison.
TEST(ControlReply, FullSnapshotReadsBackAsWritten) {
  Snapshot s = quiet_host();
  s.as_service = true;
  s.program = "1234-1700000000000000000";
  s.service_connected = true;
  // The quotes and the newline inside this text must come out escaped, or the reply would break
  // into two lines.
  s.service_error = "the service is unreachable: \"x\"\n";
  s.sessions = 1;
  s.pairing_open = true;
  s.session = SessionInfo{"Laptop", "loopback", true, StreamInfo{1920, 1080, "display", 2, 20000000, 59.94, 8123.5},
                          4, 60, 3.25, std::nullopt};
  // One device with a pairing time and one without, to cover both written forms; the second name
  // also carries a character outside ASCII.
  s.paired = {{kId, "Laptop", 1796000000}, {std::string(64, 'b'), "Phone ☎", std::nullopt}};
  s.may_manage = true;
  s.pairing_link = "varopane://pair?v=1&host=x";
  s.request = Request{std::string(64, 'c'), "Tablet", "482915", 59};
  s.log = {"first line", "ünïcode"};
  s.settings = {true, true, 15};
  s.can_cover = true;
  s.privacy_problem = "could not lock";
  Reply reply{"refused", s};
  auto line = reply_line(reply);
  // The first newline found is also the last character, so the line holds exactly one.
  EXPECT_EQ(line.find('\n'), line.size() - 1);
  auto back = read_reply(line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_EQ(*back, reply);
  // A device without a pairing time is written with two keys.
  EXPECT_NE(line.find("{\"device_id\":\"" + std::string(64, 'b') + "\",\"name\":\"Phone ☎\"}"), std::string::npos);
}

// JSON has no form for NaN or infinity, so the writer has to replace them.
TEST(ControlReply, NumbersThatAreNotFinite) {
  Snapshot s = quiet_host();
  s.session = SessionInfo{"Laptop", "relay", false,
                          StreamInfo{1280, 720, "display", 0, 1, std::numeric_limits<double>::quiet_NaN(), INFINITY},
                          9, -INFINITY, std::nullopt, std::nullopt};
  auto line = reply_line(Reply{std::nullopt, s});
  // The client's own figure reads back absent; the stream's figures as 0, so the reply stays
  // readable.
  EXPECT_NE(line.find("\"client_fps\":null"), std::string::npos) << line;
  auto back = read_reply(line);
  ASSERT_TRUE(back) << back.error().text();
  EXPECT_FALSE(back->state.session->client_fps);
  // A null would not do for these two: ReadingRules shows that "fps":null inside a stream makes
  // the whole reply unreadable.
  EXPECT_EQ(back->state.session->stream->fps, 0);
  EXPECT_EQ(back->state.session->stream->kbps, 0);
}

TEST(ControlReply, ReadingRules) {
  // Leaves out "paired" so that cases can supply it or omit it. The case with -1 sessions cuts
  // this text before "sessions", because adding a second key would be refused as a duplicate and
  // the sign never tested.
  const std::string base = R"("host_name":"h","device_id":"d","service_url":"u","as_service":false,)"
                           R"("service_connected":true,"sessions":0,"pairing_open":false,"source":"display",)"
                           R"("input":"inject","may_manage":true)";
  auto state = [&](const std::string& more) { return "{\"state\":{" + base + more + "}}"; };
  // Null stands for absent only in the optional parts: error, session, request, service_error and
  // paired_at. For log, settings, program and can_cover a null is refused, though the key may be
  // missing. Whole-number fields refuse 30.5, and sessions refuses -1, but a stream's width and
  // bitrate may be negative.
  struct Case {
    std::string text;
    bool reads;
  } cases[] = {
      {state(R"(,"paired":[])"), true},
      {"  " + state(R"(,"paired":[])") + "\r\n", true},
      {R"({"error":null,"state":{)" + base + R"(,"paired":[]}})", true},
      {state(R"(,"paired":[],"future":{"a":[1,{"b":null}]},"more":[{}])"), true},
      {state(R"(,"paired":[],"session":null,"request":null,"service_error":null)"), true},
      {state(R"(,"paired":[{"device_id":"x","name":"y","paired_at":null}])"), true},
      {state(R"(,"paired":[],"session":{"client_name":"c","path":"relay","paused":false,"rtt_ms":3,"client_fps":30,"stream":{"width":-1,"height":2,"source":"s","display":0,"bitrate":-5,"fps":30,"kbps":1e3}})"), true},
      {R"({"state":null})", false},
      {R"({"error":"x"})", false},
      {state(""), false},  // no paired
      {state(R"(,"paired":[],"log":null)"), false},
      {state(R"(,"paired":[],"can_cover":null)"), false},
      {state(R"(,"paired":[],"settings":null)"), false},
      {state(R"(,"paired":[],"program":null)"), false},
      {state(R"(,"paired":[],"sessions":1)"), false},  // twice
      {"{\"state\":{" + base.substr(0, base.find(",\"sessions\"")) + R"(,"sessions":-1,"pairing_open":false,"source":"display","input":"inject","may_manage":true,"paired":[]}})", false},
      {state(R"(,"paired":[],"request":{"device_id":"x","name":"y","code":"1","seconds_left":30.5})"), false},
      {state(R"(,"paired":[],"session":{"client_name":"c","path":"relay","paused":false,"rtt_ms":30.5})"), false},
      {state(R"(,"paired":[],"session":{"client_name":"c","path":"relay","paused":false,"rtt_ms":3,"stream":{"width":1,"height":2,"source":"s","display":0,"bitrate":5,"fps":null,"kbps":1}})"), false},
      {state(R"(,"paired":[1])"), false},
      {state(R"(,"paired":[])") + R"({"state":{}})", false},
      {"[" + state(R"(,"paired":[])") + "]", false},
      {"", false},
      {state(R"(,"paired":[])").substr(0, 40), false},
  };
  for (const auto& c : cases) {
    auto got = read_reply(c.text);
    // The error text is asked for only when the read failed; a reply that was wrongly accepted
    // prints just its own text.
    EXPECT_EQ(bool(got), c.reads) << c.text << (got ? "" : ": " + got.error().text());
  }
  // Keys with a value of their own when absent.
  auto plain = read_reply(state(R"(,"paired":[])"));
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->state.program, "");
  EXPECT_TRUE(plain->state.log.empty());
  EXPECT_EQ(plain->state.settings, Settings{});
  EXPECT_FALSE(plain->state.can_cover);
  // A description that says what is wrong, for "the host's answer was not understood: ...".
  auto empty = read_reply("");
  ASSERT_FALSE(empty);
  // Only a fragment is matched, so the rest of the message may change freely.
  EXPECT_NE(empty.error().text().find("EOF"), std::string::npos) << empty.error().text();
  // Only "paired" is missing here, so the message has to name that key.
  auto missing = read_reply(state(""));
  EXPECT_NE(missing.error().text().find("paired"), std::string::npos) << missing.error().text();
}

}  // namespace
}  // namespace varopane::host::control
