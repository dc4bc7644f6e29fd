#include "kavelo/net/pem.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <memory>

namespace kavelo::net {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

Bio memory_bio(std::string_view pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// Reads the next certificate; null at the end of the text (the error queue is then clear) or on a bad block.
Cert next_certificate(BIO* bio) {
  ERR_clear_error();
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    unsigned long err = ERR_peek_last_error();
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) ERR_clear_error();
  }
  return cert;
}

}  // namespace

std::expected<std::string, std::string> pem_certificates(std::string_view pem) {
  auto in = memory_bio(pem);
  Bio out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !out) return std::unexpected("out of memory");
  while (auto cert = next_certificate(in.get())) {
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return std::unexpected("cannot write a certificate");
  }
  if (unsigned long err = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(err, text, sizeof text);
    ERR_clear_error();
    return std::unexpected(std::string("invalid certificate in PEM text: ") + text);
  }
  char* data = nullptr;
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

bool add_pem_to_store(void* x509_store, std::string_view pem) {
  auto in = memory_bio(pem);
  if (!in) return false;
  auto* store = static_cast<X509_STORE*>(x509_store);
  while (auto cert = next_certificate(in.get()))
    if (X509_STORE_add_cert(store, cert.get()) != 1) {
      unsigned long err = ERR_peek_last_error();
      // The same certificate twice is harmless.
      if (ERR_GET_REASON(err) != X509_R_CERT_ALREADY_IN_HASH_TABLE) return false;
      ERR_clear_error();
    }
  bool ok = ERR_peek_error() == 0;
  ERR_clear_error();
  return ok;
}

}  // namespace kavelo::net
