// NTLM challenge reading and the type-1 / type-3 messages (NTLMv1 LM and
// NT responses, or the NTLM2 session response).

// MD4 and DES are only reachable through OpenSSL's deprecated low-level
// interface (the EVP forms live in the legacy provider).
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include "http/ntlm.h"

#include <openssl/crypto.h>
#include <openssl/des.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <unistd.h>

#include <cstring>

#include "core/connection.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "plix/mprintf.h"
#include "support/base64.h"
#include "support/memory.h"
#include "support/rand.h"
#include "support/strequal.h"

namespace {

constexpr unsigned char kSignature[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', 0};

// Sent in every type-1 message: negotiate OEM, request target, negotiate
// NTLM, always sign, negotiate NTLM2 key.
constexpr std::uint32_t kType1Flags = 0x00088206;

// Where the names start in a type-3 message: after the 64-byte head and
// the two 24-byte responses.
constexpr std::size_t kType3NamesAt = 64 + 24 + 24;

// The largest workstation name taken from the system.
constexpr std::size_t kHostNameMax = 1024;

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

void put_le16(unsigned char* at, std::size_t value) {
  at[0] = static_cast<unsigned char>(value & 0xff);
  at[1] = static_cast<unsigned char>((value >> 8) & 0xff);
}

void put_le32(unsigned char* at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) at[i] = static_cast<unsigned char>((value >> (8 * i)) & 0xff);
}

// A security buffer: length, allocated space (the same) and offset.
void put_secbuf(unsigned char* at, std::size_t length, std::size_t offset) {
  put_le16(at, length);
  put_le16(at + 2, length);
  put_le32(at + 4, static_cast<std::uint32_t>(offset));
}

// Spreads 56 key bits over 8 bytes (7 bits each), sets odd parity and
// makes the DES key schedule.
void des_key_from_7(const unsigned char* k, DES_key_schedule* schedule) {
  DES_cblock key;
  key[0] = k[0];
  key[1] = static_cast<unsigned char>((k[0] << 7) | (k[1] >> 1));
  key[2] = static_cast<unsigned char>((k[1] << 6) | (k[2] >> 2));
  key[3] = static_cast<unsigned char>((k[2] << 5) | (k[3] >> 3));
  key[4] = static_cast<unsigned char>((k[3] << 4) | (k[4] >> 4));
  key[5] = static_cast<unsigned char>((k[4] << 3) | (k[5] >> 5));
  key[6] = static_cast<unsigned char>((k[5] << 2) | (k[6] >> 6));
  key[7] = static_cast<unsigned char>(k[6] << 1);
  DES_set_odd_parity(&key);
  DES_set_key_unchecked(&key, schedule);
  OPENSSL_cleanse(key, sizeof key);
}

void des_encrypt(const unsigned char* key7, const unsigned char* plain, unsigned char* out) {
  DES_key_schedule schedule;
  des_key_from_7(key7, &schedule);
  DES_cblock in;
  std::memcpy(in, plain, 8);
  DES_ecb_encrypt(&in, reinterpret_cast<DES_cblock*>(out), &schedule, DES_ENCRYPT);
  OPENSSL_cleanse(&schedule, sizeof schedule);
}

// Splits "DOMAIN\user" (or, without a backslash, "DOMAIN/user") into its
// parts; a plain name has an empty domain.
void split_user(const char* name, const char** domain, std::size_t* domain_length,
                const char** user) {
  const char* cut = std::strchr(name, '\\');
  if (!cut) cut = std::strchr(name, '/');
  if (cut) {
    *domain = name;
    *domain_length = static_cast<std::size_t>(cut - name);
    *user = cut + 1;
  } else {
    *domain = "";
    *domain_length = 0;
    *user = name;
  }
}

// The local host name up to its first full stop, or an empty text.
void workstation_name(EasyHandle* data, char (&host)[kHostNameMax + 1]) {
  if (gethostname(host, kHostNameMax) != 0) {
    Plix_infof(data, "gethostname() failed, continuing without!\n");
    host[0] = '\0';
    return;
  }
  host[kHostNameMax] = '\0';  // a cut name need not be terminated
  char* dot = std::strchr(host, '.');
  if (dot) *dot = '\0';
}

// Replaces *line with "<prefix>Authorization: NTLM <Base64 of message>".
PLIXcode set_line(char** line, bool proxy, const unsigned char* message,
                  std::size_t length) {
  char* encoded = nullptr;
  std::size_t encoded_length = Plix_base64_encode(
      nullptr, reinterpret_cast<const char*>(message), length, &encoded);
  plix::CPtr<char> owned(encoded);
  if (!encoded_length || !encoded) return PLIXE_NO_MEMORY;
  char* built = plix_maprintf("%sAuthorization: NTLM %s\r\n", proxy ? "Proxy-" : "",
                              encoded);
  if (!built) return PLIXE_NO_MEMORY;
  Plix_cfree(*line);
  *line = built;
  return PLIXE_OK;
}

// Whether the Base64 decoder finds a whole group in text: when it does
// and still hands back nothing, memory ran out.
bool has_base64_group(const char* text) {
  const std::size_t length = std::strcspn(text, "=");
  const std::size_t padding = text[length] == '=' ? (text[length + 1] == '=' ? 2 : 1) : 0;
  return (length + padding) / 4 > 0;
}

}  // namespace

