// Examination of the server certificate after a TLS handshake: verification
// result, host-name check, issuer check and the certificate-chain report.

#include "tls/sslcert.h"

#include <arpa/inet.h>
#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <cstring>

#include "core/connection.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "plix/mprintf.h"
#include "support/memory.h"
#include "support/strequal.h"
#include "tls/sslgen.h"

namespace {

// Buffer sizes of rendered names: the server certificate's lines and the
// chain report's entries.
constexpr std::size_t kServerNameSize = 256;
// This also caps the key numbers in push_key_number, whose binary form must be shorter than 512
// bytes. A 2048-bit modulus takes 256 bytes and becomes 768 characters of text; a 4096-bit one
// takes exactly 512 bytes and is left out.
constexpr std::size_t kReportValueSize = 512;

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Does no checking of its own, so callers test both characters with is_digit first. '4' and '7'
// give 47.
int two_digits(const unsigned char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

// True when host (length len) is a numeric address: a literal IPv4 or IPv6
// address, or any name whose last label is all digits (resolvers accept
// short forms such as "10.1"; no top-level domain is numeric).
bool is_address(const char* host, std::size_t len) {
  char copy[64];
  // inet_pton needs terminated text, while len may stop before the host's own end because the
  // caller leaves out a trailing dot. A name of 64 characters or more is longer than any address
  // literal and goes straight to the checks below.
  if (len < sizeof copy) {
    std::memcpy(copy, host, len);
    copy[len] = '\0';
    unsigned char bytes[16];
    if (inet_pton(AF_INET, copy, bytes) == 1 ||
        inet_pton(AF_INET6, copy, bytes) == 1)
      return true;
  }
  // A DNS name has no colon, so this catches IPv6 forms that inet_pton refuses, such as one with a
  // zone suffix.
  if (std::memchr(host, ':', len)) return true;
  // Walks back to the character after the last dot. For "10.1" start ends at 3, the last label is
  // "1", and the name counts as an address.
  std::size_t start = len;
  while (start > 0 && host[start - 1] != '.') --start;
  // An empty last label has no digits to judge; without this test the loop below would pass it as
  // numeric.
  if (start == len) return false;
  for (std::size_t i = start; i < len; ++i)
    if (!is_digit(static_cast<unsigned char>(host[i]))) return false;
  return true;
}

// A BIO memory stream that is freed with its owner.
struct BioOwner {
  // The allocation may fail and leave bio null, so users test it before writing. The destructor
  // needs no such test, since BIO_free accepts null.
  BIO* bio = BIO_new(BIO_s_mem());
  ~BioOwner() { BIO_free(bio); }
  BioOwner() = default;
  BioOwner(const BioOwner&) = delete;
  BioOwner& operator=(const BioOwner&) = delete;
  // The bytes written so far (not terminated); length 0 when none.
  std::size_t contents(const char** data) const {
    // The pointer handed out belongs to the BIO. It stays valid only until the stream is written
    // to again or its BioOwner is destroyed, so callers must use or copy the bytes before that.
    char* p = nullptr;
    long n = bio ? BIO_get_mem_data(bio, &p) : 0;
    *data = p;
    return n > 0 && p ? static_cast<std::size_t>(n) : 0;
  }
};

// Appends "label:value" to the report list of certificate `index`. On an
// allocation failure that certificate's list is released.
PLIXcode push_entry(EasyHandle* data, int index, const char* label,
                    const char* value, std::size_t value_len) {
  plix_slist** list = &data->certs.certinfo[index];
  std::size_t label_len = std::strlen(label);
  // Room for the label, the colon, the value and the terminating zero: "Version" with "2" needs 7
  // + 1 + 1 + 1 = 10 bytes.
  plix::CPtr<char> text(
      static_cast<char*>(Plix_cmalloc(label_len + 1 + value_len + 1)));
  plix_slist* grown = nullptr;
  if (text) {
    std::memcpy(text.get(), label, label_len);
    text.get()[label_len] = ':';
    // Copies by length, so value need not be terminated; push_pem relies on this when it passes
    // bytes straight from a BIO.
    std::memcpy(text.get() + label_len + 1, value, value_len);
    text.get()[label_len + 1 + value_len] = '\0';
    grown = plix_slist_append(*list, text.get());
  }
  // Reached when either the text or the list node could not be allocated. The slot is cleared as
  // well as released, so that Plix_ssl_free_certinfo does not free the same list a second time.
  if (!grown) {
    plix_slist_free_all(*list);
    *list = nullptr;
    return PLIXE_NO_MEMORY;
  }
  *list = grown;
  return PLIXE_OK;
}

PLIXcode push_text(EasyHandle* data, int index, const char* label,
                   const char* value) {
  return push_entry(data, index, label, value, std::strlen(value));
}

// Renders bytes as "%02x:" each into buf (size at least 3 * len + 1).
void hex_bytes(const unsigned char* bytes, std::size_t len, char* buf) {
  static const char kHex[] = "0123456789abcdef";
  char* out = buf;
  // The bytes 0x0a 0xff become "0a:ff:", six characters and the terminator. The last colon stays
  // in place for the caller to keep or remove, and a length of 0 gives an empty string.
  for (std::size_t i = 0; i < len; ++i) {
    *out++ = kHex[bytes[i] >> 4];
    *out++ = kHex[bytes[i] & 0x0f];
    *out++ = ':';
  }
  *out = '\0';
}

// Adds the key number `param` as "<kind>(<name>)" when the key has it and
// it is shorter than the report's value size.
PLIXcode push_key_number(EasyHandle* data, int index, const EVP_PKEY* pkey,
                         const char* kind, const char* name,
                         const char* param) {
  // Must start as null: OpenSSL then allocates the number and this function owns it, which is why
  // each path below that has a number frees it.
  BIGNUM* bn = nullptr;
  // A number the key does not carry is no error. The entry is left out and the report goes on.
  if (EVP_PKEY_get_bn_param(pkey, param, &bn) != 1 || !bn) return PLIXE_OK;
  int bytes = BN_num_bytes(bn);
  // Checked before BN_bn2bin, which writes as many bytes as the number needs and knows nothing of
  // the size of bin.
  if (bytes < 0 || bytes >= static_cast<int>(kReportValueSize)) {
    BN_free(bn);
    return PLIXE_OK;
  }
  unsigned char bin[kReportValueSize];
  int len = BN_bn2bin(bn, bin);
  BN_free(bn);
  if (len < 0) return PLIXE_OK;
  char text[kReportValueSize * 3 + 1];
  hex_bytes(bin, static_cast<std::size_t>(len), text);
  char label[32];
  // Builds labels such as "rsa(n)" or "dsa(pub_key)".
  plix_msnprintf(label, sizeof label, "%s(%s)", kind, name);
  Plix_infof(data, "   %s: %s\n", label, text);
  return push_text(data, index, label, text);
}

// The key numbers of the certificate's public key.
PLIXcode push_public_key(EasyHandle* data, int index, X509* cert) {
  // A borrowed pointer that lives as long as the certificate, so it is not freed here.
  EVP_PKEY* pkey = X509_get0_pubkey(cert);
  if (!pkey) {
    Plix_infof(data, "   Unable to load public key\n");
    return PLIXE_OK;
  }
  // Pairs the short name shown in the report with the parameter name under which OpenSSL looks the
  // number up.
  struct Number {
    const char* name;
    const char* param;
  };
  static const Number kRsa[] = {{"n", OSSL_PKEY_PARAM_RSA_N},
                                {"e", OSSL_PKEY_PARAM_RSA_E}};
  static const Number kDsa[] = {{"p", OSSL_PKEY_PARAM_FFC_P},
                                {"q", OSSL_PKEY_PARAM_FFC_Q},
                                {"g", OSSL_PKEY_PARAM_FFC_G},
                                {"pub_key", OSSL_PKEY_PARAM_PUB_KEY}};
  static const Number kDh[] = {{"p", OSSL_PKEY_PARAM_FFC_P},
                               {"g", OSSL_PKEY_PARAM_FFC_G},
                               {"pub_key", OSSL_PKEY_PARAM_PUB_KEY}};
  const Number* numbers = nullptr;
  std::size_t count = 0;
  const char* kind = nullptr;
  switch (EVP_PKEY_get_base_id(pkey)) {
    case EVP_PKEY_RSA:
    // RSA-PSS keys hold the same n and e as plain RSA keys, so both kinds share one table and one
    // label.
    case EVP_PKEY_RSA_PSS: {
      char bits[16];
      int n = EVP_PKEY_get_bits(pkey);
      plix_msnprintf(bits, sizeof bits, "%d", n);
      Plix_infof(data, "   RSA Public Key (%d bits)\n", n);
      PLIXcode result = push_text(data, index, "RSA Public Key", bits);
      if (result) return result;
      numbers = kRsa;
      count = sizeof kRsa / sizeof kRsa[0];
      kind = "rsa";
      break;
    }
    case EVP_PKEY_DSA:
      numbers = kDsa;
      count = sizeof kDsa / sizeof kDsa[0];
      kind = "dsa";
      break;
    case EVP_PKEY_DH:
    case EVP_PKEY_DHX:
      numbers = kDh;
      count = sizeof kDh / sizeof kDh[0];
      kind = "dh";
      break;
    // Other key types, such as elliptic curve keys, leave count at 0. The loop below then adds
    // nothing, and kind is not used while it is null.
    default:
      break;
  }
  for (std::size_t i = 0; i < count; ++i) {
    PLIXcode result = push_key_number(data, index, pkey, kind,
                                      numbers[i].name, numbers[i].param);
    if (result) return result;
  }
  return PLIXE_OK;
}

// The serial number: "%lx" when it has at most four bytes, else the bytes
// as colon-separated hex; negative numbers get a leading '-'.
PLIXcode push_serial(EasyHandle* data, int index, X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  if (!serial) return PLIXE_OK;
  // OpenSSL keeps the magnitude in the bytes and the sign in the type, so the sign has to be read
  // separately and put back as text.
  bool negative = ASN1_STRING_type(serial) == V_ASN1_NEG_INTEGER;
  int len = ASN1_STRING_length(serial);
  const unsigned char* bytes = ASN1_STRING_get0_data(serial);
  if (len < 0 || (len > 0 && !bytes)) return PLIXE_OK;
  if (len <= 4) {
    long value = 0;
    // Big-endian: the bytes 01 e2 40 give 0x1e240, reported as "1e240" and logged as 123456
    // (0x1e240). With no bytes the value stays 0.
    for (int i = 0; i < len; ++i) value = (value << 8) | bytes[i];
    char text[24];
    plix_msnprintf(text, sizeof text, "%s%lx", negative ? "-" : "", value);
    Plix_infof(data, "   Serial Number: %ld (%s0x%lx)\n",
               negative ? -value : value, negative ? "-" : "", value);
    return push_text(data, index, "Serial Number", text);
  }
  // One place for a minus sign, three characters for each byte and one for the terminator. Five
  // bytes need 1 + 15 + 1 = 17.
  std::size_t size = 1 + static_cast<std::size_t>(len) * 3 + 1;
  plix::CPtr<char> text(static_cast<char*>(Plix_cmalloc(size)));
  // push_entry is not reached on this path, so the list is released here to keep the same rule:
  // after an allocation failure the certificate's slot is empty.
  if (!text) {
    plix_slist_free_all(data->certs.certinfo[index]);
    data->certs.certinfo[index] = nullptr;
    return PLIXE_NO_MEMORY;
  }
  char* out = text.get();
  if (negative) *out++ = '-';
  hex_bytes(bytes, static_cast<std::size_t>(len), out);
  std::size_t text_len = std::strlen(text.get());
  // At least five bytes were written here, so the text is not empty and its last character is the
  // colon from hex_bytes. The bytes 01 02 03 04 05 end up as "01:02:03:04:05".
  text.get()[text_len - 1] = '\0';  // drop the last colon
  Plix_infof(data, "   Serial Number: %s\n", text.get());
  return push_text(data, index, "Serial Number", text.get());
}

// One extension: its object name and its printed value with line breaks
// turned into ", " and blanks dropped.
PLIXcode push_extension(EasyHandle* data, int index, X509_EXTENSION* ext) {
  char name[128] = "";
  if (i2t_ASN1_OBJECT(name, sizeof name, X509_EXTENSION_get_object(ext)) < 0)
    name[0] = '\0';
  Plix_infof(data, "%s: %s\n", name,
             X509_EXTENSION_get_critical(ext) ? "(critical)" : "");
  char value[kReportValueSize];
  std::size_t used = 0;
  BioOwner out;
  // Without a stream the extension is still reported, with an empty value.
  if (out.bio) {
    // X509V3_EXT_print fails for an extension it does not know or cannot decode. The raw content
    // is then printed instead, with unprintable bytes shown as dots.
    if (!X509V3_EXT_print(out.bio, ext, 0, 0))
      ASN1_STRING_print(out.bio, X509_EXTENSION_get_data(ext));
    const char* printed = nullptr;
    std::size_t len = out.contents(&printed);
    // Stops one short of the buffer so that the terminator fits, which cuts a long value at 511
    // characters.
    for (std::size_t i = 0; i < len && used < sizeof value - 1; ++i) {
      char c = printed[i];
      if (c == '\n') {
        value[used++] = ',';
        // A line break adds two characters, so the limit is tested again before the second one.
        // The text "a b", a line break and "c" becomes "ab, c".
        if (used < sizeof value - 1) value[used++] = ' ';
      } else if (c != ' ' && c != '\t' && c != '\r') {
        value[used++] = c;
      }
    }
  }
  value[used] = '\0';
  Plix_infof(data, "  %s\n", value);
  return push_entry(data, index, name, value, used);
}

// The signature bytes as "%02x:" each.
PLIXcode push_signature(EasyHandle* data, int index, X509* cert) {
  const ASN1_BIT_STRING* sig = nullptr;
  X509_get0_signature(&sig, nullptr, cert);
  if (!sig) return PLIXE_OK;
  int len = ASN1_STRING_length(sig);
  const unsigned char* bytes = ASN1_STRING_get0_data(sig);
  if (len < 0 || (len > 0 && !bytes)) return PLIXE_OK;
  // Three characters for each byte and the terminator. Unlike the serial number, the signature
  // keeps its final colon.
  plix::CPtr<char> text(static_cast<char*>(
      Plix_cmalloc(static_cast<std::size_t>(len) * 3 + 1)));
  if (!text) {
    plix_slist_free_all(data->certs.certinfo[index]);
    data->certs.certinfo[index] = nullptr;
    return PLIXE_NO_MEMORY;
  }
  hex_bytes(bytes, static_cast<std::size_t>(len), text.get());
  Plix_infof(data, " Signature: %s\n", text.get());
  return push_text(data, index, "Signature", text.get());
}

// The certificate in PEM form.
PLIXcode push_pem(EasyHandle* data, int index, X509* cert) {
  // Has to live until push_entry has copied the text, because pem points into this stream.
  BioOwner out;
  const char* pem = nullptr;
  std::size_t len = 0;
  if (out.bio && PEM_write_bio_X509(out.bio, cert) == 1)
    len = out.contents(&pem);
  // When the conversion failed, len is 0 and an empty "Cert" entry is added. The log call and the
  // copy still get a valid pointer.
  if (!pem) pem = "";
  Plix_infof(data, "%.*s\n", static_cast<int>(len), pem);
  return push_entry(data, index, "Cert", pem, len);
}

// The report entries of one certificate.
PLIXcode report_certificate(EasyHandle* data, int index, X509* cert) {
  // Shared by the entries below, so each step must fill or empty it before use, or the text of the
  // step before would be reported under the new label.
  char buf[kReportValueSize];
  PLIXcode result;

  buf[0] = '\0';
  // Plix_ossl_name_render leaves the buffer alone when it fails, hence the explicit reset. A name
  // that cannot be rendered is reported as empty and does not end the report.
  if (!Plix_ossl_name_render(X509_get_subject_name(cert), buf, sizeof buf))
    buf[0] = '\0';
  Plix_infof(data, "%2d Subject: %s\n", index, buf);
  if ((result = push_text(data, index, "Subject", buf))) return result;

  if (!Plix_ossl_name_render(X509_get_issuer_name(cert), buf, sizeof buf))
    buf[0] = '\0';
  Plix_infof(data, "   Issuer: %s\n", buf);
  if ((result = push_text(data, index, "Issuer", buf))) return result;

  // Certificates store the version counted from zero. A version 3 certificate holds 2, so the
  // entry reads "2" and the log line "3 (0x2)".
  unsigned long version = static_cast<unsigned long>(X509_get_version(cert));
  plix_msnprintf(buf, sizeof buf, "%lx", version);
  Plix_infof(data, "   Version: %lu (0x%lx)\n", version + 1, version);
  if ((result = push_text(data, index, "Version", buf))) return result;

  if ((result = push_serial(data, index, cert))) return result;

  const X509_ALGOR* sigalg = nullptr;
  X509_get0_signature(nullptr, &sigalg, cert);
  const ASN1_OBJECT* sigobj = nullptr;
  if (sigalg) X509_ALGOR_get0(&sigobj, nullptr, nullptr, sigalg);
  int len = sigobj ? i2t_ASN1_OBJECT(buf, sizeof buf, sigobj) : -1;
  // i2t_ASN1_OBJECT returns the length the full text needs, so a result of sizeof buf or more
  // means it was cut. Such an entry is left out, as is one with no algorithm.
  if (len > 0 && len < static_cast<int>(sizeof buf)) {
    Plix_infof(data, "   Signature Algorithm: %s\n", buf);
    if ((result = push_text(data, index, "Signature Algorithm", buf)))
      return result;
  }

  // Plix_ossl_date_render writes nothing for a date it rejects. Without this reset the previous
  // entry's text would appear as the start date.
  buf[0] = '\0';
  Plix_ossl_date_render(X509_get0_notBefore(cert), buf, sizeof buf);
  Plix_infof(data, "   Start date: %s\n", buf);
  if ((result = push_text(data, index, "Start date", buf))) return result;

  buf[0] = '\0';
  Plix_ossl_date_render(X509_get0_notAfter(cert), buf, sizeof buf);
  Plix_infof(data, "   Expire date: %s\n", buf);
  if ((result = push_text(data, index, "Expire date", buf))) return result;

  ASN1_OBJECT* keyobj = nullptr;
  X509_PUBKEY* pubkey = X509_get_X509_PUBKEY(cert);
  if (pubkey &&
      X509_PUBKEY_get0_param(&keyobj, nullptr, nullptr, nullptr, pubkey) ==
          1 &&
      keyobj) {
    // The same length test as for the signature algorithm: a missing or cut name adds no entry.
    len = i2t_ASN1_OBJECT(buf, sizeof buf, keyobj);
    if (len > 0 && len < static_cast<int>(sizeof buf)) {
      Plix_infof(data, "   Public Key Algorithm: %s\n", buf);
      if ((result = push_text(data, index, "Public Key Algorithm", buf)))
        return result;
    }
  }

  if ((result = push_public_key(data, index, cert))) return result;

  int extensions = X509_get_ext_count(cert);
  for (int i = 0; i < extensions; ++i) {
    X509_EXTENSION* ext = X509_get_ext(cert, i);
    if (!ext) continue;
    if ((result = push_extension(data, index, ext))) return result;
  }

  if ((result = push_signature(data, index, cert))) return result;
  return push_pem(data, index, cert);
}

// Releases the peer certificate held while it is examined.
void release_server_cert(SslConnectData* connssl) {
  // Gives up the reference taken in Plix_ossl_servercert. Clearing the pointer afterwards keeps
  // the next run, which frees any certificate still stored there, from releasing it twice.
  X509_free(connssl->server_cert);
  connssl->server_cert = nullptr;
}

}  // namespace

void Plix_ssl_free_certinfo(EasyHandle* data) {
  plix_certinfo* ci = &data->certs;
  // The count tells whether a report exists. It is set to 0 at the end, so calling this again does
  // nothing.
  if (ci->num_of_certs == 0) return;
  if (ci->certinfo) {
    for (int i = 0; i < ci->num_of_certs; ++i) {
      plix_slist_free_all(ci->certinfo[i]);
      ci->certinfo[i] = nullptr;
    }
  }
  Plix_cfree(ci->certinfo);
  ci->certinfo = nullptr;
  ci->num_of_certs = 0;
}

bool Plix_cert_hostcheck(const char* pattern, const char* host) {
  if (!pattern || !host || !*pattern || !*host) return false;
  std::size_t plen = std::strlen(pattern);
  std::size_t hlen = std::strlen(host);
  // The trailing dot of a fully qualified name is ignored.
  if (hlen > 1 && host[hlen - 1] == '.') --hlen;
  if (plen > 1 && pattern[plen - 1] == '.') --plen;

  // Equal texts match whatever they contain, so a numeric host can match a common name that spells
  // the same address. The wildcard rules apply only after this fails.
  if (plen == hlen && Plix_raw_nequal(pattern, host, plen)) return true;

  // A wildcard is the whole leftmost label, followed by at least two
  // labels, and stands for exactly one non-empty label of a DNS name.
  if (plen < 2 || pattern[0] != '*' || pattern[1] != '.') return false;
  const char* rest = pattern + 2;
  std::size_t rest_len = plen - 2;
  // Only the leading star is a wildcard; a second one anywhere rules the pattern out.
  if (std::memchr(rest, '*', rest_len)) return false;
  const char* dot = static_cast<const char*>(std::memchr(rest, '.', rest_len));
  // Requires a dot inside the remainder with text on both sides, so "*.com" matches nothing.
  if (!dot || dot == rest || dot == rest + rest_len - 1) return false;
  if (is_address(host, hlen)) return false;

  const char* host_dot = static_cast<const char*>(std::memchr(host, '.', hlen));
  // The star must stand for at least one character, so a host without a dot or starting with one
  // is refused.
  if (!host_dot || host_dot == host) return false;
  const char* host_rest = host_dot + 1;
  std::size_t host_rest_len = hlen - static_cast<std::size_t>(host_rest - host);
  return host_rest_len == rest_len &&
         Plix_raw_nequal(host_rest, rest, rest_len);
}

// Writes a terminated one-line form of the name into buf and returns true. On false, which
// includes a name without any text, buf is left as it was, so callers that go on must empty it
// themselves.
bool Plix_ossl_name_render(X509_NAME* name, char* buf, std::size_t size) {
  if (!name || !buf || size == 0) return false;
  BioOwner out;
  if (!out.bio) return false;
  // Control bytes (a zero byte, line breaks) are escaped as \XX so that a
  // crafted name can neither cut nor forge a line of the output.
  if (X509_NAME_print_ex(out.bio, name, 0,
                         XN_FLAG_SEP_SPLUS_SPC | ASN1_STRFLGS_ESC_CTRL) < 0)
    return false;
  const char* text = nullptr;
  std::size_t len = out.contents(&text);
  if (len == 0) return false;
  // A longer name is cut to fit rather than refused.
  if (len > size - 1) len = size - 1;
  std::memcpy(buf, text, len);
  buf[len] = '\0';
  return true;
}

// Turns a certificate time into text such as "2049-12-31 23:59:59 GMT" for "491231235959Z". A time
// that is too short, has a non-digit in its fixed part or has an impossible month leaves buf
// untouched, so callers empty it first.
void Plix_ossl_date_render(const ASN1_TIME* time, char* buf,
                           std::size_t size) {
  if (!time || !buf || size == 0) return;
  int len = ASN1_STRING_length(time);
  const unsigned char* p = ASN1_STRING_get0_data(time);
  if (!p || len < 0) return;
  // UTCTime: YYMMDDHHMM[SS]; GeneralizedTime: YYYYMMDDHHMM[SS]. Both end
  // in 'Z' for GMT.
  int year_digits = ASN1_STRING_type(time) == V_ASN1_GENERALIZEDTIME ? 4 : 2;
  // The year digits plus two each for month, day, hour and minute: 10 characters for UTCTime, 12
  // for GeneralizedTime. The loop below proves them all digits, which two_digits depends on.
  int fixed = year_digits + 8;
  if (len < fixed) return;
  for (int i = 0; i < fixed; ++i)
    if (!is_digit(p[i])) return;
  int year;
  if (year_digits == 4) {
    year = two_digits(p) * 100 + two_digits(p + 2);
  } else {
    year = two_digits(p) + 1900;
    // Two-digit years cover 1950 to 2049: "50" stays 1950, while "49" gives 1949 and moves to
    // 2049.
    if (year < 1950) year += 100;
  }
  const unsigned char* q = p + year_digits;
  int month = two_digits(q);
  if (month < 1 || month > 12) return;
  int day = two_digits(q + 2);
  int hour = two_digits(q + 4);
  int minute = two_digits(q + 6);
  int second = 0;
  // Seconds are optional and lie just past the part checked above, so both the length and the
  // digits are tested before reading them. Otherwise they stay 0.
  if (len >= fixed + 2 && is_digit(q[8]) && is_digit(q[9]))
    second = two_digits(q + 8);
  plix_msnprintf(buf, size, "%04d-%02d-%02d %02d:%02d:%02d %s", year, month,
                 day, hour, minute, second, p[len - 1] == 'Z' ? "GMT" : "");
}

// Decides whether the certificate names the target host. If a subjectAltName extension is present
// it alone decides; the common name is consulted only when there is none. Expects verifyhost to be
// nonzero, as Plix_ossl_servercert ensures.
PLIXcode Plix_ossl_verifyhost(Connection* conn, X509* cert) {
  EasyHandle* data = conn->owner;
  const char* host = conn->target.name ? conn->target.name : "";
  const char* display = conn->target.display ? conn->target.display : host;

  unsigned char address[16];
  // Selects the kind of entry to compare: 0 means the host is a name, 4 or 16 that it is an
  // address whose bytes are in address.
  std::size_t address_len = 0;
  if (conn->ipv6_literal && inet_pton(AF_INET6, host, address) == 1)
    address_len = 16;
  else if (inet_pton(AF_INET, host, address) == 1)
    address_len = 4;

  int critical = -1;
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert, NID_subject_alt_name, &critical, nullptr));
  // critical stays -1 only when the extension is absent; one that cannot
  // be decoded or occurs twice counts as present without a match.
  if (names || critical != -1) {
    bool matched = false;
    // An extension that is present but gave no list counts as zero entries and so ends as a
    // mismatch, without falling back to the common name.
    int count = names ? sk_GENERAL_NAME_num(names) : 0;
    for (int i = 0; i < count && !matched; ++i) {
      const GENERAL_NAME* entry = sk_GENERAL_NAME_value(names, i);
      if (!entry) continue;
      if (address_len == 0 && entry->type == GEN_DNS) {
        const ASN1_STRING* s = entry->d.dNSName;
        const char* text =
            reinterpret_cast<const char*>(ASN1_STRING_get0_data(s));
        int len = ASN1_STRING_length(s);
        // Plix_cert_hostcheck stops at the first zero byte. An entry with a zero inside has a
        // strlen below its stored length and is refused, since only its front part would be
        // compared.
        matched = text && len >= 0 &&
                  std::strlen(text) == static_cast<std::size_t>(len) &&
                  Plix_cert_hostcheck(text, host);
      } else if (address_len != 0 && entry->type == GEN_IPADD) {
        const ASN1_STRING* s = entry->d.iPAddress;
        const unsigned char* bytes = ASN1_STRING_get0_data(s);
        // Both sides are raw bytes in network order, so the different ways to write one IPv6
        // address do not matter. The lengths must agree, which keeps IPv4 and IPv6 entries apart.
        matched = bytes &&
                  ASN1_STRING_length(s) == static_cast<int>(address_len) &&
                  std::memcmp(bytes, address, address_len) == 0;
      }
    }
    // The entry texts belong to this list, so it is freed only after the loop; the messages below
    // use display instead.
    GENERAL_NAMES_free(names);
    if (matched) {
      Plix_infof(data, "\t subjectAltName: %s matched\n", display);
      return PLIXE_OK;
    }
    // A mismatch here is an error at any verifyhost level, unlike a common name mismatch, which
    // level 1 only logs.
    Plix_infof(data, "\t subjectAltName does not match %s\n", display);
    return PLIXE_PEER_NOT_VERIFIED;
  }

  // No subjectAltName: the last commonName of the subject.
  X509_NAME* subject = X509_get_subject_name(cert);
  int last = -1;
  if (subject) {
    // Each search resumes after pos, so starting at -1 visits the common names in order until none
    // is left. With three of them, last ends at the third.
    for (int pos = -1;
         (pos = X509_NAME_get_index_by_NID(subject, NID_commonName, pos)) >= 0;)
      last = pos;
  }
  const ASN1_STRING* cn_data =
      last >= 0 ? X509_NAME_ENTRY_get_data(X509_NAME_get_entry(subject, last))
                : nullptr;
  const char* common_name = nullptr;
  int cn_len = -1;
  unsigned char* converted = nullptr;  // OpenSSL's allocation
  if (cn_data) {
    // A UTF-8 name is used in place and belongs to the certificate. Other string types are
    // converted into a new buffer, which must stay alive until the messages below are written.
    if (ASN1_STRING_type(cn_data) == V_ASN1_UTF8STRING) {
      common_name = reinterpret_cast<const char*>(ASN1_STRING_get0_data(cn_data));
      cn_len = ASN1_STRING_length(cn_data);
    } else {
      cn_len = ASN1_STRING_to_UTF8(&converted, cn_data);
      common_name = reinterpret_cast<const char*>(converted);
    }
  }
  PLIXcode result = PLIXE_OK;
  // Covers a subject without a common name as well as a failed conversion, which returns a
  // negative length.
  if (!common_name || cn_len < 0) {
    Plix_failf(data, "SSL: unable to obtain common name from peer certificate");
    result = PLIXE_PEER_NOT_VERIFIED;
  } else if (std::strlen(common_name) != static_cast<std::size_t>(cn_len)) {
    Plix_failf(data, "SSL: illegal cert name field");
    result = PLIXE_PEER_NOT_VERIFIED;
  } else if (Plix_cert_hostcheck(common_name, host)) {
    Plix_infof(data, "\t common name: %s (matched)\n", common_name);
  } else if (conn->ssl_config.verifyhost > 1) {
    Plix_failf(data,
               "SSL: certificate subject name '%s' does not match target "
               "host name '%s'",
               common_name, display);
    result = PLIXE_PEER_NOT_VERIFIED;
  } else {
    Plix_infof(data, "\t common name: %s (does not match '%s')\n", common_name,
               display);
  }
  // Still null when the name was used in place, which OPENSSL_free accepts.
  OPENSSL_free(converted);
  return result;
}

