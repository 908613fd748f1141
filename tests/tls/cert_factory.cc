/*
 * Builds what the TLS tests need: cached keys, certificates made from a recipe, temporary files, a
 * completed client/server handshake inside one thread, and a connection object that records the
 * library's texts. A test typically makes certificates with make_cert(), hands them to TlsPair and
 * passes the client's SSL to the code under test through a FakeConnection. The classes release
 * what they own in their destructors, while the cached keys live until the process ends.
 * Constructor failures of TlsPair are reported through its ok() and error() instead of exceptions.
 */
#include "cert_factory.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/dsa.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "plix/plix.h"

namespace certtest {

namespace {

// Stops the process on a null key, because the getters below cache the result in a static and
// would hand out that null for the rest of the run.
EVP_PKEY* keep(EVP_PKEY* key) {
  if (!key) {
    std::fprintf(stderr, "key generation failed\n");
    std::abort();
  }
  return key;
}

// DSA keys need domain parameters first.
EVP_PKEY* make_dsa() {
  EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
  EVP_PKEY* params = nullptr;
  // The init call has to come first, since it selects the operation that the two size settings
  // apply to.
  if (!pctx || EVP_PKEY_paramgen_init(pctx) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024) != 1 ||
      EVP_PKEY_CTX_set_dsa_paramgen_q_bits(pctx, 160) != 1 ||
      EVP_PKEY_paramgen(pctx, &params) != 1) {
    EVP_PKEY_CTX_free(pctx);
    return nullptr;
  }
  EVP_PKEY_CTX_free(pctx);
  // The second context is built from the parameters, so the new key takes over their p, q and g.
  // The parameters can then be freed separately from the key.
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, params, nullptr);
  EVP_PKEY* key = nullptr;
  if (!kctx || EVP_PKEY_keygen_init(kctx) != 1 ||
      EVP_PKEY_keygen(kctx, &key) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(params);
  return key;
}

// A DH key of a named group (no parameter generation).
EVP_PKEY* make_dh() {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, "DH", nullptr);
  EVP_PKEY* key = nullptr;
  // The group name can be set only after keygen_init has chosen the operation; it takes the place
  // of a parameter object.
  if (!ctx || EVP_PKEY_keygen_init(ctx) != 1 ||
      EVP_PKEY_CTX_set_group_name(ctx, "ffdhe2048") != 1 ||
      EVP_PKEY_keygen(ctx, &key) != 1)
    key = nullptr;
  EVP_PKEY_CTX_free(ctx);
  return key;
}

std::vector<unsigned char> from_hex(const std::string& hex) {
  std::vector<unsigned char> out;
  // Reads two digits at a time, so "1234" gives the bytes 0x12 and 0x34. An empty text gives no
  // bytes, which later become the serial number 0.
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<unsigned char>(
        std::strtoul(hex.substr(i, 2).c_str(), nullptr, 16)));
  return out;
}

bool add_name_entries(X509_NAME* name, const std::vector<NameEntry>& entries) {
  for (const NameEntry& e : entries) {
    // Position -1 with set 0 appends each entry as a separate name component, keeping the recipe's
    // order. The explicit length lets a value contain zero bytes.
    if (X509_NAME_add_entry_by_NID(
            name, e.nid, e.type,
            reinterpret_cast<const unsigned char*>(e.bytes.data()),
            static_cast<int>(e.bytes.size()), -1, 0) != 1)
      return false;
  }
  return true;
}

