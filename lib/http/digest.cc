// Digest challenge reading and response-line building (RFC 2617).

#include "http/digest.h"

// The define has to stand before the OpenSSL header, which looks at it while declaring the MD5
// functions. After the include it would no longer silence the deprecation warnings for the MD5
// calls below.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/md5.h>

#include <cstring>

#include "core/connection.h"
#include "easy_handle.h"
#include "plix/mprintf.h"
#include "support/base64.h"
#include "support/memory.h"
#include "support/rand.h"
#include "support/strequal.h"

namespace {

// Both sizes include the terminating zero, so a name holds at most 255 characters and a value
// 1023.
constexpr std::size_t kNameMax = 256;
constexpr std::size_t kValueMax = 1024;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

// Reads one name=value pair at text into name and value (quoted values
// may hold commas and backslash escapes). Returns 0 and sets *end after
// the value for a pair, 1 when there is none.
int read_digest_pair(const char* text, char* name, char* value, const char** end) {
  // A name that fills the buffer before its '=' is reached counts as no pair, just like the end of
  // the text, and stops the caller's loop.
  std::size_t n = 0;
  while (*text && *text != '=' && n < kNameMax - 1) name[n++] = *text++;
  name[n] = '\0';
  if (*text != '=') return 1;
  ++text;
  bool quoted = false;
  if (*text == '"') {
    quoted = true;
    ++text;
  }
  std::size_t v = 0;
  bool escape = false;
  for (; v < kValueMax - 1; ++text) {
    char c = *text;
    if (!c || c == '\r' || c == '\n') break;
    // A quote ends a quoted value and a comma an unquoted one, unless a backslash stands right
    // before it: in "a\"b" the inner quote is kept and the last one closes the value.
    if (!escape) {
      if (quoted && c == '"') {
        ++text;  // pass over the closing quote
        break;
      }
      if (!quoted && c == ',') break;
    }
    // Of two backslashes in a row the second is plain text, so a quote after them closes the
    // value. The backslashes are stored too, which lets the Digest line put the text between
    // quotes again without escaping it anew.
    escape = !escape && c == '\\';
    value[v++] = c;
  }
  value[v] = '\0';
  *end = text;
  return 0;
}

void md5_to_hex(const unsigned char digest[16], char out[33]) {
  // Each step writes two digits and a zero that the next step overwrites; the last zero lands in
  // out[32]. A byte of 10 becomes 0a.
  for (int i = 0; i < 16; ++i)
    plix_msnprintf(out + i * 2, 3, "%02x", digest[i]);
}

// Hex MD5 of a text made with plix_maprintf; false on memory failure.
bool hex_md5_of(char* text, char out[33]) {
  // Takes ownership of text and releases it once hashed. A null text is a failed plix_maprintf, so
  // callers can nest the two calls and test one result.
  if (!text) return false;
  unsigned char digest[16];
  Plix_md5it(digest, text);
  Plix_cfree(text);
  md5_to_hex(digest, out);
  return true;
}

// Keeps a copy of value in *slot; false on memory failure.
bool keep(char** slot, const char* value) {
  // The old text goes first, so a parameter given twice in a challenge ends with its last value
  // and leaks nothing. For the same reason value must not point into *slot.
  Plix_cfree(*slot);
  *slot = plix::dup_text(value);
  return *slot != nullptr;
}

// Chooses "auth", else "auth-int", from a comma-separated qop list.
bool choose_qop(DigestState* d, const char* list) {
  // Both flags are collected over the whole list before the choice, so the order of the offers
  // does not matter: "auth-int, auth" gives auth. A list with neither leaves qop null, which is no
  // error; the response is then built without cnonce and nonce count.
  bool auth = false, auth_int = false;
  const char* p = list;
  while (*p) {
    std::size_t len = std::strcspn(p, ",");
    const char* tok = p;
    std::size_t tlen = len;
    while (tlen && is_space(*tok)) ++tok, --tlen;
    while (tlen && is_space(tok[tlen - 1])) --tlen;
    if (tlen == 4 && Plix_raw_nequal(tok, "auth", 4)) auth = true;
    else if (tlen == 8 && std::strncmp(tok, "auth-int", 8) == 0) auth_int = true;
    p += len;
    if (*p == ',') ++p;
  }
  Plix_cfree(d->qop);
  d->qop = nullptr;
  if (auth) return keep(&d->qop, "auth");
  if (auth_int) return keep(&d->qop, "auth-int");
  return true;
}

// A fresh client nonce: random bits, Base64-encoded.
bool make_cnonce(DigestState* d) {
  // Two numbers of eight hex digits each and the terminating zero take 17 bytes.
  char raw[17];
  plix_msnprintf(raw, sizeof raw, "%08x%08x", static_cast<unsigned>(Plix_rand()),
                 static_cast<unsigned>(Plix_rand()));
  char* encoded = nullptr;
  if (!Plix_base64_encode(nullptr, raw, std::strlen(raw), &encoded) || !encoded) {
    Plix_cfree(encoded);
    return false;
  }
  // The pointer is overwritten without a release, so the caller must have seen that cnonce is
  // null.
  d->cnonce = encoded;
  return true;
}

}  // namespace

