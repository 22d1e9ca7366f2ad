// The TLS client settings of the service connection, and the one way tests make their own
// certificate authority trusted (this header is not part of the library's public interface).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace boost::asio::ssl {
class context;
}

namespace varolink::signal {

// TLS 1.3 only, ALPN "http/1.1", peers checked against the built-in roots; a fresh
// configuration on every call so no session is resumed.
std::shared_ptr<boost::asio::ssl::context> tls_connector();

// The built-in root certificates (PEM), taken from the build machine's CA bundle.
std::string_view built_in_roots_pem();

}  // namespace varolink::signal

namespace varolink::signal::testing {

// Adds a test certificate authority (PEM) to the roots of every later connection in this
// process. Only test programs call it; nothing a user sets reaches it.
void trust_test_authority(const std::string& pem);

}  // namespace varolink::signal::testing
