// TLS configurations of the link over GnuTLS: the device certificate as credentials, the
// certificate hook that pins the peer's DeviceId, and the shared QUIC transport settings.
#include "link/quic/identity_tls.h"

#include <gnutls/gnutls.h>
#include <gnutls/x509.h>

#include <mutex>

#include "identity_tls_native.h"
#include "link/identity/identity.h"
#include "link/quic/quic.h"
#include "link/identity/digest.h"

namespace varolink {
namespace {

// Builds the TLS side of a connection in two stages. At set-up, tls_config checks the priority
// text, loads a self-signed certificate into GnuTLS credentials and attaches verify_peer_hook to
// them. During a handshake GnuTLS calls the hook, which finds the session's TlsPeerCheck, puts the
// peer's first certificate to its DeviceVerifier and records either that certificate or a refusal
// text. The client and server builders differ only in role and expected id; stream limits and
// migration follow from the role.
void global_init() {
  static std::once_flag once;
  std::call_once(once, [] { gnutls_global_init(); });
}

// Every path that does not end in an accepted, expected device id refuses: a check that
// fails must never turn into a success.
int verify_peer_hook(gnutls_session_t session) {
  TlsPeerCheck* check = tls_peer_check_of(session);
  if (check == nullptr || check->verifier == nullptr) return GNUTLS_E_CERTIFICATE_ERROR;
  // Cleared before the checks, so that every early return below leaves the record refused even if
  // the hook runs again for the same session.
  check->accepted = false;
  if (gnutls_certificate_type_get2(session, GNUTLS_CTYPE_PEERS) != GNUTLS_CRT_X509) {
    check->refusal = "bad certificate encoding";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  unsigned int count = 0;
  const gnutls_datum_t* certs = gnutls_certificate_get_peers(session, &count);
  if (certs == nullptr || count == 0 || certs[0].data == nullptr) {
    check->refusal = "no peer certificate";
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  // Only the first certificate, which in TLS is the peer's own, is looked at. The view borrows
  // memory that GnuTLS owns, so the record below takes a copy.
  ByteView der(certs[0].data, certs[0].size);
  auto id = check->verifier->check_peer(der);
  if (!id) {
    check->refusal = id.error().text();
    return GNUTLS_E_CERTIFICATE_ERROR;
  }
  check->certificate.assign(der.begin(), der.end());
  check->accepted = true;
  return 0;
}

LinkError setup_error(int rv) { return LinkError::invalid(std::string("TLS setup: ") + gnutls_strerror(rv)); }

}  // namespace

varo::Result<DeviceId> DeviceVerifier::check_peer(ByteView der) const {
  auto id = identity::device_id_of_cert(der);
  if (!id) return varo::fail("bad certificate encoding");
  // Testing for an expected id first guards the dereference. With none set, a readable certificate
  // is still refused, here rather than as a bad encoding.
  if (!expected_ || !crypto::equal_constant_time(ByteView(expected_->bytes()), ByteView(id->bytes())))
    return varo::fail("unexpected device id");
  return *id;
}

std::string DeviceVerifier::debug() const {
  return "DeviceVerifier { expected: " + (expected_ ? "Some(" + expected_->debug() + ")" : std::string("None")) +
         " }";
}

namespace identity {

TransportSettings transport_config(std::uint64_t bidi, std::uint64_t uni) {
  TransportSettings t;
  t.peer_bidi_streams = bidi;
  t.peer_uni_streams = uni;
  return t;
}

LinkResult<std::shared_ptr<TlsConfig>> tls_config(const Identity& identity, TlsConfig::Role role,
                                                  std::optional<DeviceId> expected,
                                                  const TlsOptions& options) {
  global_init();
  auto config = std::make_shared<TlsConfig>();
  config->role = role;
  config->alpn = options.alpn;
  config->priority = options.priority;
  config->verifier = std::make_shared<const DeviceVerifier>(expected);

  // The priority text is checked here so that a refused one fails at set-up, not per session.
  gnutls_priority_t priority = nullptr;
  const char* where = nullptr;
  int rv = gnutls_priority_init2(&priority, options.priority.c_str(), &where, 0);
  if (rv < 0) return setup_error(rv);
  // The parsed form served only as a check; the configuration keeps the text.
  gnutls_priority_deinit(priority);

  // Native owns the credentials from here, so the error returns below free them through its
  // destructor.
  auto native = std::make_shared<TlsConfig::Native>();
  rv = gnutls_certificate_allocate_credentials(&native->credentials);
  if (rv < 0) return setup_error(rv);

  DeviceCertificate cert = self_signed_certificate(identity);
  // Both datums point into `cert` without copying, so `cert` has to outlive the import below.
  gnutls_datum_t cert_datum{cert.certificate.data(), static_cast<unsigned>(cert.certificate.size())};
  gnutls_datum_t key_datum{cert.private_key.bytes().data(), static_cast<unsigned>(cert.private_key.bytes().size())};
  rv = gnutls_certificate_set_x509_key_mem2(native->credentials, &cert_datum, &key_datum, GNUTLS_X509_FMT_DER,
                                            nullptr, GNUTLS_PKCS_PLAIN);
  if (rv < 0) return setup_error(rv);
  gnutls_certificate_set_verify_function(native->credentials, verify_peer_hook);
  config->native = std::move(native);

  // Limits are what this side grants its peer: a client lets the host open 64 unidirectional
  // streams and no bidirectional one, a host lets the client open one bidirectional stream and no
  // unidirectional one.
  config->transport = role == TlsConfig::Role::Client ? transport_config(0, 64) : transport_config(1, 0);
  if (role == TlsConfig::Role::Server) config->transport.allow_migration = false;
  return config;
}

LinkResult<std::shared_ptr<TlsConfig>> client_tls_config(const Identity& identity, const DeviceId& host) {
  return tls_config(identity, TlsConfig::Role::Client, host);
}

LinkResult<std::shared_ptr<TlsConfig>> server_tls_config(const Identity& identity,
                                                         std::optional<DeviceId> expected) {
  return tls_config(identity, TlsConfig::Role::Server, expected);
}

std::optional<DeviceId> peer_device_id(const quic::Connection& connection) {
  Bytes der = connection.peer_certificate();
  if (der.empty()) return std::nullopt;
  return device_id_of_cert(der);
}

}  // namespace identity
}  // namespace varolink