void Plix_md5it(unsigned char out[16], const char* text) {
  MD5_CTX ctx;
  MD5_Init(&ctx);
  MD5_Update(&ctx, text, std::strlen(text));
  MD5_Final(out, &ctx);
}

void Plix_digest_cleanup_one(DigestState* d) {
  for (char** slot : {&d->nonce, &d->cnonce, &d->realm, &d->opaque, &d->qop,
                      &d->algorithm}) {
    Plix_cfree(*slot);
    *slot = nullptr;
  }
  d->nc = 0;
  d->algo = DIGEST_ALGO_MD5;
  d->stale = false;
}

void Plix_digest_cleanup(EasyHandle* data) {
  Plix_digest_cleanup_one(&data->digest);
  Plix_digest_cleanup_one(&data->proxydigest);
}

DigestInput Plix_input_digest(Connection* conn, bool proxy, const char* header) {
  EasyHandle* data = conn->owner;
  DigestState* d = proxy ? &data->proxydigest : &data->digest;
  while (*header && is_space(*header)) ++header;
  if (!Plix_raw_nequal(header, "Digest", 6)) return DIGEST_NONE;
  header += 6;
  // Has to be read before the cleanup clears the nonce; after the loop it tells a repeated
  // challenge from a first one.
  const bool had_nonce = d->nonce != nullptr;
  // This drops the client nonce and the count as well, so they never carry over from one Digest
  // challenge to the next.
  Plix_digest_cleanup_one(d);

  // The buffers are large; keep them off the stack of deep call chains.
  plix::CPtr<char> name(static_cast<char*>(Plix_cmalloc(kNameMax)));
  plix::CPtr<char> value(static_cast<char*>(Plix_cmalloc(kValueMax)));
  if (!name || !value) return DIGEST_NO_MEMORY;
  for (;;) {
    while (*header && is_space(*header)) ++header;
    const char* end = nullptr;
    if (read_digest_pair(header, name.get(), value.get(), &end)) break;
    const char* n = name.get();
    const char* v = value.get();
    bool ok = true;
    if (Plix_raw_equal(n, "nonce")) {
      ok = keep(&d->nonce, v);
    } else if (Plix_raw_equal(n, "stale")) {
      if (Plix_raw_equal(v, "true")) {
        d->stale = true;
        d->nc = 1;
      }
    } else if (Plix_raw_equal(n, "realm")) {
      ok = keep(&d->realm, v);
    } else if (Plix_raw_equal(n, "opaque")) {
      ok = keep(&d->opaque, v);
    } else if (Plix_raw_equal(n, "qop")) {
      ok = choose_qop(d, v);
    } else if (Plix_raw_equal(n, "algorithm")) {
      ok = keep(&d->algorithm, v);
      // An unknown algorithm ends the reading at once, but if keeping its text failed too, the
      // memory error below is reported instead.
      if (Plix_raw_equal(v, "MD5-sess")) d->algo = DIGEST_ALGO_MD5SESS;
      else if (Plix_raw_equal(v, "MD5")) d->algo = DIGEST_ALGO_MD5;
      else if (ok) return DIGEST_BAD_ALGORITHM;
    }
    if (!ok) return DIGEST_NO_MEMORY;
    header = end;
    while (*header && is_space(*header)) ++header;
    if (*header == ',') ++header;
  }
  // A repeated challenge without stale=true means that the credentials were refused, and sending
  // them again would only repeat the exchange. With stale=true just the nonce was too old, so the
  // new one deserves another try.
  if (had_nonce && !d->stale) return DIGEST_BAD;
  if (!d->nonce) return DIGEST_BAD;
  return DIGEST_FINE;
}