bool add_san(X509* cert, const CertRecipe& recipe) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  if (!names) return false;
  bool ok = true;
  for (const std::string& dns : recipe.san_dns) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_IA5STRING* s = ASN1_IA5STRING_new();
    ASN1_STRING_set(s, dns.data(), static_cast<int>(dns.size()));
    // Ownership moves inwards: the string now belongs to gen, and the push below gives gen to
    // names. Freeing names at the end therefore releases them all.
    GENERAL_NAME_set0_value(gen, GEN_DNS, s);
    sk_GENERAL_NAME_push(names, gen);
  }
  for (const std::string& ip : recipe.san_ip) {
    unsigned char bytes[16];
    int len = 0;
    if (inet_pton(AF_INET, ip.c_str(), bytes) == 1)
      len = 4;
    else if (inet_pton(AF_INET6, ip.c_str(), bytes) == 1)
      len = 16;
    else
      ok = false;
    GENERAL_NAME* gen = GENERAL_NAME_new();
    ASN1_OCTET_STRING* s = ASN1_OCTET_STRING_new();
    ASN1_OCTET_STRING_set(s, bytes, len);
    GENERAL_NAME_set0_value(gen, GEN_IPADD, s);
    sk_GENERAL_NAME_push(names, gen);
  }
  // The list is encoded into the certificate, not handed over, so it still has to be freed here.
  if (ok)
    ok = X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0,
                           X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAMES_free(names);
  return ok;
}

bool add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The context tells OpenSSL which certificates the value refers to; "hash", for instance, is
  // computed from the subject's public key. A self-signed certificate is its own issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer : cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed whether or not the call succeeds.
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

EVP_PKEY* ec_key() {
  // Made on the first call and shared by later ones. The static keeps ownership, so callers must
  // not free the key.
  static EVP_PKEY* key = keep(EVP_EC_gen("P-256"));
  return key;
}
EVP_PKEY* second_ec_key() {
  // A separate static gives a key that differs from ec_key(), for a second CA that must not be
  // able to verify the first one's signatures.
  static EVP_PKEY* key = keep(EVP_EC_gen("P-256"));
  return key;
}
EVP_PKEY* rsa_key() {
  static EVP_PKEY* key = keep(EVP_RSA_gen(2048));
  return key;
}
EVP_PKEY* dsa_key() {
  static EVP_PKEY* key = keep(make_dsa());
  return key;
}
EVP_PKEY* dh_key() {
  static EVP_PKEY* key = keep(make_dh());
  return key;
}

std::vector<NameEntry> cn(const std::string& name) {
  return {{NID_commonName, name}};
}

// The order of the steps matters: the subject is filled before a self-signed certificate copies it
// as issuer, the public key is set before its hash is taken, and the signature comes last because
// it covers everything else. A failing step returns null, and cert frees the unfinished
// certificate.
CertPtr make_cert(const CertRecipe& recipe, EVP_PKEY* key, X509* issuer,
                  EVP_PKEY* issuer_key) {
  CertPtr cert(X509_new());
  if (!cert) return nullptr;
  X509* x = cert.get();
  if (X509_set_version(x, X509_VERSION_3) != 1) return nullptr;

  std::vector<unsigned char> serial_bytes = from_hex(recipe.serial_hex);
  BIGNUM* bn = BN_bin2bn(serial_bytes.data(),
                         static_cast<int>(serial_bytes.size()), nullptr);
  if (!bn) return nullptr;
  // The hex text holds only the magnitude, so the sign is applied separately: "2a" with
  // negative_serial gives -42.
  BN_set_negative(bn, recipe.negative_serial ? 1 : 0);
  ASN1_INTEGER* serial = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (!serial) return nullptr;
  bool serial_ok = X509_set_serialNumber(x, serial) == 1;
  ASN1_INTEGER_free(serial);
  if (!serial_ok) return nullptr;

  ASN1_TIME* t = ASN1_TIME_new();
  // One time object serves both dates because the set1 calls copy it. The X509 variant stores
  // years up to 2049 as UTCTime and later ones as GeneralizedTime, so 2024 and 2060 end up in
  // different forms.
  bool times_ok = ASN1_TIME_set_string_X509(t, recipe.not_before.c_str()) == 1 &&
                  X509_set1_notBefore(x, t) == 1 &&
                  ASN1_TIME_set_string_X509(t, recipe.not_after.c_str()) == 1 &&
                  X509_set1_notAfter(x, t) == 1;
  ASN1_TIME_free(t);
  if (!times_ok) return nullptr;

  if (!add_name_entries(X509_get_subject_name(x), recipe.subject))
    return nullptr;
  if (issuer) {
    if (X509_set_issuer_name(x, X509_get_subject_name(issuer)) != 1)
      return nullptr;
  } else if (X509_set_issuer_name(x, X509_get_subject_name(x)) != 1) {
    return nullptr;
  }
  if (X509_set_pubkey(x, key) != 1) return nullptr;

  if (recipe.ca && !add_ext(x, issuer, NID_basic_constraints, "critical,CA:TRUE"))
    return nullptr;
  if (!add_ext(x, issuer, NID_subject_key_identifier, "hash")) return nullptr;
  if (recipe.has_san && !add_san(x, recipe)) return nullptr;

  // X509_sign returns the signature's size, not 1, hence the test for a positive result.
  if (X509_sign(x, issuer_key ? issuer_key : key, EVP_sha256()) <= 0)
    return nullptr;
  return cert;
}

