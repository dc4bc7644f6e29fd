// Certificates given as PEM text by a user.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace kavelo::net {

// The certificates of `pem`, written out again as PEM text; text outside certificate blocks is skipped. A block
// that does not decode fails with the TLS library's reason.
std::expected<std::string, std::string> pem_certificates(std::string_view pem);

// The whole text of a file of certificates, or the system's reason why it cannot be read ("Is a directory" for a
// directory). Never throws.
std::expected<std::string, std::string> read_certificate_file(const char* path);

// Adds the certificates and CRLs of a PEM file to an OpenSSL X509_STORE, or says why not, naming the file.
std::expected<void, std::string> load_certificate_file(void* x509_store, const char* path);

// The whole text of a PEM file of CA certificates for a TLS client's roots, once it is known to hold at least one
// certificate; otherwise why not, naming the file in the words of load_certificate_file.
std::expected<std::string, std::string> read_root_certificates(const char* path);

// Adds every certificate of PEM text (as pem_certificates returns it) to an OpenSSL X509_STORE; false on failure.
bool add_pem_to_store(void* x509_store, std::string_view pem);

}  // namespace kavelo::net