std::uint32_t read_le32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) |
         (static_cast<std::uint32_t>(bytes[1]) << 8) |
         (static_cast<std::uint32_t>(bytes[2]) << 16) |
         (static_cast<std::uint32_t>(bytes[3]) << 24);
}

void ntlm_lm_hash(const char* password, unsigned char hash[21]) {
  static const unsigned char kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  unsigned char pw[14] = {0};
  for (std::size_t i = 0; i < sizeof pw && password[i]; ++i) {
    unsigned char c = static_cast<unsigned char>(password[i]);
    pw[i] = (c >= 'a' && c <= 'z') ? static_cast<unsigned char>(c - 'a' + 'A') : c;
  }
  des_encrypt(pw, kMagic, hash);
  des_encrypt(pw + 7, kMagic, hash + 8);
  std::memset(hash + 16, 0, 5);
  OPENSSL_cleanse(pw, sizeof pw);
}

PLIXcode ntlm_nt_hash(const char* password, unsigned char hash[21]) {
  const std::size_t length = std::strlen(password);
  if (length > static_cast<std::size_t>(-1) / 2 - 1) return PLIXE_NO_MEMORY;
  // One spare byte keeps the allocation non-empty for an empty password.
  plix::CPtr<unsigned char> wide(static_cast<unsigned char*>(Plix_cmalloc(length * 2 + 1)));
  if (!wide) return PLIXE_NO_MEMORY;
  for (std::size_t i = 0; i < length; ++i) {
    wide.get()[2 * i] = static_cast<unsigned char>(password[i]);
    wide.get()[2 * i + 1] = 0;
  }
  MD4_CTX ctx;
  MD4_Init(&ctx);
  MD4_Update(&ctx, wide.get(), length * 2);
  MD4_Final(hash, &ctx);
  std::memset(hash + 16, 0, 5);
  OPENSSL_cleanse(wide.get(), length * 2);
  OPENSSL_cleanse(&ctx, sizeof ctx);
  return PLIXE_OK;
}

void ntlm_lm_response(const unsigned char hash[21], const unsigned char plaintext[8],
                      unsigned char response[24]) {
  des_encrypt(hash, plaintext, response);
  des_encrypt(hash + 7, plaintext, response + 8);
  des_encrypt(hash + 14, plaintext, response + 16);
}

PLIXcode ntlm_build_type3(EasyHandle* data, NtlmState* ntlm, const char* username,
                          const char* password, const char* host,
                          const unsigned char client_challenge[8], unsigned char* out,
                          std::size_t* size) {
  *size = 0;
  const char* domain = nullptr;
  const char* user = nullptr;
  std::size_t domain_length = 0;
  split_user(username, &domain, &domain_length, &user);
  const std::size_t user_length = std::strlen(user);
  const std::size_t host_length = std::strlen(host);
  // Checked one at a time so that the sum cannot wrap.
  if (domain_length >= NTLM_BUFSIZE || user_length >= NTLM_BUFSIZE ||
      host_length >= NTLM_BUFSIZE ||
      kType3NamesAt + domain_length + user_length + host_length >= NTLM_BUFSIZE) {
    Plix_failf(data, "user + domain + host name too big");
    return PLIXE_NO_MEMORY;
  }

  unsigned char lm[24];
  unsigned char nt[24];
  unsigned char nt_hash[21];
  PLIXcode result = ntlm_nt_hash(password, nt_hash);
  if (result != PLIXE_OK) return result;
  if (ntlm->flags & NTLMFLAG_NEGOTIATE_NTLM2_KEY) {
    // NTLM2 session response: the client challenge travels in the LM
    // field; the NT response answers the MD5 of both challenges.
    std::memcpy(lm, client_challenge, 8);
    std::memset(lm + 8, 0, 16);
    unsigned char both[16];
    std::memcpy(both, ntlm->challenge, 8);
    std::memcpy(both + 8, client_challenge, 8);
    unsigned char digest[16];
    MD5_CTX ctx;
    MD5_Init(&ctx);
    MD5_Update(&ctx, both, sizeof both);
    MD5_Final(digest, &ctx);
    ntlm_lm_response(nt_hash, digest, nt);
  } else {
    unsigned char lm_hash[21];
    ntlm_lm_hash(password, lm_hash);
    ntlm_lm_response(nt_hash, ntlm->challenge, nt);
    ntlm_lm_response(lm_hash, ntlm->challenge, lm);
    OPENSSL_cleanse(lm_hash, sizeof lm_hash);
  }
  OPENSSL_cleanse(nt_hash, sizeof nt_hash);

  // The names go out as 8-bit text.
  ntlm->flags &= ~NTLMFLAG_NEGOTIATE_UNICODE;

  std::memset(out, 0, kType3NamesAt);
  std::memcpy(out, kSignature, sizeof kSignature);
  put_le32(out + 8, 3);
  put_secbuf(out + 12, sizeof lm, 64);
  put_secbuf(out + 20, sizeof nt, 88);
  put_secbuf(out + 28, domain_length, kType3NamesAt);
  put_secbuf(out + 36, user_length, kType3NamesAt + domain_length);
  put_secbuf(out + 44, host_length, kType3NamesAt + domain_length + user_length);
  // 52..59: the session key buffer stays empty.
  put_le32(out + 60, ntlm->flags);
  std::memcpy(out + 64, lm, sizeof lm);
  std::memcpy(out + 88, nt, sizeof nt);
  std::size_t at = kType3NamesAt;
  std::memcpy(out + at, domain, domain_length);
  at += domain_length;
  std::memcpy(out + at, user, user_length);
  at += user_length;
  std::memcpy(out + at, host, host_length);
  at += host_length;
  *size = at;
  return PLIXE_OK;
}