std::string to_pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* p = nullptr;
  long n = BIO_get_mem_data(bio, &p);
  // The memory belongs to the BIO and has no terminating zero, so it is copied by length before
  // the BIO is freed.
  std::string out(p, static_cast<std::size_t>(n));
  BIO_free(bio);
  return out;
}

ScratchDir::ScratchDir() {
  // mkdtemp replaces the X characters in place, which needs a writable array. On failure path_
  // stays empty, and callers can check for that.
  char templ[] = "/tmp/plix_sslcert_XXXXXX";
  if (mkdtemp(templ)) path_ = templ;
}

ScratchDir::~ScratchDir() {
  // The files go first, since rmdir removes only an empty directory.
  for (const std::string& f : files_) unlink(f.c_str());
  if (!path_.empty()) rmdir(path_.c_str());
}

std::string ScratchDir::file(const std::string& name,
                             const std::string& contents) {
  std::string full = path_ + "/" + name;
  std::FILE* fp = std::fopen(full.c_str(), "w");
  if (fp) {
    std::fwrite(contents.data(), 1, contents.size(), fp);
    std::fclose(fp);
    files_.push_back(full);
  }
  return full;
}

// Each early return leaves ok_ false and names the failed step in error_. The object still counts
// as constructed, so the destructor runs and frees whatever was made up to that point.
TlsPair::TlsPair(X509* leaf, EVP_PKEY* key, const std::vector<X509*>& chain,
                 X509* trusted) {
  server_ctx_ = SSL_CTX_new(TLS_server_method());
  client_ctx_ = SSL_CTX_new(TLS_client_method());
  if (!server_ctx_ || !client_ctx_) {
    error_ = "context";
    return;
  }
  if (SSL_CTX_use_certificate(server_ctx_, leaf) != 1 ||
      SSL_CTX_use_PrivateKey(server_ctx_, key) != 1) {
    error_ = "server certificate";
    return;
  }
  // Chains may carry test keys below the default security level.
  SSL_CTX_set_security_level(server_ctx_, 0);
  for (X509* c : chain) {
    // The add1 form takes its own reference, so the caller keeps ownership of the chain's
    // certificates.
    if (SSL_CTX_add1_chain_cert(server_ctx_, c) != 1) {
      error_ = "chain";
      return;
    }
  }
  // With SSL_VERIFY_NONE the client finishes the handshake even for an untrusted chain; the
  // outcome remains available through SSL_get_verify_result.
  SSL_CTX_set_verify(client_ctx_, SSL_VERIFY_NONE, nullptr);
  if (trusted &&
      X509_STORE_add_cert(SSL_CTX_get_cert_store(client_ctx_), trusted) != 1) {
    error_ = "trust store";
    return;
  }
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds_) != 0) {
    error_ = "socketpair";
    return;
  }
  // Both ends run in this one thread, so a blocking read on one side would wait for an answer that
  // the other side never gets to send.
  for (int fd : fds_) fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  server_ = SSL_new(server_ctx_);
  client_ = SSL_new(client_ctx_);
  if (!server_ || !client_ || SSL_set_fd(server_, fds_[0]) != 1 ||
      SSL_set_fd(client_, fds_[1]) != 1) {
    error_ = "handles";
    return;
  }
  SSL_set_accept_state(server_);
  SSL_set_connect_state(client_);

  bool server_done = false;
  bool client_done = false;
  // The limit ends a handshake that makes no progress: 200 rounds with a wait of at most 10 ms
  // each, about two seconds.
  for (int round = 0; round < 200 && !(server_done && client_done); ++round) {
    // The client comes first because it sends the opening message, which the server can then read
    // in the same round.
    for (SSL* ssl : {client_, server_}) {
      bool& done = ssl == client_ ? client_done : server_done;
      if (done) continue;
      int rc = SSL_do_handshake(ssl);
      if (rc == 1) {
        done = true;
        continue;
      }
      int err = SSL_get_error(ssl, rc);
      if (err != SSL_ERROR_WANT_READ && err != SSL_ERROR_WANT_WRITE) {
        char text[256];
        ERR_error_string_n(ERR_get_error(), text, sizeof text);
        error_ = std::string(ssl == client_ ? "client: " : "server: ") + text;
        return;
      }
    }
    pollfd p[2] = {{fds_[0], POLLIN, 0}, {fds_[1], POLLIN, 0}};
    poll(p, 2, 10);
  }
  ok_ = server_done && client_done;
  if (!ok_) error_ = "handshake did not finish";
}

