// Signalling messages and service frames: their JSON both ways, the handshake signatures
// the client's check of the host's answer, and name cleaning.
#include "link/identity/identity.h"
#include "link/identity/labels.h"
#include "link/identity/wire.h"
#include "link/identity/hex.h"
#include "link/identity/digest.h"
#include "link/identity/secret.h"
#include "link/identity/random.h"
#include "link/identity/derived_ids.h"

#include <gtest/gtest.h>
#include <testkit/testkit.h>

using namespace varolink;
using namespace varolink::wire;
namespace json = varo::json;
namespace tk = varo::testkit;

namespace {

constexpr std::uint64_t kNow = 1765000000000;  // ms

std::array<std::uint8_t, 16> nonce_of(std::uint8_t b) {
  std::array<std::uint8_t, 16> n{};
  n.fill(b);
  return n;
}

// Text that is not JSON and JSON that is not a signal both give nullopt, so the cases below cannot
// tell the two apart.
std::optional<Signal> read_signal(std::string_view text) {
  auto v = json::parse(text);
  if (!v) return std::nullopt;
  return signal_from_value(*v);
}

}  // namespace

TEST(SignalJson, WritesCompactSortedObjects) {
  Hello h{1, "aa", "PC", "bb", 5, std::string("cc"), false, "dd"};
  // The members come out in alphabetical order whatever their order in the struct, and resume is
  // left out while it is false.
  EXPECT_EQ(json::write(signal_to_value(Signal(h))),
            R"({"id":"aa","name":"PC","nonce":"bb","pair":"cc","sig":"dd","t":"hello","ts":5,"v":1})");
  h.pair.reset();
  h.resume = true;
  // The quote, the backslash and the control byte 0x01 have to be escaped, while the two UTF-8
  // bytes of é pass through unchanged.
  h.name = "a\"b\\c\x01\xC3\xA9";
  EXPECT_EQ(json::write(signal_to_value(Signal(h))),
            R"({"id":"aa","name":"a\"b\\c\u0001é","nonce":"bb","resume":true,"sig":"dd","t":"hello","ts":5,"v":1})");
  EXPECT_EQ(json::write(signal_to_value(Signal(Welcome{1, "i", "n", "o", "s"}))),
            R"({"id":"i","name":"n","nonce":"o","sig":"s","t":"welcome","v":1})");
  EXPECT_EQ(json::write(signal_to_value(Signal(Reject{"not_paired", "o", "s"}))),
            R"({"nonce":"o","reason":"not_paired","sig":"s","t":"reject"})");
  EXPECT_EQ(json::write(signal_to_value(Signal(Cands{3, {"1.2.3.4:5", "[::1]:6"}, "m"}))),
            R"({"list":["1.2.3.4:5","[::1]:6"],"mac":"m","round":3,"t":"cands"})");
  // Reading back what was written must give an equal signal for each kind. The round
  // 18446744073709551615 is the largest 64-bit unsigned value and would not survive a detour
  // through a double or a signed integer; the empty list must stay a list.
  for (const Signal& s : {Signal(Hello{1, "aa", "PC", "bb", 5, std::string("cc"), true, "dd"}),
                          Signal(Welcome{1, "i", "n", "o", "s"}), Signal(Reject{"r", "o", "s"}),
                          Signal(Cands{18446744073709551615u, {}, "m"})}) {
    auto back = signal_from_value(signal_to_value(s));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
  }
}