NtlmInput Plix_input_ntlm(Connection* conn, bool proxy, const char* header) {
  NtlmState* ntlm = proxy ? &conn->proxyntlm : &conn->ntlm;
  while (*header && is_space(*header)) ++header;
  if (!Plix_raw_nequal(header, "NTLM", 4)) return NTLM_RESULT_FINE;
  header += 4;
  while (*header && is_space(*header)) ++header;

  if (!*header) {
    // A bare challenge answering our type-1 or type-3: refused.
    if (ntlm->state >= NTLM_TYPE1) return NTLM_RESULT_BAD;
    ntlm->state = NTLM_TYPE1;
    return NTLM_RESULT_FINE;
  }

  // The Base64 text ends at the first white space (the line end).
  std::size_t length = 0;
  while (header[length] && !is_space(header[length])) ++length;
  plix::CPtr<char> text(plix::dup_bytes(header, length));
  if (!text) return NTLM_RESULT_NO_MEMORY;
  unsigned char* decoded = nullptr;
  const std::size_t size = Plix_base64_decode(text.get(), &decoded);
  plix::CPtr<unsigned char> message(decoded);
  if (!message)
    return has_base64_group(text.get()) ? NTLM_RESULT_NO_MEMORY : NTLM_RESULT_BAD;

  ntlm->state = NTLM_TYPE2;
  ntlm->flags = 0;
  static const unsigned char kType2[4] = {2, 0, 0, 0};
  if (size < 32 || std::memcmp(message.get(), kSignature, sizeof kSignature) != 0 ||
      std::memcmp(message.get() + 8, kType2, sizeof kType2) != 0)
    return NTLM_RESULT_BAD;
  ntlm->flags = read_le32(message.get() + 20);
  std::memcpy(ntlm->challenge, message.get() + 24, sizeof ntlm->challenge);
  return NTLM_RESULT_FINE;
}

PLIXcode Plix_output_ntlm(Connection* conn, bool proxy, char** line) {
  EasyHandle* data = conn->owner;
  const char* user = proxy ? conn->proxy_user : conn->login_user;
  const char* password = proxy ? conn->proxy_password : conn->login_password;
  if (!user) user = "";
  if (!password) password = "";
  NtlmState* ntlm = proxy ? &conn->proxyntlm : &conn->ntlm;
  AuthState* auth = proxy ? &data->authproxy : &data->authhost;
  auth->done = false;

  switch (ntlm->state) {
    case NTLM_TYPE2: {
      char host[kHostNameMax + 1];
      workstation_name(data, host);
      unsigned char client_challenge[8] = {0};
      if (ntlm->flags & NTLMFLAG_NEGOTIATE_NTLM2_KEY) {
        if (!Plix_random_bytes(client_challenge, sizeof client_challenge)) {
          Plix_failf(data, "NTLM: no random bytes for the client challenge");
          return PLIXE_INIT_FAILED;
        }
      }
      unsigned char message[NTLM_BUFSIZE];
      std::size_t size = 0;
      PLIXcode result = ntlm_build_type3(data, ntlm, user, password, host,
                                         client_challenge, message, &size);
      if (result != PLIXE_OK) return result;
      result = set_line(line, proxy, message, size);
      if (result != PLIXE_OK) return result;
      ntlm->state = NTLM_TYPE3;
      auth->done = true;
      return PLIXE_OK;
    }
    case NTLM_TYPE3:
      // Authenticated: the connection needs no header any more.
      Plix_cfree(*line);
      *line = nullptr;
      auth->done = true;
      return PLIXE_OK;
    default: {
      unsigned char message[32] = {0};
      std::memcpy(message, kSignature, sizeof kSignature);
      put_le32(message + 8, 1);
      put_le32(message + 12, kType1Flags);
      // 16..31: empty domain and workstation buffers.
      return set_line(line, proxy, message, sizeof message);
    }
  }
}

void Plix_ntlm_cleanup(Connection* conn) {
  conn->ntlm = NtlmState{};
  conn->proxyntlm = NtlmState{};
}

bool Plix_ntlm_in_progress(const Connection* conn) {
  return conn->ntlm.state != NTLM_NONE || conn->proxyntlm.state != NTLM_NONE;
}
