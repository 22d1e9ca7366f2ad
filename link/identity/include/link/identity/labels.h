// The fixed ASCII labels mixed into every hash, signature and key derivation of the link.
// Host, client and service must agree on every byte, so they live here and nowhere else.
#pragma once

#include <string_view>

namespace varolink::labels {

// Hashes (the pairing-code label is followed by a NUL byte when hashed; the others are not).
inline constexpr std::string_view room_id = "varopane-room-1";
inline constexpr std::string_view wake_id = "varopane-wake-1";
inline constexpr std::string_view wake_token = "varopane-wake-token-1";
inline constexpr std::string_view wake_listen_key = "varopane-wake-listen-1";
inline constexpr std::string_view pair_code = "varopane-pair-code-1";

// Signature transcripts (each followed by a NUL byte in the transcript, apart from the
// host authorization, which is followed directly by the room id text).
inline constexpr std::string_view hello = "varopane-hello-1";
inline constexpr std::string_view welcome = "varopane-welcome-1";
inline constexpr std::string_view reject = "varopane-reject-1";
inline constexpr std::string_view host_authorization = "varopane-host-auth-1";

// The pairing proof of a hello: HMAC keyed with the pairing secret; followed by a NUL byte.
inline constexpr std::string_view pairing_proof = "varopane-pair-proof-1";

// Path keys: the TLS exporter label, the text the probe ids are derived with and the text
// that precedes the NUL byte in a candidate-list MAC.
inline constexpr std::string_view path_keys_exporter = "EXPORTER-varopane-paths-1";
inline constexpr std::string_view probe_id = "varopane-probeid";
inline constexpr std::string_view cands_mac = "varopane-cands-1";

// The service recomputes room ids and checks host authorizations with these exact lengths.
static_assert(room_id.size() == 15);
static_assert(wake_id.size() == 15);
static_assert(host_authorization.size() == 20);
static_assert(path_keys_exporter.size() == 25);
static_assert(probe_id.size() == 16);
static_assert(cands_mac.size() == 16);

}  // namespace varolink::labels
