// Certificates given as PEM text by a user.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kavelo::net {

// The certificates of `pem`, written out again as PEM text; text outside certificate blocks is skipped. A block
// that does not decode fails with the TLS library's reason.
std::expected<std::string, std::string> pem_certificates(std::string_view pem);

// Adds every certificate of PEM text (as pem_certificates returns it) to an OpenSSL X509_STORE; false on failure.
bool add_pem_to_store(void* x509_store, std::string_view pem);

}  // namespace kavelo::net
