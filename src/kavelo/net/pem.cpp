/*
 * Reads PEM text of certificates and CRLs through OpenSSL memory BIOs, either into an X509_STORE
 * or back out as PEM text. A file path is read with core::read_file, so a failure carries the
 * system's reason. The whole text is then parsed by PEM_X509_INFO_read_bio into a stack of infos,
 * which load_certificate_file and read_root_certificates walk. pem_certificates and
 * add_pem_to_store instead read one certificate at a time with next_certificate, which tells a
 * clean end of text from a bad block by whether OpenSSL's thread-local error queue is empty. The
 * queue is cleared before each read and after an error is described, so a stale entry from an
 * earlier call is never reported as this call's reason.
 */
#include "kavelo/net/pem.h"

#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstring>
#include <memory>

#include "kavelo/core/read_file.h"

namespace kavelo::net {
namespace {

using Bio = std::unique_ptr<BIO, decltype(&BIO_free)>;
using Cert = std::unique_ptr<X509, decltype(&X509_free)>;

// A read-only BIO over the caller's bytes, which are not copied, so `pem` must outlive every use
// of the BIO.
Bio memory_bio(std::string_view pem) {
  return Bio(BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size())), &BIO_free);
}

// Reads the next certificate; null at the end of the text (the error queue is then clear) or on a bad block.
Cert next_certificate(BIO* bio) {
  // Cleared first so that the error inspected after a failed read belongs to this read.
  ERR_clear_error();
  Cert cert(PEM_read_bio_X509(bio, nullptr, nullptr, nullptr), &X509_free);
  if (!cert) {
    unsigned long err = ERR_peek_last_error();
    // PEM_R_NO_START_LINE means no further BEGIN line was found, which is the normal end of the
    // text. Clearing it leaves the queue empty, so callers see an empty queue at the end and a
    // non-empty one for a block that failed to decode.
    if (ERR_GET_LIB(err) == ERR_LIB_PEM && ERR_GET_REASON(err) == PEM_R_NO_START_LINE) ERR_clear_error();
  }
  return cert;
}

std::string system_reason(int error) { return std::strerror(error); }

// The reason of OpenSSL's latest error, which is then cleared.
std::string openssl_reason() {
  // ERR_reason_error_string gives null for a code with no reason text, including 0 when the queue
  // is empty, hence the fallback.
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  ERR_clear_error();
  return reason ? reason : "unreadable PEM text";
}

using Infos = std::unique_ptr<STACK_OF(X509_INFO),
                              decltype([](STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, X509_INFO_free); })>;

// The certificates and CRLs of PEM text, in order; text outside PEM blocks is skipped. A bad block fails with
// OpenSSL's reason.
std::expected<Infos, std::string> read_pem_infos(std::string_view text) {
  auto in = memory_bio(text);
  if (!in) return std::unexpected(std::string("out of memory"));
  ERR_clear_error();
  // Cleared just before the read so that a failure's reason comes from this parse.
  Infos infos(PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
  if (!infos) return std::unexpected(openssl_reason());
  // Cleared again so that nothing this parse left in the queue is later read as the reason a store
  // insertion failed.
  ERR_clear_error();
  return infos;
}

std::unexpected<std::string> ca_file_failure(const char* path, std::string_view reason) {
  return std::unexpected(fmt::format("cannot read the CA certificates of {}: {}", path, reason));
}

struct CaFile {
  std::string text;
  Infos infos;
};

// Read here rather than by OpenSSL, whose reason for a missing file or a directory names neither ("system lib").
std::expected<CaFile, std::string> read_ca_file(const char* path) {
  // On failure this is strerror text such as "No such file or directory", which ca_file_failure
  // prefixes with the path.
  auto text = read_certificate_file(path);
  if (!text) return ca_file_failure(path, text.error());
  auto infos = read_pem_infos(*text);
  if (!infos) return ca_file_failure(path, infos.error());
  // The raw text is kept alongside the parsed infos so that read_root_certificates can return the
  // file's own bytes.
  return CaFile{std::move(*text), std::move(*infos)};
}

}  // namespace

std::expected<std::string, std::string> read_certificate_file(const char* path) {
  auto text = core::read_file(path);
  if (!text) return std::unexpected(system_reason(text.error()));
  return std::move(*text);
}

std::expected<void, std::string> load_certificate_file(void* x509_store, const char* path) {
  auto file = read_ca_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  auto* store = static_cast<X509_STORE*>(x509_store);
  // Counts the entries actually added. A file that parses but holds no block at all fails below
  // instead of silently adding nothing.
  int added = 0;
  ERR_clear_error();
  for (int i = 0; i < sk_X509_INFO_num(file->infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(file->infos.get(), i);
    // An info may hold a certificate, a CRL or both, and each part that is present must be added.
    // Certificates added before a failing entry stay in the store.
    bool ok = (!info->x509 || X509_STORE_add_cert(store, info->x509) == 1) &&
              (!info->crl || X509_STORE_add_crl(store, info->crl) == 1);
    if (!ok) return ca_file_failure(path, openssl_reason());
    // Example: two certificates and one CRL give added = 3.
    added += (info->x509 != nullptr) + (info->crl != nullptr);
  }
  if (added == 0) return ca_file_failure(path, "no certificate or crl found");
  return {};
}

std::expected<std::string, std::string> read_root_certificates(const char* path) {
  auto file = read_ca_file(path);
  if (!file) return std::unexpected(std::move(file.error()));
  int certificates = 0, crls = 0;
  for (int i = 0; i < sk_X509_INFO_num(file->infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(file->infos.get(), i);
    certificates += info->x509 != nullptr;
    // Example: a file holding only two CRLs ends with certificates = 0 and crls = 2, so the
    // message mentions revocation lists.
    crls += info->crl != nullptr;
  }
  // Revocation lists alone give a TLS client nothing to trust.
  if (certificates == 0)
    return ca_file_failure(
        path, crls ? "no certificate found, only certificate revocation lists" : "no certificate or crl found");
  // The file's bytes are returned unchanged, including any text outside the PEM blocks, rather
  // than re-encoded entries.
  return std::move(file->text);
}

std::expected<std::string, std::string> pem_certificates(std::string_view pem) {
  auto in = memory_bio(pem);
  Bio out(BIO_new(BIO_s_mem()), &BIO_free);
  if (!in || !out) return std::unexpected("out of memory");
  // The loop ends when next_certificate returns null, either at the clean end of the text or at a
  // bad block; the error queue decides which.
  while (auto cert = next_certificate(in.get())) {
    if (PEM_write_bio_X509(out.get(), cert.get()) != 1) return std::unexpected("cannot write a certificate");
  }
  // The queue is empty only after a clean end, so any entry left means a block that failed to
  // decode. The error text is cut to fit the 256-byte buffer.
  if (unsigned long err = ERR_get_error()) {
    char text[256];
    ERR_error_string_n(err, text, sizeof text);
    ERR_clear_error();
    return std::unexpected(std::string("invalid certificate in PEM text: ") + text);
  }
  char* data = nullptr;
  // BIO_get_mem_data points into the BIO's own buffer, so the bytes are copied into the string
  // before `out` is freed.
  long size = BIO_get_mem_data(out.get(), &data);
  return std::string(data, static_cast<size_t>(size));
}

// Reads certificates one by one and adds each to the store. Certificates added before a failure
// stay in the store.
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
  // A non-empty queue here means next_certificate stopped at a bad block rather than at the end of
  // the text.
  bool ok = ERR_peek_error() == 0;
  ERR_clear_error();
  return ok;
}

}  // namespace kavelo::net
