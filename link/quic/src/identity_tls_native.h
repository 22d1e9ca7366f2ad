// What the TLS configuration hands the QUIC module: the TLS library's credentials and the
// per-session record that the certificate hook fills. Private to the library.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <optional>
#include <string>

#include "link/quic/identity_tls.h"

namespace varolink {

struct TlsConfig::Native {
  gnutls_certificate_credentials_t credentials = nullptr;
  Native() = default;
  ~Native() {
    if (credentials) gnutls_certificate_free_credentials(credentials);
  }
  Native(const Native&) = delete;
  Native& operator=(const Native&) = delete;
};

// One TLS session's view of its peer, filled by the certificate hook during the handshake.
struct TlsPeerCheck {
  std::shared_ptr<const DeviceVerifier> verifier;
  bool accepted = false;
  Bytes certificate;                   // the accepted peer certificate (DER)
  std::optional<std::string> refusal;  // why the peer was refused
};

// The check record of a session; the QUIC module owns the session's user pointer and so
// defines this. None when the session has no record (the hook then refuses).
TlsPeerCheck* tls_peer_check_of(gnutls_session_t session);

}  // namespace varolink