// Replaces the handle's certificate report with one list for each certificate the peer sent. The
// chain is borrowed from the SSL object and is not freed. Having no chain is not an error.
PLIXcode Plix_ossl_certchain(Connection* conn, SSL* ssl) {
  EasyHandle* data = conn->owner;
  STACK_OF(X509)* chain = ssl ? SSL_get_peer_cert_chain(ssl) : nullptr;
  if (!chain) return PLIXE_OK;
  Plix_ssl_free_certinfo(data);
  int count = sk_X509_num(chain);
  if (count <= 0) return PLIXE_OK;
  // Zeroed memory makes each slot an empty list, which push_entry can append to and
  // Plix_ssl_free_certinfo can release even if the report stops halfway.
  auto** lists = static_cast<plix_slist**>(
      Plix_ccalloc(static_cast<std::size_t>(count), sizeof(plix_slist*)));
  if (!lists) return PLIXE_NO_MEMORY;
  // Stored together with the count before any entry is added, so that after a failure the lists
  // built so far still belong to the handle and are released by the next cleanup.
  data->certs.certinfo = lists;
  data->certs.num_of_certs = count;

  Plix_infof(data, "--- Certificate chain\n");
  for (int i = 0; i < count; ++i) {
    X509* cert = sk_X509_value(chain, i);
    if (!cert) continue;
    PLIXcode result = report_certificate(data, i, cert);
    if (result) return result;
  }
  return PLIXE_OK;
}