void TlsPair::close_server_socket() {
  if (fds_[0] >= 0) close(fds_[0]);
  // Marks the descriptor as closed so that the destructor does not close the number again, by
  // which time it could belong to another file.
  fds_[0] = -1;
}

TlsPair::~TlsPair() {
  SSL_free(server_);
  SSL_free(client_);
  SSL_CTX_free(server_ctx_);
  SSL_CTX_free(client_ctx_);
  // SSL_set_fd leaves the sockets with the caller, so SSL_free did not close them.
  for (int fd : fds_)
    if (fd >= 0) close(fd);
}

namespace {

int capture(PLIX*, plix_debugkind kind, char* text, size_t len, void* user) {
  // Keeps just the text messages, so a test can compare the whole log without protocol data in it.
  if (kind == PLIXDEBUG_TEXT)
    static_cast<std::string*>(user)->append(text, len);
  return 0;
}

}  // namespace

FakeConnection::FakeConnection(const char* host, bool ipv6_literal) {
  if (Plix_open(&data) != PLIXE_OK) {
    data = nullptr;
    std::abort();
  }
  PLIX* h = easy_public(data);
  plix_easy_setopt(h, PLIXOPT_VERBOSE, 1L);
  plix_easy_setopt(h, PLIXOPT_DEBUGFUNCTION, capture);
  // The handle keeps the addresses of this object's log and error members, which is why the class
  // cannot be copied.
  plix_easy_setopt(h, PLIXOPT_DEBUGDATA, &log);
  plix_easy_setopt(h, PLIXOPT_ERRORBUFFER, error);
  // Clearing has to come before the owner and host are set, or it would wipe them.
  std::memset(&conn, 0, sizeof conn);
  conn.owner = data;
  set_host(host, ipv6_literal);
}

void FakeConnection::set_host(const char* host, bool ipv6_literal) {
  // The connection points into host_, so the copy has to live as long as conn does. The pointers
  // are set again on each call because the assignment may move the text.
  host_ = host;
  conn.target.name = host_.data();
  conn.target.display = host_.data();
  conn.ipv6_literal = ipv6_literal;
}

FakeConnection::~FakeConnection() {
  Plix_ssl_free_certinfo(data);
  // Tests point this at a string of their own, which may be gone by now, so the handle must not
  // find it when it closes.
  data->ssl_config.issuercert = nullptr;
  Plix_close(data);
}

}  // namespace certtest
