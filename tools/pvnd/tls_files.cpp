/*
 * Checks the server's TLS certificate, key and CA files before use, returning problem texts
 * instead of failing. check_certificate reads each file through open_file, which records an
 * unreadable file, then checks the certificate's validity dates and whether the key matches it.
 * check_ca loads the CA file into a throwaway store. openssl_reason reports each OpenSSL failure
 * and clears the error queue, so a later check does not report an old error.
 */
#include "tools/pvnd/tls_files.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

namespace pvn::pvnd {

namespace {

struct FileCloser {
  void operator()(std::FILE *f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;
struct X509Free {
  void operator()(X509 *x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY *k) const { EVP_PKEY_free(k); }
};
struct StoreFree {
  void operator()(X509_STORE *s) const { X509_STORE_free(s); }
};

// OpenSSL's reason for the last failure, and its queue emptied.
std::string openssl_reason() {
  const unsigned long e = ERR_peek_last_error();
  // An empty error queue is reported as no PEM data.
  std::string out = e != 0 ? ERR_reason_error_string(e) != nullptr ? ERR_reason_error_string(e) : "unknown error"
                           : "no PEM data";
  ERR_clear_error();
  return out;
}

std::string time_text(const ASN1_TIME *t) {
  BIO *b = BIO_new(BIO_s_mem());
  ASN1_TIME_print(b, t);
  char *data = nullptr;
  // The memory BIO's data is not null-terminated, so the returned length n bounds the copy.
  const long n = BIO_get_mem_data(b, &data);
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

File open_file(const std::string &path, const std::string &what, std::vector<std::string> &problems) {
  File f(std::fopen(path.c_str(), "r"));
  if (!f) problems.push_back(what + " " + path + " cannot be read: " + std::strerror(errno));
  return f;
}

}  // namespace

std::vector<std::string> check_certificate(const std::string &cert, const std::string &key) {
  std::vector<std::string> problems;
  std::unique_ptr<X509, X509Free> x;
  if (File f = open_file(cert, "server.tls_cert", problems)) {
    x.reset(PEM_read_X509(f.get(), nullptr, nullptr, nullptr));
    if (!x) {
      problems.push_back("server.tls_cert " + cert + " holds no certificate: " + openssl_reason());
    } else if (X509_cmp_current_time(X509_get0_notAfter(x.get())) < 0) {
      problems.push_back("server.tls_cert " + cert + " expired on " + time_text(X509_get0_notAfter(x.get())));
    } else if (X509_cmp_current_time(X509_get0_notBefore(x.get())) > 0) {
      problems.push_back("server.tls_cert " + cert + " is not valid before " +
                         time_text(X509_get0_notBefore(x.get())));
    }
  }
  std::unique_ptr<EVP_PKEY, KeyFree> k;
  if (File f = open_file(key, "server.tls_key", problems)) {
    // An encrypted key would ask for a passphrase: a server started by a
    // service manager has no one to ask.
    k.reset(PEM_read_PrivateKey(f.get(), nullptr, [](char *, int, int, void *) { return 0; }, nullptr));
    if (!k) problems.push_back("server.tls_key " + key + " holds no unencrypted private key: " + openssl_reason());
  }
  // The match is tried only when both files loaded. Its error is cleared so the queue stays empty.
  if (x && k && X509_check_private_key(x.get(), k.get()) != 1) {
    ERR_clear_error();
    problems.push_back("server.tls_key " + key + " is not the key of the certificate " + cert);
  }
  return problems;
}

std::string check_ca(const std::string &ca) {
  std::vector<std::string> problems;
  // When the open fails, open_file has pushed exactly one entry, so front() holds the message.
  if (File f = open_file(ca, "server.tls_ca", problems); !f) return problems.front();
  std::unique_ptr<X509_STORE, StoreFree> store(X509_STORE_new());
  if (X509_STORE_load_file(store.get(), ca.c_str()) != 1) {
    return "server.tls_ca " + ca + " does not load: " + openssl_reason();
  }
  return {};
}

}  // namespace pvn::pvnd
