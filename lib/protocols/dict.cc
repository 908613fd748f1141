// The DICT protocol handler.

#include "protocols/dict.h"

#include <cstring>

#include "core/connection.h"
#include "core/sendf.h"
#include "core/transfer.h"
#include "easy_handle.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

constexpr const char* kClientLine = "CLIENT libplix 7.19.6\r\n";

// True when path starts with prefix, ignoring ASCII case.
bool has_prefix(const char* path, const char* prefix) {
  return Plix_raw_nequal(path, prefix, std::strlen(prefix));
}

// Cuts text at its next ':' and returns what follows it, or null when
// there is no further ':'.
char* split_field(char* text) {
  if (!text) return nullptr;
  char* colon = std::strchr(text, ':');
  if (!colon) return nullptr;
  *colon = '\0';
  return colon + 1;
}

// A field, or the fallback when it is missing or empty.
const char* or_default(const char* field, const char* fallback) {
  return field && *field ? field : fallback;
}

// True when text holds a CR or LF: it would end the request line and
// start another command.
bool has_line_break(const char* text, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i)
    if (text[i] == '\r' || text[i] == '\n') return true;
  return false;
}

// Percent-decodes a lookup word and puts a backslash in front of every
// blank, control byte, byte of 0x7F and above, and quote or backslash, so
// the server sees the word as one atom. A decoded CR, LF or zero byte
// gives PLIXE_BAD_URL. On success *out is a new text (Plix_cfree).
PLIXcode prepare_word(EasyHandle* data, const char* word, char** out) {
  *out = nullptr;
  int length = 0;
  plix::CPtr<char> decoded(
      plix_easy_unescape(easy_public(data), word, 0, &length));
  if (!decoded) return PLIXE_NO_MEMORY;
  const auto decoded_length = static_cast<std::size_t>(length);
  if (has_line_break(decoded.get(), decoded_length)) {
    Plix_failf(data, "The DICT word contains a line break");
    return PLIXE_BAD_URL;
  }
  if (std::strlen(decoded.get()) != decoded_length) {
    Plix_failf(data, "The DICT word contains an encoded zero byte");
    return PLIXE_BAD_URL;
  }
  auto* prepared =
      static_cast<char*>(Plix_cmalloc(2 * decoded_length + 1));
  if (!prepared) return PLIXE_NO_MEMORY;
  char* put = prepared;
  for (const char* p = decoded.get(); *p; ++p) {
    auto byte = static_cast<unsigned char>(*p);
    if (byte < 0x21 || byte >= 0x7F || byte == '"' || byte == '\'' ||
        byte == '\\')
      *put++ = '\\';
    *put++ = *p;
  }
  *put = '\0';
  *out = prepared;
  return PLIXE_OK;
}

// The word of a MATCH or DEFINE request, prepared; "default" when none
// was given.
PLIXcode lookup_word(EasyHandle* data, const char* word, char** out) {
  if (!word || !*word) {
    Plix_infof(data, "lookup word is missing\n");
    word = "default";
  }
  return prepare_word(data, word, out);
}

PLIXcode dict_do(Connection* conn, bool* done) {
  EasyHandle* data = conn->owner;
  const plix_socket_t sock = conn->sockets[FIRSTSOCKET];
  *done = true;

  // The database, the strategy and a plain command go out as written.
  if (has_line_break(data->path, std::strlen(data->path))) {
    Plix_failf(data, "The DICT request contains a line break");
    return PLIXE_BAD_URL;
  }
  plix::CPtr<char> path(plix::dup_text(data->path));
  if (!path) return PLIXE_NO_MEMORY;

  PLIXcode result = PLIXE_OK;
  const char* p = path.get();
  if (has_prefix(p, "/MATCH:") || has_prefix(p, "/M:") ||
      has_prefix(p, "/FIND:")) {
    char* word = split_field(path.get());
    char* database = split_field(word);
    char* strategy = split_field(database);
    split_field(strategy);  // drops a fourth field and anything after it
    char* word_out = nullptr;
    result = lookup_word(data, word, &word_out);
    if (result != PLIXE_OK) return result;
    plix::CPtr<char> prepared(word_out);
    result = Plix_sendf(sock, conn, "%sMATCH %s %s %s\r\nQUIT\r\n",
                        kClientLine, or_default(database, "!"),
                        or_default(strategy, "."), prepared.get());
  } else if (has_prefix(p, "/DEFINE:") || has_prefix(p, "/D:") ||
             has_prefix(p, "/LOOKUP:")) {
    char* word = split_field(path.get());
    char* database = split_field(word);
    split_field(database);  // drops a third field and anything after it
    char* word_out = nullptr;
    result = lookup_word(data, word, &word_out);
    if (result != PLIXE_OK) return result;
    plix::CPtr<char> prepared(word_out);
    result = Plix_sendf(sock, conn, "%sDEFINE %s %s\r\nQUIT\r\n", kClientLine,
                        or_default(database, "!"), prepared.get());
  } else {
    char* command = std::strchr(path.get(), '/');
    if (!command) return PLIXE_OK;
    ++command;
    for (char* c = command; *c; ++c)
      if (*c == ':') *c = ' ';
    result = Plix_sendf(sock, conn, "%s%s\r\nQUIT\r\n", kClientLine, command);
  }

  if (result != PLIXE_OK) {
    Plix_failf(data, "Failed sending DICT request");
    return result;
  }
  // The answer runs until the server closes: unknown size, no headers.
  Plix_setup_transfer(conn, FIRSTSOCKET, -1, false, &data->req.bytecount, -1,
                      nullptr);
  return PLIXE_OK;
}

}  // namespace

const Plix_handler Plix_handler_dict = {
    .scheme = "DICT",
    .setup = nullptr,            // one variant
    .do_it = dict_do,            // sends the request, then reads to the end
    .done = nullptr,             // nothing to release
    .do_more = nullptr,          // no second phase
    .connect_it = nullptr,       // no greeting is awaited before sending
    .connecting = nullptr,       // connect never waits
    .doing = nullptr,            // do never waits
    .proto_getsock = nullptr,    // nothing to wait for while connecting
    .doing_getsock = nullptr,    // nothing to wait for while doing
    .perform_getsock = nullptr,  // the transfer loop's own choice
    .disconnect = nullptr,       // QUIT went with the request
    .default_port = 2628,
    .protocol_flags = SCHEME_DICT,
};
