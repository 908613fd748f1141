#ifndef PLIX_TESTS_TLS_CERT_FACTORY_H
#define PLIX_TESTS_TLS_CERT_FACTORY_H
// Test certificates made with OpenSSL's API, an in-process TLS handshake
// over a socket pair, and a handle with a fake connection whose
// information and failure texts are captured.

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "core/connection.h"
#include "easy_handle.h"

namespace certtest {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using CertPtr = std::unique_ptr<X509, X509Free>;
using KeyPtr = std::unique_ptr<EVP_PKEY, KeyFree>;

// Keys made once per process (key generation is slow).
EVP_PKEY* ec_key();
EVP_PKEY* rsa_key();
EVP_PKEY* second_ec_key();
EVP_PKEY* dsa_key();
EVP_PKEY* dh_key();

// One subject name entry: NID and raw bytes (may hold a zero byte) of the
// given ASN.1 string type.
struct NameEntry {
  int nid;
  std::string bytes;
  int type = V_ASN1_UTF8STRING;
};

struct CertRecipe {
  std::vector<NameEntry> subject;
  bool has_san = false;
  std::vector<std::string> san_dns;   // raw bytes
  std::vector<std::string> san_ip;    // textual addresses
  std::string serial_hex = "01";      // magnitude, big-endian hex
  bool negative_serial = false;
  std::string not_before = "20200101000000Z";  // X509 time texts
  std::string not_after = "20491231235959Z";
  bool ca = false;
};

// A subject with just a common name.
std::vector<NameEntry> cn(const std::string& name);

// Makes a certificate for `key`, signed by issuer_key with issuer's subject
// as issuer name (self-signed when issuer is null). Null on failure.
CertPtr make_cert(const CertRecipe& recipe, EVP_PKEY* key, X509* issuer = nullptr,
                  EVP_PKEY* issuer_key = nullptr);

std::string to_pem(X509* cert);

// A private scratch directory, removed with its files at destruction.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  std::string file(const std::string& name, const std::string& contents);
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  std::vector<std::string> files_;
};

// Both ends of a finished TLS handshake over a socket pair.
class TlsPair {
 public:
  // The server presents leaf (+ chain) with key; the client trusts
  // `trusted` (none when null) but does not abort on a verify failure.
  TlsPair(X509* leaf, EVP_PKEY* key, const std::vector<X509*>& chain,
          X509* trusted);
  ~TlsPair();
  TlsPair(const TlsPair&) = delete;
  TlsPair& operator=(const TlsPair&) = delete;

  bool ok() const { return ok_; }
  const std::string& error() const { return error_; }
  SSL* client() const { return client_; }
  SSL* server() const { return server_; }
  // The raw socket ends, for bytes that bypass TLS.
  int client_fd() const { return fds_[1]; }
  // Closes the server's socket without a TLS close notification.
  void close_server_socket();

 private:
  SSL_CTX* server_ctx_ = nullptr;
  SSL_CTX* client_ctx_ = nullptr;
  SSL* server_ = nullptr;
  SSL* client_ = nullptr;
  int fds_[2] = {-1, -1};
  bool ok_ = false;
  std::string error_;
};

// A handle (Plix_open) in verbose mode capturing its texts, and a zeroed
// connection owned by it.
class FakeConnection {
 public:
  explicit FakeConnection(const char* host, bool ipv6_literal = false);
  ~FakeConnection();
  FakeConnection(const FakeConnection&) = delete;
  FakeConnection& operator=(const FakeConnection&) = delete;

  void set_host(const char* host, bool ipv6_literal = false);

  EasyHandle* data = nullptr;
  Connection conn;
  std::string log;          // information and failure texts
  char error[256] = "";

 private:
  std::string host_;
};

}  // namespace certtest

#endif  // PLIX_TESTS_TLS_CERT_FACTORY_H