TEST(SignalJson, ReadsByTheMemberRules) {
  // The text has neither the version nor the braces, so each case can add its own members before
  // closing the object.
  const std::string base = R"("id":"aa","name":"n","nonce":"bb","sig":"dd","t":"hello","ts":0)";
  struct Case {
    std::string text;
    bool readable;
  };
  // Reading checks form, not meaning: version 2 is readable here and is turned down later by
  // check_hello. The version has to be an integer that fits 32 bits, so 4294967295 passes and
  // 4294967296 does not. In the array form the values stand in a fixed order, for a hello the
  // kind, v, id, name, nonce, ts, pair, resume and sig, and one too few or too many is refused.
  const Case cases[] = {
      {"{" + base + R"(,"v":1})", true},
      {"{" + base + R"(,"v":1,"pair":null})", true},
      {"{" + base + R"(,"v":1,"resume":null})", false},
      {"{" + base + R"(,"v":1,"resume":1})", false},
      {"{" + base + R"(,"v":2})", true},
      {"{" + base + R"(,"v":1.0})", false},
      {"{" + base + R"(,"v":-1})", false},
      {"{" + base + R"(,"v":4294967296})", false},
      {"{" + base + R"(,"v":4294967295})", true},
      {"{" + base + "}", false},                              // no v
      {"{" + base + R"(,"v":1,"mac":"x","zz":[1]})", true},  // unknown members are skipped
      {R"({"t":"hello2","v":1})", false},
      {R"({"v":1})", false},
      {R"({"t":1})", false},
      {R"("hello")", false},
      {R"({"t":"cands","round":1,"list":[],"mac":"m"})", true},
      {R"({"t":"cands","round":1,"list":["a",1],"mac":"m"})", false},
      {R"({"t":"cands","round":1,"list":["1","2","3","4","5","6","7","8","9","10","11","12","13"],"mac":"m"})", true},
      {R"({"t":"cands","round":-1,"list":[],"mac":"m"})", false},
      {R"({"t":"cands","round":18446744073709551616,"list":[],"mac":"m"})", false},
      {R"({"t":"reject","reason":"x","nonce":"n"})", false},
      {R"(["hello",1,"aa","n","bb",0,null,false,"dd"])", true},
      {R"(["hello",1,"aa","n","bb",0,null,false])", false},
      {R"(["hello",1,"aa","n","bb",0,null,false,"dd","extra"])", false},
      {R"(["reject","r","n","s"])", true},
  };
  for (const auto& c : cases) EXPECT_EQ(read_signal(c.text).has_value(), c.readable) << c.text;

  auto plain = read_signal("{" + base + R"(,"v":1})");
  ASSERT_TRUE(plain && plain->get<Hello>());
  // An absent pair reads as unset and an absent resume as false, the same states that the writer
  // leaves out.
  EXPECT_FALSE(plain->get<Hello>()->pair);
  EXPECT_FALSE(plain->get<Hello>()->resume);
  // In signal data a member named twice counts with its later value.
  auto twice = read_signal(R"({"t":"reject","reason":"a","nonce":"n","sig":"s","reason":"b"})");
  ASSERT_TRUE(twice && twice->get<Reject>());
  EXPECT_EQ(twice->get<Reject>()->reason, "b");
}