PLIXcode Plix_output_digest(Connection* conn, bool proxy, const char* method,
                            const char* path, char** line) {
  EasyHandle* data = conn->owner;
  const char* user = proxy ? conn->proxy_user : conn->login_user;
  const char* password = proxy ? conn->proxy_password : conn->login_password;
  DigestState* d = proxy ? &data->proxydigest : &data->digest;
  AuthState* auth = proxy ? &data->authproxy : &data->authhost;
  Plix_cfree(*line);
  *line = nullptr;
  if (!user) user = "";
  if (!password) password = "";

  if (!d->nonce) {
    auth->done = false;
    return PLIXE_OK;
  }
  auth->done = true;
  // The cleanup leaves 0, but the first line made for a nonce has to carry 1.
  if (!d->nc) d->nc = 1;
  if (!d->cnonce && !make_cnonce(d)) return PLIXE_NO_MEMORY;

  char ha1[33], ha2[33], response[33];
  if (!hex_md5_of(plix_maprintf("%s:%s:%s", user, d->realm, password), ha1))
    return PLIXE_NO_MEMORY;
  // MD5-sess hashes the first hash again with both nonces. plix_maprintf has finished reading ha1
  // before hex_md5_of writes to it, so one buffer serves as input and output.
  if (d->algo == DIGEST_ALGO_MD5SESS &&
      !hex_md5_of(plix_maprintf("%s:%s:%s", ha1, d->nonce, d->cnonce), ha1))
    return PLIXE_NO_MEMORY;

  // In this style the hash stops before the '?' while the uri parameter still carries the whole
  // path: for /a?b=1 the hash covers /a.
  const char* query = auth->iestyle ? std::strchr(path, '?') : nullptr;
  char* a2 = query ? plix_maprintf("%s:%.*s", method, static_cast<int>(query - path), path)
                   : plix_maprintf("%s:%s", method, path);
  if (!hex_md5_of(a2, ha2)) return PLIXE_NO_MEMORY;

  char* text = nullptr;
  if (d->qop) {
    if (!hex_md5_of(plix_maprintf("%s:%s:%08x:%s:%s:%s", ha1, d->nonce, d->nc,
                                  d->cnonce, d->qop, ha2), response))
      return PLIXE_NO_MEMORY;
    text = plix_maprintf(
        "%sAuthorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", "
        "uri=\"%s\", cnonce=\"%s\", nc=%08x, qop=\"%s\", response=\"%s\"",
        proxy ? "Proxy-" : "", user, d->realm, d->nonce, path, d->cnonce, d->nc,
        d->qop, response);
    // Counted up only after both uses, since the hash and the line must show the same number:
    // 00000001 first, then 00000002.
    if (Plix_raw_equal(d->qop, "auth")) ++d->nc;
  } else {
    if (!hex_md5_of(plix_maprintf("%s:%s:%s", ha1, d->nonce, ha2), response))
      return PLIXE_NO_MEMORY;
    text = plix_maprintf(
        "%sAuthorization: Digest username=\"%s\", realm=\"%s\", nonce=\"%s\", "
        "uri=\"%s\", response=\"%s\"",
        proxy ? "Proxy-" : "", user, d->realm, d->nonce, path, response);
  }
  if (!text) return PLIXE_NO_MEMORY;
  plix::CPtr<char> built(text);
  if (d->opaque) {
    // The longer text is made from the old one before reset releases the old one.
    built.reset(plix_maprintf("%s, opaque=\"%s\"", built.get(), d->opaque));
    if (!built) return PLIXE_NO_MEMORY;
  }
  if (d->algorithm) {
    built.reset(plix_maprintf("%s, algorithm=\"%s\"", built.get(), d->algorithm));
    if (!built) return PLIXE_NO_MEMORY;
  }
  built.reset(plix_maprintf("%s\r\n", built.get()));
  if (!built) return PLIXE_NO_MEMORY;
  *line = built.release();
  return PLIXE_OK;
}