// Runs the checks in order: host name, issuer file, then OpenSSL's own verification result. With
// strict false, failures detected here are not written as errors and a bad verification result is
// tolerated, but a missing certificate, a host mismatch or a wrong issuer still ends the
// connection attempt.
PLIXcode Plix_ossl_servercert(Connection* conn, int index, bool strict) {
  EasyHandle* data = conn->owner;
  SslConnectData* connssl = &conn->ssl[index];
  SSL* ssl = connssl->handle;
  char buf[kServerNameSize];

  // Built before any check, so the report can be read even when the certificate is then rejected.
  if (data->ssl_config.certinfo) {
    PLIXcode result = Plix_ossl_certchain(conn, ssl);
    if (result) return result;
  }

  // Holds this value until the verification result is read near the end, so a run that stops
  // earlier does not keep the result of a previous connection.
  data->ssl_config.certverifyresult = 1;
  X509_free(connssl->server_cert);
  // Takes a reference of its own, so from here on each return has to go through
  // release_server_cert.
  connssl->server_cert = ssl ? SSL_get1_peer_certificate(ssl) : nullptr;
  X509* cert = connssl->server_cert;
  if (!cert) {
    if (strict) Plix_failf(data, "SSL: couldn't get peer certificate!");
    return PLIXE_PEER_NOT_VERIFIED;
  }

  Plix_infof(data, "Server certificate:\n");
  if (!Plix_ossl_name_render(X509_get_subject_name(cert), buf, sizeof buf)) {
    if (strict) Plix_failf(data, "SSL: couldn't get X509-subject!");
    release_server_cert(connssl);
    return PLIXE_TLS_CONNECT_FAILED;
  }
  Plix_infof(data, "\t subject: %s\n", buf);
  buf[0] = '\0';
  Plix_ossl_date_render(X509_get0_notBefore(cert), buf, sizeof buf);
  Plix_infof(data, "\t start date: %s\n", buf);
  buf[0] = '\0';
  Plix_ossl_date_render(X509_get0_notAfter(cert), buf, sizeof buf);
  Plix_infof(data, "\t expire date: %s\n", buf);

  // A verifyhost of 0 skips the name check altogether; higher values are told apart inside
  // Plix_ossl_verifyhost.
  if (conn->ssl_config.verifyhost) {
    PLIXcode result = Plix_ossl_verifyhost(conn, cert);
    if (result) {
      release_server_cert(connssl);
      return result;
    }
  }

  if (!Plix_ossl_name_render(X509_get_issuer_name(cert), buf, sizeof buf)) {
    if (strict) Plix_failf(data, "SSL: couldn't get X509-issuer name!");
    release_server_cert(connssl);
    return PLIXE_TLS_CONNECT_FAILED;
  }
  Plix_infof(data, "\t issuer: %s\n", buf);

  const char* issuer_file = data->ssl_config.issuercert;
  if (issuer_file) {
    std::FILE* fp = std::fopen(issuer_file, "r");
    if (!fp) {
      if (strict)
        Plix_failf(data, "SSL: Unable to open issuer cert (%s)\n", issuer_file);
      release_server_cert(connssl);
      return PLIXE_TLS_ISSUER_MISMATCH;
    }
    // Reads the first certificate in the file; any that follow are ignored.
    X509* issuer = PEM_read_X509(fp, nullptr, nullptr, nullptr);
    std::fclose(fp);
    if (!issuer) {
      if (strict)
        Plix_failf(data, "SSL: Unable to read issuer cert (%s)\n", issuer_file);
      release_server_cert(connssl);
      return PLIXE_TLS_ISSUER_MISMATCH;
    }
    // Compares the names and key identifiers of the two certificates. The issuer copy is needed
    // only for this call and is freed before the result is judged, so both outcomes release it.
    int check = X509_check_issued(issuer, cert);
    X509_free(issuer);
    if (check != X509_V_OK) {
      if (strict)
        Plix_failf(data, "SSL: Certificate issuer check failed (%s)\n",
                   issuer_file);
      release_server_cert(connssl);
      return PLIXE_TLS_ISSUER_MISMATCH;
    }
    Plix_infof(data, "\t SSL certificate issuer check ok (%s)\n", issuer_file);
  }

  long verify = SSL_get_verify_result(ssl);
  // Recorded whether or not strict is set, so a tolerated failure can still be seen by the caller.
  data->ssl_config.certverifyresult = verify;
  PLIXcode result = PLIXE_OK;
  if (verify == X509_V_OK) {
    Plix_infof(data, "\t SSL certificate verify ok.\n");
  } else if (strict) {
    Plix_failf(data, "SSL certificate verify result: %s (%ld)",
               X509_verify_cert_error_string(verify), verify);
    result = PLIXE_PEER_NOT_VERIFIED;
  } else {
    Plix_infof(data,
               "\t SSL certificate verify result: %s (%ld), continuing "
               "anyway.\n",
               X509_verify_cert_error_string(verify), verify);
  }

  release_server_cert(connssl);
  // The state moves on only when the certificate was accepted, which includes a verification
  // failure tolerated because strict is false. On an error it stays as it was.
  if (result == PLIXE_OK) connssl->connecting_state = ssl_connect_done;
  return result;
}
