// A second process for the handshake tests: signs a hello as a client would send it to the
// service, or checks a received frame's hello as the host would.
//   hello_peer sign SECRET HOST_ID NAME NONCE TS [PAIR]   prints the msg frame
//   hello_peer check HOST_ID NOW_MS < frame              exit 0 and the device id, or exit 1
#include "link/identity/identity.h"
#include "link/identity/wire.h"
#include "link/identity/hex.h"

#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>

using namespace varolink;

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sign" && (argc == 7 || argc == 8)) {
    auto secret = hex::hex_decode(argv[2]);
    auto host = DeviceId::parse(argv[3]);
    auto nonce = hex::hex16(argv[5]);
    if (!secret || !host || !nonce) return 2;
    auto client = Identity::from_secret(*secret);
    if (!client) return 2;
    std::optional<std::array<std::uint8_t, 32>> pair;
    if (argc == 8) pair = hex::hex32(argv[7]);
    auto hello = identity::sign_hello(*client, *host, argv[4], *nonce, std::stoull(argv[6]), pair, false);
    std::cout << wire::msg_to_host(wire::Signal(hello));
    return 0;
  }
  if (mode == "check" && argc == 4) {
    auto host = DeviceId::parse(argv[2]);
    if (!host) return 2;
    std::string text((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto frame = wire::FromService::deserialize(text);
    if (!frame) return 1;
    const wire::Msg* msg = frame->get<wire::Msg>();
    if (!msg) return 1;
    auto signal = wire::signal_from_value(msg->data);
    if (!signal || !signal->get<wire::Hello>()) return 1;
    auto checked = wire::check_hello(*host, *signal->get<wire::Hello>(), std::stoull(argv[3]));
    if (!checked) return 1;
    std::cout << checked->device.hex();
    return 0;
  }
  std::fprintf(stderr, "usage: hello_peer sign|check ...\n");
  return 2;
}
