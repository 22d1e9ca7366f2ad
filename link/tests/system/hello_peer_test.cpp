// Hellos signed in one process and checked in another: the transcript bytes do not depend
// on the process that builds them.
#include "testkit/testkit.h"
#include "link/identity/hex.h"
#include "link/identity/identity.h"
#include "link/identity/random.h"
#include "link/identity/wire.h"

#include <gtest/gtest.h>

using namespace varolink;
using namespace varolink::wire;
namespace tk = varo::testkit;

namespace {

// Both processes take this fixed time, the other one as an argument, so the machine's clock never
// decides whether a hello is fresh.
constexpr std::uint64_t kNow = 1765000000000;  // ms

// Flipping one bit after decoding keeps the text valid hex of the same length, so a refusal comes
// from the changed value and not from its form. `hex` must decode and `byte` must lie inside the
// decoded bytes; neither is checked.
std::string hex_with_byte_flipped(const std::string& hex, std::size_t byte) {
  auto bytes = *hex::hex_decode(hex);
  bytes[byte] ^= 0x01;
  return hex::to_hex(bytes);
}

}  // namespace

TEST(Handshake, HelloSignedInAnotherProcessVerifiesAndTamperingIsRefused) {
  Identity host = Identity::generate();
  Identity client = Identity::generate();
  auto nonce = crypto::random_bytes<16>();
  // The pairing secret is not kept: check_hello is given none, so it can only hand the proof back
  // for comparison.
  auto proof = pairing_proof(crypto::Secret<16>(crypto::random_bytes<16>()), host.device_id(), client.device_id());
  std::string cmd = std::string(VAROLINK_HELLO_PEER) + " sign " + hex::to_hex(client.secret().bytes()) + " " +
                    host.device_id().hex() + " 'B\xC3\xBCro PC' " + hex::to_hex(nonce) + " " +
                    std::to_string(kNow) + " " + hex::to_hex(proof);
  auto signed_out = tk::run_command(cmd);
  ASSERT_EQ(signed_out.code, 0) << signed_out.output;

  auto frame = FromService::read(signed_out.output);
  ASSERT_TRUE(frame && frame->get<Msg>()) << signed_out.output;
  auto signal = signal_from_value(frame->get<Msg>()->data);
  ASSERT_TRUE(signal && signal->get<Hello>());
  const Hello hello = *signal->get<Hello>();
  auto checked = check_hello(host.device_id(), hello, kNow + 1000);
  ASSERT_TRUE(checked);
  EXPECT_EQ(checked->device, client.device_id());
  EXPECT_EQ(checked->name, "B\xC3\xBCro PC");
  EXPECT_EQ(checked->nonce, nonce);
  EXPECT_EQ(checked->pair, proof);

  struct Tamper {
    const char* what;
    Hello h;
  };
  std::vector<Tamper> cases;
  // Each case starts from a fresh copy of the accepted hello, so exactly one field differs.
  auto add = [&](const char* what, auto change) {
    Hello h = hello;
    change(h);
    cases.push_back({what, h});
  };
  add("id", [](Hello& h) { h.id = hex_with_byte_flipped(h.id, 31); });
  add("name", [](Hello& h) { h.name[0] ^= 0x01; });
  add("nonce", [](Hello& h) { h.nonce = hex_with_byte_flipped(h.nonce, 0); });
  // kNow is even, so this adds 1 ms: far inside the time window, which leaves the signature to
  // catch it.
  add("ts", [](Hello& h) { h.ts ^= 0x01; });
  add("pair", [](Hello& h) { h.pair = hex_with_byte_flipped(*h.pair, 5); });
  add("pair left out", [](Hello& h) { h.pair.reset(); });
  add("resume", [](Hello& h) { h.resume = true; });
  add("sig", [](Hello& h) { h.sig = hex_with_byte_flipped(h.sig, 40); });
  add("v", [](Hello& h) { h.v = 2; });
  add("sig short", [](Hello& h) { h.sig.pop_back(); });
  for (const auto& c : cases) EXPECT_FALSE(check_hello(host.device_id(), c.h, kNow)) << c.what;
  // Another host does not accept it, nor does this one outside the two-minute window.
  EXPECT_FALSE(check_hello(Identity::generate().device_id(), hello, kNow));
  // The early edge itself still counts as inside; one millisecond further out, on either side, is
  // refused.
  EXPECT_TRUE(check_hello(host.device_id(), hello, kNow - kHelloWindowMs));
  EXPECT_FALSE(check_hello(host.device_id(), hello, kNow + kHelloWindowMs + 1));
  EXPECT_FALSE(check_hello(host.device_id(), hello, kNow - kHelloWindowMs - 1));

  // And the other way: signed here, checked by the other process.
  auto mine = identity::sign_hello(client, host.device_id(), "laptop", nonce, kNow, std::nullopt, false);
  // printf '%s' passes the frame on without interpreting escapes or adding a newline. The frame
  // must hold no single quote, which would end the shell's quoting.
  auto check = [&](const Hello& h) {
    return tk::run_command("printf '%s' '" + msg_to_host(Signal(h)) + "' | " + VAROLINK_HELLO_PEER + " check " +
                           host.device_id().hex() + " " + std::to_string(kNow));
  };
  auto accepted = check(mine);
  EXPECT_EQ(accepted.code, 0);
  EXPECT_EQ(accepted.output, client.device_id().hex());
  Hello forged = mine;
  forged.name = "laptoq";
  // The old signature stays on the changed name. Expecting exactly 1 keeps a checker that could
  // not be started (127 from the shell) from passing as a refusal.
  EXPECT_EQ(check(forged).code, 1);
}
