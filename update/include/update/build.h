// The constants this program was built with: its version, its build number and the update
// feed's keys. A build without a number (build 0) is a developer's build.
#pragma once

#include <cstdint>
#include <string_view>

namespace varoupdate::build {

// The version text people see, such as "0.2.9".
std::string_view version();
// The build number: the decimal text given to the build, 0 when it is empty or not a plain
// decimal number.
std::uint64_t number();
// The rule `number` applies to its text.
std::uint64_t parse_number(std::string_view text);
// The built-in signalling service address (a setting of the build); the feed lies below it.
std::string_view service_address();
// The feed's public key as its key file holds it: base64 text and a line end.
std::string_view feed_key_file();
// The development key (base64 text, 44 characters), whose private half everyone may know: a
// build whose feed key is this one has no update key of its own.
std::string_view development_key();

}  // namespace varoupdate::build