TEST(ServiceFrames, ReadsTheFourKindsByTheirRules) {
  struct Case {
    std::string text;
    bool readable;
  };
  // Null is not treated alike everywhere: it is refused for seen, accepted for the peer of a msg,
  // and a real value for data. A msg with no data member is refused. Repeated members are refused
  // when the frame itself knows them, but not when they are unknown or lie inside data. Blanks
  // after the frame are allowed, a second frame is not. The kick and admit frames are only written
  // on this side, so they do not read.
  const Case cases[] = {
      {R"({"t":"join","peer":"0a1b2c3d"})", true},
      {R"({"peer":"0a1b2c3d","seen":"x","t":"joined"})", true},
      {R"({"t":"join","peer":"0a1b2c3d","seen":null})", false},
      {R"({"t":"join","peer":"0a1b2c3d","seen":5})", false},
      {R"({"t":"join"})", false},
      {R"({"t":"leave","peer":"x"})", true},  // the host checks the 8 digits itself
      {R"({"t":"leave","peer":1})", false},
      {R"({"t":"msg","data":null})", true},
      {R"({"t":"msg","peer":null,"data":{}})", true},
      {R"({"t":"msg","peer":"0A1B2C3D"})", false},
      {R"({"t":"msg","peer":"0a1b2c3d","peer":"0a1b2c3d","data":1})", false},
      {R"({"t":"msg","t":"msg","data":1})", false},
      {R"({"t":"msg","data":{"reason":"a","reason":"b"}})", true},
      {R"({"t":"msg","data":1,"zz":1,"zz":2})", true},  // unknown members, even repeated
      {R"({"t":"kick","peer":"0a1b2c3d"})", false},
      {R"({"t":"admit","peer":"0a1b2c3d"})", false},
      {"pong", false},
      {"pong ", false},
      {R"({"t":"leave","peer":"x"} )", true},
      {"{\"t\":\"leave\",\"peer\":\"x\"}\n\t", true},
      {R"({"t":"leave","peer":"x"}{"t":"leave","peer":"x"})", false},
      {R"(["join","0a1b2c3d"])", true},
      {R"(["join","0a1b2c3d","s"])", true},
      {R"(["msg",null,{"a":1}])", true},
      {R"(["leave"])", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FromService::deserialize(c.text).ok(), c.readable) << c.text;

  auto join = FromService::read(R"({"t":"join","peer":"0a1b2c3d"})");
  ASSERT_TRUE(join && join->get<Join>());
  // A missing seen turns into an empty string, so after reading it cannot be told from one that
  // was sent empty.
  EXPECT_EQ(join->get<Join>()->seen, "");
  auto msg = FromService::read(R"({"data":null,"t":"msg"})");
  ASSERT_TRUE(msg && msg->get<Msg>());
  EXPECT_FALSE(msg->get<Msg>()->peer);
  // The null is kept as a JSON value. It does not mean that data was missing, since such a frame
  // would not have been read.
  EXPECT_TRUE(msg->get<Msg>()->data.is_null());
}

TEST(ServiceFrames, NestingIsLimitedTo127Levels) {
  // For 127 levels the text holds 126 opening brackets inside the one object.
  auto nested = [](int levels) {
    // The frame's object is level 1; "data" holds levels - 1 arrays.
    return R"({"t":"msg","data":)" + std::string(levels - 1, '[') + std::string(levels - 1, ']') + "}";
  };
  EXPECT_TRUE(FromService::deserialize(nested(127)));
  EXPECT_FALSE(FromService::deserialize(nested(128)));
  // Input this deep must come back as an error; a reader that recursed without a limit could run
  // out of stack.
  EXPECT_FALSE(FromService::deserialize(nested(100000)));
}

TEST(ServiceFrames, WritesTheMemberFramesExactly) {
  // The four bytes print in this order, two digits each, which gives 0a1b2c3d.
  PeerNumber peer{0x0a, 0x1b, 0x2c, 0x3d};
  Signal reject(Reject{"not_paired", "n", "s"});
  const std::string d = R"({"nonce":"n","reason":"not_paired","sig":"s","t":"reject"})";
  EXPECT_EQ(msg_to_peer(peer, reject), R"({"data":)" + d + R"(,"peer":"0a1b2c3d","t":"msg"})");
  EXPECT_EQ(msg_to_host(reject), R"({"data":)" + d + R"(,"t":"msg"})");
  EXPECT_EQ(msg_to_host(json::Value(nullptr)), R"({"data":null,"t":"msg"})");
  EXPECT_EQ(kick(peer), R"({"peer":"0a1b2c3d","t":"kick"})");
  struct Outbox {  // a queue that takes one frame and is then closed
    std::vector<std::string> sent;
    bool try_send(std::string s) {
      if (!sent.empty()) return false;
      sent.push_back(std::move(s));
      return true;
    }
  } outbox;
  msg_to_peer(outbox, peer, reject);
  // The queue refuses this second frame. The caller is given no result to check, and the frame
  // already queued must stay as it was.
  msg_to_peer(outbox, peer, reject);
  ASSERT_EQ(outbox.sent.size(), 1u);
  EXPECT_EQ(outbox.sent[0], msg_to_peer(peer, reject));
  EXPECT_EQ(admit(peer), R"({"peer":"0a1b2c3d","t":"admit"})");
  // Upper-case digits from the service come back in lower case.
  auto frame = FromService::read(R"({"t":"msg","peer":"0A1B2C3D","data":null})");
  ASSERT_TRUE(frame);
  // The digits pass through a number, and writing that number again is what lowers their case.
  auto number = hex::hex_u32(*frame->get<Msg>()->peer);
  ASSERT_TRUE(number);
  EXPECT_EQ(kick(*number), R"({"peer":"0a1b2c3d","t":"kick"})");
}

TEST(Handshake, HostChecksNameLengthAndTimeWindow) {
  Identity host = Identity::generate();
  Identity client = Identity::generate();
  auto nonce = nonce_of(7);
  // A hello signed over its name as sent, whatever its length.
  auto hello_named = [&](const std::string& name, std::uint64_t ts) {
    Hello h = identity::sign_hello(client, host.device_id(), "x", nonce, ts, std::nullopt, false);
    h.name = name;
    h.sig = hex::to_hex(
        client.sign(hello_transcript(host.device_id(), client.device_id(), name, nonce, ts, std::nullopt, false)));
    return h;
  };
  EXPECT_TRUE(check_hello(host.device_id(), hello_named(std::string(64, 'n'), kNow), kNow));
  EXPECT_FALSE(check_hello(host.device_id(), hello_named(std::string(65, 'n'), kNow), kNow));
  // The writer cuts a name whose 64th and 65th bytes are one character before that character.
  Hello cut = identity::sign_hello(client, host.device_id(), std::string(63, 'n') + "\xC3\xA9", nonce, kNow,
                                   std::nullopt, false);
  // The name is 63 + 2 = 65 bytes. A plain cut at 64 would leave half of the é behind, so the
  // whole character goes and 63 bytes remain.
  EXPECT_EQ(cut.name, std::string(63, 'n'));
  EXPECT_TRUE(check_hello(host.device_id(), cut, kNow));
  // ts 0 passes only for a host whose clock is within two minutes of the epoch.
  Hello zero = hello_named("pc", 0);
  // The host's clock is given as 100000 ms, so the difference is 100 seconds and lies inside the
  // 120-second window. With kNow the same hello is far outside it.
  EXPECT_TRUE(check_hello(host.device_id(), zero, 100000));
  EXPECT_FALSE(check_hello(host.device_id(), zero, kNow));
  // A hello with v 2 reads but is not accepted.
  Hello v2 = hello_named("pc", kNow);
  // The version is not among the fields given to hello_transcript, so the signature still matches
  // and only the version check can refuse this hello.
  v2.v = 2;
  EXPECT_FALSE(check_hello(host.device_id(), v2, kNow));
}

TEST(Handshake, TranscriptsHoldTheFieldsInOrder) {
  Identity host = Identity::generate();
  DeviceId device = Identity::generate().device_id();
  auto nonce = nonce_of(0x11);
  Bytes t = hello_transcript(host.device_id(), device, "ab", nonce, 0x0102030405060708, std::nullopt, true);
  std::size_t l = labels::hello.size();
  // In order: the label, a zero byte, 16 bytes of room id, two 32-byte device ids, the 16-byte
  // nonce, 8 bytes of time, a 2-byte name length, the 2-byte name, the proof flag and the resume
  // flag. Both ends must build the same bytes, so any change here makes signatures fail between
  // them.
  ASSERT_EQ(t.size(), l + 1 + 16 + 32 + 32 + 16 + 8 + 2 + 2 + 1 + 1);
  EXPECT_EQ(std::string(t.begin(), t.begin() + static_cast<long>(l)), labels::hello);
  EXPECT_EQ(t[l], 0);
  // The room id is derived from the host's device id, so it needs no argument of its own in the
  // transcript.
  const auto room = derived::room_id_bytes(host.device_id().bytes());
  EXPECT_EQ(Bytes(t.begin() + static_cast<long>(l) + 1, t.begin() + static_cast<long>(l) + 17),
            Bytes(room.begin(), room.end()));
  std::size_t ts_at = l + 1 + 16 + 32 + 32 + 16;
  // The time and the name length are both written with the high byte first, and the length comes
  // before the name so that the fields after it cannot shift unnoticed.
  EXPECT_EQ(Bytes(t.begin() + static_cast<long>(ts_at), t.begin() + static_cast<long>(ts_at) + 12),
            (Bytes{1, 2, 3, 4, 5, 6, 7, 8, 0, 2, 'a', 'b'}));
  EXPECT_EQ(t[t.size() - 2], 0);  // no pairing proof
  EXPECT_EQ(t.back(), 1);         // resume
  std::array<std::uint8_t, 32> proof{};
  Bytes with_proof = hello_transcript(host.device_id(), device, "ab", nonce, 0x0102030405060708, proof, true);
  EXPECT_EQ(with_proof.size(), t.size() + 32);
  // Both transcripts agree up to the proof flag, so it sits at the same index in each. When it is
  // 1 the 32 proof bytes follow it, and resume is still last.
  EXPECT_EQ(with_proof[t.size() - 2], 1);

  Bytes r = reply_transcript(labels::reject, host.device_id(), device, nonce, "not_paired");
  // The last two terms are the 2-byte length and the 10 letters of "not_paired".
  EXPECT_EQ(r.size(), labels::reject.size() + 1 + 16 + 32 + 32 + 16 + 2 + 10);
  // The label alone separates the two kinds, so a signature made for a reject cannot serve as one
  // for a welcome with the same text.
  EXPECT_NE(reply_transcript(labels::welcome, host.device_id(), device, nonce, "not_paired"), r);
}

TEST(Handshake, ClientAcceptsOnlyAValidAnswerToItsOwnHello) {
  Identity host = Identity::generate();
  Identity client = Identity::generate();
  auto nonce = nonce_of(0x42);
  const DeviceId& h = host.device_id();
  const DeviceId& c = client.device_id();
  auto verdict = [&](const Signal& s) { return verify_host_reply(h, c, nonce, s); };
  // A default HostReply stands for an answer that is ignored. Comparing with the whole value also
  // checks that no text is passed on with it.
  const HostReply ignored{};

  Welcome w = identity::sign_welcome(host, c, "Office", nonce);
  EXPECT_EQ(verdict(w), (HostReply{HostReply::Kind::Welcome, "Office"}));
  // The id is only a text form of the device id. Case and outer blanks are forgiven, and the
  // signature still holds because the transcript is built from the bytes.
  Welcome upper = w;
  for (char& ch : upper.id) ch = static_cast<char>(std::toupper(ch));
  upper.id = "  " + upper.id + "\n";
  EXPECT_EQ(verdict(upper).kind, HostReply::Kind::Welcome);
  Welcome v2 = w;
  // As with the hello, the version lies outside the signed fields, so the signature remains good
  // and the version itself causes the refusal.
  v2.v = 2;
  EXPECT_EQ(verdict(v2), ignored);
  EXPECT_EQ(verify_host_reply(h, c, nonce_of(0x43), w), ignored);                     // an earlier hello
  EXPECT_EQ(verify_host_reply(h, Identity::generate().device_id(), nonce, w), ignored);  // another device
  // This welcome is well signed, but by the client's own identity, so neither its id nor its
  // signature belongs to the expected host.
  Welcome other_host = identity::sign_welcome(client, c, "Office", nonce);
  EXPECT_EQ(verdict(other_host), ignored);
  Welcome renamed = w;
  renamed.name = "Offica";
  EXPECT_EQ(verdict(renamed), ignored);

  // Names: 64 bytes pass; 65 bytes are ignored although signed; a long name is cut on a
  // character boundary by the writer and then accepted.
  std::string name64(64, 'x');
  EXPECT_EQ(verdict(identity::sign_welcome(host, c, name64, nonce)).text, name64);
  // The name and signature are replaced by hand, since sign_welcome would have cut the name and
  // the reader's own limit would never be reached.
  Welcome long_name = w;
  long_name.name = std::string(65, 'x');
  long_name.sig = hex::to_hex(
      host.sign(reply_transcript(labels::welcome, h, c, nonce, long_name.name)));
  EXPECT_EQ(verdict(long_name), ignored);
  // The text is 63 + 3 + 4 = 70 bytes. The limit of 64 falls inside the €, so the cut moves back
  // to byte 63.
  std::string seventy = std::string(63, 'a') + "\xE2\x82\xAC" + std::string(4, 'b');  // € at bytes 64..66
  Welcome cut = identity::sign_welcome(host, c, seventy, nonce);
  EXPECT_EQ(cut.name, std::string(63, 'a'));
  EXPECT_EQ(verdict(cut).kind, HostReply::Kind::Welcome);

  Reject r = identity::sign_reject(host, c, "not_paired", nonce);
  EXPECT_EQ(verdict(r), (HostReply{HostReply::Kind::Rejected, "not_paired"}));
  // The nonce is compared as a value and not as text, so upper-case digits still match.
  Reject upper_nonce = r;
  for (char& ch : upper_nonce.nonce) ch = static_cast<char>(std::toupper(ch));
  EXPECT_EQ(verdict(upper_nonce).kind, HostReply::Kind::Rejected);
  Reject changed = r;
  // The new reason is a valid one, but the signature covers the reason that the host gave.
  changed.reason = "bad_pairing";
  EXPECT_EQ(verdict(changed), ignored);
  EXPECT_EQ(verify_host_reply(h, c, nonce_of(1), r), ignored);
  // A reason of 65 bytes is ignored even though the host itself signed it.
  EXPECT_EQ(verdict(identity::sign_reject(host, c, std::string(65, 'r'), nonce)), ignored);

  // Candidates and hellos are signals too, but neither is an answer to a hello, so they are
  // ignored whatever they hold.
  EXPECT_EQ(verdict(Cands{1, {}, ""}), ignored);
  EXPECT_EQ(verdict(identity::sign_hello(client, h, "x", nonce, kNow, std::nullopt, false)), ignored);
}

TEST(Handshake, RejectReasonTexts) {
  // The position in the table is the number of the enumerator, 0 to 6, and the loop casts the
  // index. Reordering RejectReason breaks the match, and a new reason needs its text here and a
  // higher loop bound.
  const char* texts[] = {"pairing_closed", "not_paired",     "bad_pairing",    "pairing_contested",
                         "no_session",     "pairing_denied", "pairing_timeout"};
  for (int i = 0; i < 7; ++i) {
    EXPECT_EQ(reason_text(static_cast<RejectReason>(i)), texts[i]);
    EXPECT_EQ(reason_from_text(texts[i]), static_cast<RejectReason>(i));
  }
  EXPECT_FALSE(reason_from_text("room_full"));
}

TEST(Names, CleanNameDropsControlsAndDirectionMarksTrimsAndCuts) {
  struct Case {
    std::string in, out;
  };
  // Controls and direction marks are dropped, not replaced by a blank, so the tab joins "Office"
  // and "PC". The limit is 32 characters, not bytes: 31 letters and a four-byte emoji stay whole
  // at 35 bytes. With 31 letters, a blank and an x, the cut leaves the blank at the end, so
  // trimming has to follow the cut. Some literals are split because a following b or c would be
  // read as part of the hex escape.
  const Case cases[] = {
      {"  Office\tPC\xE2\x80\x8F  ", "OfficePC"},
      {std::string(40, 'n'), std::string(32, 'n')},
      {std::string(31, 'n') + " x", std::string(31, 'n')},
      {"\x01\x02 \x7F\xC2\x85\xC2\x9F \t", ""},
      {"a\xE2\x80\xAE" "b\xD8\x9C" "c\xE2\x81\xA6" "d", "abcd"},
      {"\xC2\xA0K\xC3\xBC" "che\xE3\x80\x80", "K\xC3\xBC" "che"},
      {std::string(31, 'n') + "\xF0\x9F\x98\x80" + "zz", std::string(31, 'n') + "\xF0\x9F\x98\x80"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(clean_name(c.in), c.out) << c.in;
}

TEST(Handshake, PairingProofBindsSecretAndBothKeys) {
  crypto::Secret<16> secret(crypto::random_bytes<16>());
  DeviceId host = Identity::generate().device_id(), client = Identity::generate().device_id();
  auto proof = pairing_proof(secret, host, client);
  EXPECT_EQ(proof, pairing_proof(secret, host, client));
  // The order of the two ids matters, so a proof made for one direction does not fit the other.
  EXPECT_NE(proof, pairing_proof(secret, client, host));
  EXPECT_NE(proof, pairing_proof(crypto::Secret<16>(crypto::random_bytes<16>()), host, client));
  EXPECT_TRUE(pairing_proof_matches(secret, host, client, proof));
  auto wrong = proof;
  // One bit changes in the last of the 32 bytes, which a comparison that stopped early would miss.
  wrong[31] ^= 0x80;
  EXPECT_FALSE(pairing_proof_matches(secret, host, client, wrong));
  static const std::uint8_t nul = 0;
  // This fixes the exact input of the HMAC: the label, a zero byte, the host's id and the client's
  // id, with the secret as key. Host and client compute it separately, so a change of order or
  // separator makes pairing fail between differing builds.
  EXPECT_EQ(proof, crypto::hmac_sha256(secret.view(), {as_bytes(labels::pairing_proof), ByteView(&nul, 1),
                                                     ByteView(host.bytes()), ByteView(client.bytes())}));
}
