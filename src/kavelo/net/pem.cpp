#include "kavelo/net/pem.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

std::string system_reason(int error) { return std::strerror(error); }

}  // namespace

std::expected<std::string, std::string> read_certificate_file(const char* path) {
  Fd fd(::open(path, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(system_reason(errno));
  struct stat st{};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(system_reason(errno));
  if (S_ISDIR(st.st_mode)) return std::unexpected(system_reason(EISDIR));
  std::string text;
  char buffer[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(system_reason(errno));
    if (n == 0) return text;
    text.append(buffer, static_cast<size_t>(n));
  }
}

std::expected<void, std::string> load_certificate_file(void* x509_store, const char* path) {
  auto fail = [path](std::string_view reason) {
    return std::unexpected(fmt::format("cannot read the CA certificates of {}: {}", path, reason));
  };
  // Read here rather than by OpenSSL, whose reason for a missing file or a directory names neither ("system lib").
  auto text = read_certificate_file(path);
  if (!text) return fail(text.error());
  auto in = memory_bio(*text);
  if (!in) return fail("out of memory");
  ERR_clear_error();
  using Infos = std::unique_ptr<STACK_OF(X509_INFO),
                                decltype([](STACK_OF(X509_INFO) * s) { sk_X509_INFO_pop_free(s, X509_INFO_free); })>;
  Infos infos(PEM_X509_INFO_read_bio(in.get(), nullptr, nullptr, nullptr));
  auto* store = static_cast<X509_STORE*>(x509_store);
  bool ok = infos != nullptr;
  int added = 0;
  for (int i = 0; ok && i < sk_X509_INFO_num(infos.get()); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos.get(), i);
    ok = (!info->x509 || X509_STORE_add_cert(store, info->x509) == 1) &&
         (!info->crl || X509_STORE_add_crl(store, info->crl) == 1);
    added += (info->x509 != nullptr) + (info->crl != nullptr);
  }
  const char* reason = ok ? nullptr : ERR_reason_error_string(ERR_peek_last_error());
  ERR_clear_error();
  if (!ok) return fail(reason ? reason : "unreadable PEM text");
  if (added == 0) return fail("no certificate or crl found");
  return {};
}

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
