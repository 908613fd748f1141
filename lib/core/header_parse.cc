// The response-header parser: line collection in the growable header
// buffer, status lines, the table of interpreted headers, and the
// decisions at the end of a header block.
//
// The parser is resumable: a partial line waits in the header buffer
// (k->hbuflen bytes) and k->headerline says whether the next complete line
// is a status line (0) or a header line. Each call consumes what it was
// given and returns "need more data" with k->header still set.

#include "core/header_parse.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/connection.h"
#include "core/progress.h"
#include "core/sendf.h"
#include "core/transfer.h"
#include "easy_handle.h"
#include "http/chunk.h"
#include "http/content_encoding.h"
#include "http/cookie.h"
#include "http/http.h"
#include "http/http2.h"
#include "http/http_auth.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

constexpr char kHttpPrefix[] = "HTTP/";
// A first line of at least this many bytes that is no status line makes
// the whole response body.
constexpr std::size_t kStatusCheckLength = 6;

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' ||
         c == '\f';
}
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Whether the first len bytes of text could still grow into a status
// line: they agree with the start of an alias or of "HTTP/" over the
// shorter of the two lengths.
bool may_become_status_line(EasyHandle* data, const char* text,
                            std::size_t len) {
  for (const plix_slist* alias = data->set.http200aliases; alias;
       alias = alias->next) {
    std::size_t n = std::strlen(alias->data);
    if (Plix_raw_nequal(text, alias->data, n < len ? n : len)) return true;
  }
  std::size_t n = sizeof kHttpPrefix - 1;
  return Plix_raw_nequal(text, kHttpPrefix, n < len ? n : len);
}

// Appends len bytes to the header buffer and zero-terminates it, growing
// the buffer to at least twice its size. Refuses lines and header blocks
// beyond the limits before anything is allocated for them.
PLIXcode header_append(EasyHandle* data, TransferState* k, const char* src,
                       std::size_t len) {
  if (len > kMaxHeaderLine || k->hbuflen + len > kMaxHeaderLine) {
    Plix_failf(data, "Header line too long (more than %d bytes)",
               static_cast<int>(kMaxHeaderLine));
    return PLIXE_RECEIVE_FAILED;
  }
  if (static_cast<std::size_t>(k->headerbytecount) + k->hbuflen + len >
      kMaxHeaderTotal) {
    Plix_failf(data, "Response headers too large (more than %d bytes)",
               static_cast<int>(kMaxHeaderTotal));
    return PLIXE_RECEIVE_FAILED;
  }
  std::size_t need = k->hbuflen + len;
  if (need >= data->headersize) {
    std::size_t grown = data->headersize * 2;
    if (need * 3 / 2 > grown) grown = need * 3 / 2;
    char* buffer = static_cast<char*>(Plix_crealloc(data->headerbuff, grown));
    if (!buffer) {
      Plix_failf(data, "Failed to alloc memory for big header!");
      return PLIXE_NO_MEMORY;
    }
    data->headerbuff = buffer;
    data->headersize = grown;
  }
  std::memcpy(data->headerbuff + k->hbuflen, src, len);
  k->hbuflen = need;
  data->header_end = data->headerbuff + need;
  *data->header_end = '\0';
  return PLIXE_OK;
}

// The value of a header line: after the first colon, without leading and
// trailing white space, up to the first CR, LF or NUL.
const char* header_value(const char* header, std::size_t* length) {
  const char* start = std::strchr(header, ':');
  start = start ? start + 1 : header + std::strlen(header);
  while (*start && is_space(*start)) ++start;
  const char* end = start + std::strcspn(start, "\r\n");
  while (end > start && is_space(end[-1])) --end;
  *length = static_cast<std::size_t>(end - start);
  return start;
}

// Forgets the line collected in the header buffer.
void header_reset(EasyHandle* data, TransferState* k) {
  k->hbuflen = 0;
  data->header_end = data->headerbuff;
  *data->header_end = '\0';
}

// Reads an integer the way scanf's %d (or %<width>d) does: white space,
// an optional sign and digits, at most width characters after the white
// space when width is not 0. Values saturate instead of overflowing.
bool scan_int(const char*& p, int width, int* out) {
  const char* s = p;
  while (is_space(*s)) ++s;
  int left = width ? width : INT_MAX;
  bool negative = false;
  if ((*s == '+' || *s == '-') && left > 1) {
    negative = *s == '-';
    ++s;
    --left;
  }
  if (!is_digit(*s)) return false;
  long long value = 0;
  while (left && is_digit(*s)) {
    if (value < INT_MAX) value = value * 10 + (*s - '0');
    ++s;
    --left;
  }
  if (value > INT_MAX) value = INT_MAX;
  *out = static_cast<int>(negative ? -value : value);
  p = s;
  return true;
}

// Matches the literal text, after any amount of white space when
// skip_space is set (a blank in a scanf format).
bool scan_literal(const char*& p, const char* text, bool skip_space) {
  const char* s = p;
  while (skip_space && is_space(*s)) ++s;
  std::size_t n = std::strlen(text);
  if (std::strncmp(s, text, n) != 0) return false;
  p = s + n;
  return true;
}

// Reads " HTTP/%d.%d %3d" (all three, or false), or on an HTTP/2
// connection the "HTTP/2 %3d" its session writes.
bool scan_http_version_code(const char* line, bool http2, int* version,
                            int* code) {
  const char* p = line;
  int major = 0;
  int minor = 0;
  if (!scan_literal(p, kHttpPrefix, true)) return false;
  if (http2 && std::strncmp(p, "2 ", 2) == 0) {
    ++p;
    *version = 20;
    return scan_int(p, 3, code);
  }
  if (!scan_int(p, 0, &major) || !scan_literal(p, ".", false) ||
      !scan_int(p, 0, &minor) || !scan_int(p, 3, code))
    return false;
  // Version numbers this large are nonsense; clamping keeps the product
  // in range.
  constexpr int kMaxPart = 100000;
  if (major > kMaxPart) major = kMaxPart;
  if (major < -kMaxPart) major = -kMaxPart;
  if (minor > kMaxPart) minor = kMaxPart;
  if (minor < -kMaxPart) minor = -kMaxPart;
  *version = major * 10 + minor;
  return true;
}

// Reads " HTTP %3d".
bool scan_http_code(const char* line, int* code) {
  const char* p = line;
  return scan_literal(p, "HTTP", true) && scan_int(p, 3, code);
}

// Delivers one header line to the header stream (and to the body with
// PLIXOPT_HEADER) and counts it.
PLIXcode deliver_header(EasyHandle* data, Connection* conn, TransferState* k,
                        char* line, std::size_t len) {
  int type = WRITE_TO_HEADER;
  if (data->set.include_header) type |= WRITE_TO_BODY;
  PLIXcode result = Plix_client_write(conn, type, line, len);
  if (result != PLIXE_OK) return result;
  data->info.header_size += static_cast<plix_off_t>(len);
  k->headerbytecount += static_cast<plix_off_t>(len);
  return PLIXE_OK;
}

// The same checks and delivery as for a collected header line, for a
// line of len bytes that lies whole at k->str and that no rule reads.
PLIXcode deliver_line_in_place(EasyHandle* data, Connection* conn,
                               TransferState* k, std::size_t len) {
  if (len > kMaxHeaderLine) {
    Plix_failf(data, "Header line too long (more than %d bytes)",
               static_cast<int>(kMaxHeaderLine));
    return PLIXE_RECEIVE_FAILED;
  }
  if (static_cast<std::size_t>(k->headerbytecount) + len > kMaxHeaderTotal) {
    Plix_failf(data, "Response headers too large (more than %d bytes)",
               static_cast<int>(kMaxHeaderTotal));
    return PLIXE_RECEIVE_FAILED;
  }
  char* line = k->str;
  k->p = line;
  if (std::memchr(line, '\0', len)) {
    Plix_failf(data, "Nul byte in header");
    return PLIXE_RECEIVE_FAILED;
  }
  ++k->headerline;
  if (data->set.verbose) Plix_debug(data, DEBUG_HEADER_IN, line, len, conn);
  return deliver_header(data, conn, k, line, len);
}

bool resuming_get_416(EasyHandle* data, int code) {
  return data->resume_from && data->set.httpreq == REQUEST_GET && code == 416;
}

// Reads the status line that opens a block. False when it is none.
PLIXcode parse_status_line(EasyHandle* data, Connection* conn,
                           TransferState* k, const char* line, bool* found) {
  int code = 0;
  int version = 0;
  *found = true;
  if (!scan_http_version_code(line, Plix_h2_active(conn), &version, &code)) {
    version = 10;
    if (!scan_http_code(line, &code)) {
      if (!is_http_status_prefix(data, line)) {
        *found = false;
        return PLIXE_OK;
      }
      code = 200;  // an alias, or "HTTP/" with something unreadable
    }
  }
  // A zeroed TransferState means "no limit" here until a length is known.
  if (k->headerbytecount == 0 && k->maxdownload == 0) k->maxdownload = -1;

  k->httpcode = code;
  k->length_seen = false;  // each response block states its own length
  conn->server_http_version = version;
  data->info.httpcode = code;
  data->info.httpversion = version;
  if (data->lowest_http_version == 0 || data->lowest_http_version > version)
    data->lowest_http_version = version;

  if (data->set.http_fail_on_error && code >= 400 &&
      !(code == 401 && conn->has_login) &&
      !(code == 407 && conn->has_proxy_login) && !resuming_get_416(data, code)) {
    Plix_failf(data, "The requested URL returned error: %d", code);
    return PLIXE_HTTP_ERROR_STATUS;
  }

  if (version == 10) {
    Plix_infof(data, "HTTP 1.0, assume close after body\n");
    conn->close_after = true;
  } else if (version > 10 && !conn->close_after) {
    conn->server_can_pipeline = true;
  }

  if (code == 204 || code == 304 || code == 416) {
    if (data->set.timecondition) data->info.timecond = true;
    k->size = 0;
    k->maxdownload = 0;
    k->ignorecl = true;
  }
  return PLIXE_OK;
}

// ---- the interpreted headers ------------------------------------------

struct LineContext {
  EasyHandle* data;
  Connection* conn;
  TransferState* k;
  const char* line;      // the whole line, NUL-terminated
  const char* after;     // the text after the header name
};

// Whether word occurs, case-insensitively, in a header value: from its
// first non-blank character up to the first CR, LF or the end.
bool value_has_word(const char* value, const char* word) {
  while (*value && is_space(*value) && *value != '\r' && *value != '\n') ++value;
  std::size_t len = std::strcspn(value, "\r\n");
  std::size_t wlen = std::strlen(word);
  const char first = Plix_raw_toupper(word[0]);
  for (std::size_t i = 0; wlen <= len && i <= len - wlen; ++i) {
    if (Plix_raw_toupper(value[i]) == first && Plix_raw_nequal(value + i, word, wlen))
      return true;
  }
  return false;
}

// Reads one decimal length: blanks, then as strtoll reads it in the C
// locale (white space, an optional sign, digits). False when no digits
// follow (p stays after the blanks, the value is 0) or the value does not
// fit (p goes past every digit, the value saturates).
bool scan_length(const char*& p, long long* value) {
  while (is_blank(*p)) ++p;
  const char* s = p;
  while (is_space(*s)) ++s;
  const bool negative = *s == '-';
  if (*s == '+' || *s == '-') ++s;
  *value = 0;
  if (!is_digit(*s)) return false;
  // The magnitude in unsigned arithmetic, up to that of LLONG_MIN.
  const unsigned long long limit =
      negative ? 0ULL - static_cast<unsigned long long>(LLONG_MIN) : LLONG_MAX;
  unsigned long long magnitude = 0;
  bool range = false;
  for (; is_digit(*s); ++s) {
    const unsigned digit = static_cast<unsigned>(*s - '0');
    if (range || magnitude > (limit - digit) / 10) {
      range = true;
      continue;
    }
    magnitude = magnitude * 10 + digit;
  }
  p = s;
  if (range) {
    *value = negative ? LLONG_MIN : LLONG_MAX;
    return false;
  }
  *value = negative ? static_cast<long long>(0ULL - magnitude) : static_cast<long long>(magnitude);
  return true;
}

PLIXcode content_length(LineContext& c, bool* applied) {
  if (c.k->ignorecl || c.data->set.ignorecl) {
    *applied = false;
    return PLIXE_OK;
  }
  const char* v = c.after;
  long long value = 0;
  bool valid = scan_length(v, &value);
  const bool too_large = !valid && v != c.after && value > 0;
  // "n, n, n" lists the same length more than once; it stands for n only
  // when every member agrees.
  bool disagree = false;
  while (valid) {
    while (is_blank(*v)) ++v;
    if (*v != ',') break;
    ++v;
    while (is_blank(*v)) ++v;
    if (*v == ',') continue;  // empty members are allowed in a list
    if (!*v || *v == '\r' || *v == '\n') break;
    long long next = 0;
    if (!scan_length(v, &next)) {
      valid = false;
      break;
    }
    if (next != value) disagree = true;
  }
  plix_off_t max = c.data->set.max_filesize;
  if (max && (too_large || (valid && !disagree && value > max))) {
    Plix_failf(c.data, "Maximum file size exceeded");
    return PLIXE_SIZE_LIMIT;
  }
  if (!valid) {
    // Without a usable length the end of the body cannot be found.
    Plix_failf(c.data, "Invalid Content-Length value");
    return PLIXE_RECEIVE_FAILED;
  }
  // Two different lengths leave the end of the body unknown: either one
  // may be the lie of a smuggled response.
  if (disagree || (c.k->length_seen && c.k->length_value != value)) {
    Plix_failf(c.data, "Conflicting Content-Length values in the response");
    return PLIXE_RECEIVE_FAILED;
  }
  c.k->length_seen = true;
  c.k->length_value = value;
  if (value < 0) {
    c.conn->close_after = true;
    Plix_infof(c.data, "Negative content-length: %lld, closing after transfer\n",
               value);
    return PLIXE_OK;
  }
  c.k->size = value;
  c.k->maxdownload = value;
  Plix_pgrsSetDownloadSize(c.data, value);
  return PLIXE_OK;
}

PLIXcode content_type(LineContext& c, bool*) {
  EasyHandle* data = c.data;
  std::size_t length = 0;
  const char* start = header_value(c.line, &length);
  if (!length) return PLIXE_OK;
  char* value = nullptr;
  if (data->spare_contenttype && data->spare_contenttype_room > length) {
    // Into the text the last transfer left, which is large enough.
    value = data->spare_contenttype;
    data->spare_contenttype = nullptr;
    std::memcpy(value, start, length);
    value[length] = '\0';
  } else {
    value = plix::dup_bytes(start, length);
    if (!value) return PLIXE_NO_MEMORY;
  }
  Plix_cfree(data->info.contenttype);
  data->info.contenttype = value;
  return PLIXE_OK;
}

PLIXcode proxy_keep_alive(LineContext& c, bool* applied) {
  if (c.conn->server_http_version != 10 || !c.conn->via_http_proxy ||
      !value_has_word(c.after, "keep-alive")) {
    *applied = false;
    return PLIXE_OK;
  }
  c.conn->close_after = false;
  Plix_infof(c.data, "HTTP/1.0 proxy connection set to keep alive!\n");
  return PLIXE_OK;
}

PLIXcode proxy_close(LineContext& c, bool* applied) {
  if (c.conn->server_http_version != 11 || !c.conn->via_http_proxy ||
      !value_has_word(c.after, "close")) {
    *applied = false;
    return PLIXE_OK;
  }
  c.conn->close_after = true;
  Plix_infof(c.data, "HTTP/1.1 proxy connection set close!\n");
  return PLIXE_OK;
}

PLIXcode connection_keep_alive(LineContext& c, bool* applied) {
  if (c.conn->server_http_version != 10 || !value_has_word(c.after, "keep-alive")) {
    *applied = false;
    return PLIXE_OK;
  }
  c.conn->close_after = false;
  Plix_infof(c.data, "HTTP/1.0 connection set to keep alive!\n");
  return PLIXE_OK;
}

PLIXcode connection_close(LineContext& c, bool* applied) {
  if (!value_has_word(c.after, "close")) {
    *applied = false;
    return PLIXE_OK;
  }
  c.conn->close_after = true;
  return PLIXE_OK;
}

PLIXcode transfer_encoding(LineContext& c, bool* applied) {
  if (!value_has_word(c.after, "chunked")) {
    *applied = false;
    return PLIXE_OK;
  }
  c.k->chunked = true;
  Plix_httpchunk_init(c.conn);
  return PLIXE_OK;
}

PLIXcode content_encoding(LineContext& c, bool*) {
  return Plix_unencode_header(c.data, c.after);
}

PLIXcode trailer(LineContext& c, bool*) {
  c.k->trailer_announced = true;
  return PLIXE_OK;
}

PLIXcode content_range(LineContext& c, bool*) {
  const char* p = c.after;
  while (*p && !is_digit(*p)) ++p;
  if (!*p) return PLIXE_OK;
  c.k->offset = std::strtoll(p, nullptr, 10);  // saturates when too long
  if (c.k->offset == c.data->resume_from) c.k->content_range = true;
  return PLIXE_OK;
}

PLIXcode set_cookie(LineContext& c, bool*) {
  // A cookie without a domain belongs to the host the request named.
  const HttpRequest* http = Plix_http_request(c.data);
  const char* domain =
      http && http->cookie_host ? http->cookie_host : c.conn->target.name;
  return Plix_cookie_add_header_line(c.data, c.after, domain, c.data->path);
}

PLIXcode last_modified(LineContext& c, bool* applied) {
  if (!c.data->set.timecondition && !c.data->set.get_filetime) {
    *applied = false;
    return PLIXE_OK;
  }
  std::time_t now = std::time(nullptr);
  c.k->timeofdoc = static_cast<long>(plix_getdate(c.after, &now));
  if (c.data->set.get_filetime) c.data->info.filetime = c.k->timeofdoc;
  return PLIXE_OK;
}

PLIXcode www_authenticate(LineContext& c, bool* applied) {
  if (c.k->httpcode != 401) {
    *applied = false;
    return PLIXE_OK;
  }
  return Plix_http_input_auth(c.conn, 401, c.line);
}

PLIXcode proxy_authenticate(LineContext& c, bool* applied) {
  if (c.k->httpcode != 407) {
    *applied = false;
    return PLIXE_OK;
  }
  return Plix_http_input_auth(c.conn, 407, c.line);
}

PLIXcode location(LineContext& c, bool* applied) {
  if (c.k->httpcode < 300 || c.k->httpcode > 399) {
    *applied = false;
    return PLIXE_OK;
  }
  char* value = Plix_copy_header_value(c.line);
  if (!value) return PLIXE_NO_MEMORY;
  if (!*value) {
    Plix_cfree(value);
    return PLIXE_OK;
  }
  Plix_cfree(c.k->location);
  c.k->location = value;
  if (!c.data->set.http_follow_location) return PLIXE_OK;
  char* next = plix::dup_text(value);
  if (!next) return PLIXE_NO_MEMORY;
  Plix_cfree(c.k->newurl);
  c.k->newurl = next;
  return Plix_http_perhapsrewind(c.conn);
}

// Each rule runs for a line with its name. It sets *applied to false when
// its condition does not hold, so that the next rule of the same name is
// tried (a name's rules are tried in this order, and no rule of another
// name could apply to the line).
using HeaderRuleFn = PLIXcode (*)(LineContext& c, bool* applied);

struct HeaderRules {
  HeaderRuleFn first;
  HeaderRuleFn second;  // null when the name has one rule
};

HeaderRules rules_of(HttpHeaderName name) {
  switch (name) {
    case HttpHeaderName::kOther: break;
    case HttpHeaderName::kContentLength: return {content_length, nullptr};
    case HttpHeaderName::kContentType: return {content_type, nullptr};
    case HttpHeaderName::kProxyConnection: return {proxy_keep_alive, proxy_close};
    case HttpHeaderName::kConnection: return {connection_keep_alive, connection_close};
    case HttpHeaderName::kTransferEncoding: return {transfer_encoding, nullptr};
    case HttpHeaderName::kContentEncoding: return {content_encoding, nullptr};
    case HttpHeaderName::kTrailer: return {trailer, nullptr};
    case HttpHeaderName::kContentRange: return {content_range, nullptr};
    case HttpHeaderName::kSetCookie: return {set_cookie, nullptr};
    case HttpHeaderName::kLastModified: return {last_modified, nullptr};
    case HttpHeaderName::kWwwAuthenticate: return {www_authenticate, nullptr};
    case HttpHeaderName::kProxyAuthenticate: return {proxy_authenticate, nullptr};
    case HttpHeaderName::kLocation: return {location, nullptr};
  }
  return {nullptr, nullptr};
}

// Acts on the first rule for the line's name that applies.
PLIXcode interpret_header_line(EasyHandle* data, Connection* conn,
                               TransferState* k, const char* line,
                               HttpHeaderName name, std::size_t name_length) {
  const HeaderRules rules = rules_of(name);
  if (!rules.first) return PLIXE_OK;
  LineContext context{data, conn, k, line, line + name_length + 1};
  bool applied = true;
  PLIXcode result = rules.first(context, &applied);
  if (applied || !rules.second) return result;
  applied = true;
  return rules.second(context, &applied);
}

// The empty line that ends a header block. *block_done is set when the
// block was a final response (the rest of the data is body).
PLIXcode end_of_block(EasyHandle* data, Connection* conn, TransferState* k,
                      bool* stop_reading, bool* final_response) {
  const int code = k->httpcode;
  const bool informational = code >= 100 && code <= 199;
  if (informational) {
    k->header = true;
    k->headerline = 0;
    if (k->exp100 != EXPECT100_SEND_DATA) {
      k->exp100 = EXPECT100_SEND_DATA;
      k->keepon |= KEEP_SENDING;
    }
  } else {
    k->header = false;
    // HTTP/2 ends a body with its stream, not with the connection.
    if (k->size == -1 && !k->chunked && !conn->close_after &&
        conn->server_http_version > 10 && conn->server_http_version != 20) {
      Plix_infof(data, "no chunk, no close, no size. Assume close to signal end\n");
      conn->close_after = true;
    }
  }
  if (code == 417) {
    k->exp100 = EXPECT100_FAILED;
    k->keepon &= ~KEEP_SENDING;
  }
  if (Plix_http_should_fail(conn)) {
    Plix_failf(data, "The requested URL returned error: %d", code);
    return PLIXE_HTTP_ERROR_STATUS;
  }

  PLIXcode result = deliver_header(data, conn, k, data->headerbuff, k->hbuflen);
  if (result != PLIXE_OK) return result;
  k->deductheadercount = informational ? k->headerbytecount : 0;

  // The range asked for lies beyond the document: nothing to read, and
  // not an error.
  if (resuming_get_416(data, code)) *stop_reading = true;

  if (!*stop_reading) {
    result = Plix_http_auth_act(conn);
    if (result != PLIXE_OK) return result;
    if (conn->rewind_after_send) {
      Plix_infof(data, "Keep sending data to get tossed away!\n");
      k->keepon |= KEEP_SENDING;
    }
  }

  *final_response = !k->header;
  if (!k->header) {
    if (data->set.opt_no_body) {
      *stop_reading = true;
    } else if (k->chunked) {
      // The chunks decide where the body ends; a Content-Length sent
      // alongside is not used.
      k->size = -1;
      if (!k->ignorecl) k->maxdownload = -1;
    }
    if (k->size != -1) {
      Plix_pgrsSetDownloadSize(data, k->size);
      k->maxdownload = k->size;
    }
    if (k->maxdownload == 0) *stop_reading = true;
    if (*stop_reading) {
      k->keepon &= ~KEEP_RECEIVING;
      k->chunk_ended = true;  // no chunked body is to come
    }
    if (data->set.verbose)
      Plix_debug(data, DEBUG_HEADER_IN, data->headerbuff, k->hbuflen, conn);
  }
  return PLIXE_OK;
}

}  // namespace

bool is_http_status_prefix(EasyHandle* data, const char* text) {
  for (const plix_slist* alias = data->set.http200aliases; alias;
       alias = alias->next) {
    if (Plix_raw_nequal(text, alias->data, std::strlen(alias->data)))
      return true;
  }
  return Plix_raw_nequal(text, kHttpPrefix, sizeof kHttpPrefix - 1);
}

char* Plix_copy_header_value(const char* header) {
  std::size_t length = 0;
  const char* start = header_value(header, &length);
  return plix::dup_bytes(start, length);
}

bool Plix_compareheader(const char* line, const char* header,
                        const char* word) {
  std::size_t hlen = std::strlen(header);
  if (!Plix_raw_nequal(line, header, hlen)) return false;
  return value_has_word(line + hlen, word);
}

HttpHeaderName Plix_http_header_name(const char* line, std::size_t length,
                                     std::size_t* name_length) {
  const auto* colon = static_cast<const char*>(std::memchr(line, ':', length));
  *name_length = 0;
  if (!colon) return HttpHeaderName::kOther;
  const auto n = static_cast<std::size_t>(colon - line);
  // The length and the first letter leave at most one candidate, which is
  // then compared whole.
  const char* known = nullptr;
  HttpHeaderName id = HttpHeaderName::kOther;
  const char first = static_cast<char>(line[0] | 0x20);
  switch (n) {
    case 7:
      if (first == 't') known = "Trailer", id = HttpHeaderName::kTrailer;
      break;
    case 8:
      if (first == 'l') known = "Location", id = HttpHeaderName::kLocation;
      else if (first == 't') known = "Trailers", id = HttpHeaderName::kTrailer;
      break;
    case 10:
      if (first == 'c') known = "Connection", id = HttpHeaderName::kConnection;
      else if (first == 's') known = "Set-Cookie", id = HttpHeaderName::kSetCookie;
      break;
    case 12:
      if (first == 'c') known = "Content-Type", id = HttpHeaderName::kContentType;
      break;
    case 13:
      if (first == 'c') known = "Content-Range", id = HttpHeaderName::kContentRange;
      else if (first == 'l') known = "Last-Modified", id = HttpHeaderName::kLastModified;
      break;
    case 14:
      if (first == 'c') known = "Content-Length", id = HttpHeaderName::kContentLength;
      break;
    case 16:
      if (first == 'p') known = "Proxy-Connection", id = HttpHeaderName::kProxyConnection;
      else if (first == 'w') known = "WWW-Authenticate", id = HttpHeaderName::kWwwAuthenticate;
      else if (first == 'c') known = "Content-Encoding", id = HttpHeaderName::kContentEncoding;
      break;
    case 17:
      if (first == 't') known = "Transfer-Encoding", id = HttpHeaderName::kTransferEncoding;
      break;
    case 18:
      if (first == 'p') known = "Proxy-authenticate", id = HttpHeaderName::kProxyAuthenticate;
      break;
    default:
      break;
  }
  // Servers mostly write the names as registered: the exact bytes first.
  if (!known || (std::memcmp(line, known, n) != 0 && !Plix_raw_nequal(line, known, n)))
    return HttpHeaderName::kOther;
  *name_length = n;
  return id;
}

bool Plix_http_should_fail(Connection* conn) {
  EasyHandle* data = conn->owner;
  const int code = data->req.httpcode;
  if (!data->set.http_fail_on_error || code < 400) return false;
  if (resuming_get_416(data, code)) return false;
  if (code != 401 && code != 407) return true;
  if (code == 401 && !conn->has_login) return true;
  if (code == 407 && !conn->has_proxy_login) return true;
  return data->authproblem;
}

PLIXcode parse_response_headers(EasyHandle* data, Connection* conn,
                                TransferState* k, std::size_t* nread,
                                bool* stop_reading) {
  while (*nread > 0 && !*stop_reading) {
    k->str_start = k->str;
    k->end_ptr = static_cast<char*>(std::memchr(k->str, '\n', *nread));

    if (!k->end_ptr) {
      // Need more data: keep the partial line.
      PLIXcode result = header_append(data, k, k->str, *nread);
      if (result != PLIXE_OK) return result;
      k->str += *nread;
      *nread = 0;
      if (k->headerline == 0 && k->hbuflen >= kStatusCheckLength &&
          !may_become_status_line(data, data->headerbuff, k->hbuflen)) {
        // No headers at all: everything collected is body.
        k->header = false;
        k->badheader = HEADER_ALLBAD;
        *nread = k->hbuflen;
      }
      return PLIXE_OK;
    }

    std::size_t line_len = static_cast<std::size_t>(k->end_ptr - k->str) + 1;
    std::size_t name_length = 0;
    HttpHeaderName name = HttpHeaderName::kOther;
    if (k->hbuflen == 0 && k->headerline != 0 && *k->str != '\r' &&
        *k->str != '\n') {
      name = Plix_http_header_name(k->str, line_len, &name_length);
      if (name == HttpHeaderName::kOther) {
        // A whole header line no rule reads: it is passed on from the
        // read buffer, without a copy into the header buffer.
        PLIXcode result = deliver_line_in_place(data, conn, k, line_len);
        if (result != PLIXE_OK) return result;
        *nread -= line_len;
        k->str = k->end_ptr + 1;
        continue;
      }
    }
    PLIXcode result = header_append(data, k, k->str, line_len);
    if (result != PLIXE_OK) return result;
    *nread -= line_len;
    k->str = k->end_ptr + 1;
    char* line = data->headerbuff;
    k->p = line;

    if (k->headerline == 0 && k->hbuflen >= kStatusCheckLength &&
        !is_http_status_prefix(data, line)) {
      // The first line is no status line: this response has no headers.
      k->header = false;
      if (*nread > 0) {
        k->badheader = HEADER_PARTHEADER;
      } else {
        k->badheader = HEADER_ALLBAD;
        *nread = k->hbuflen;
      }
      return PLIXE_OK;
    }

    if (*line == '\r' || *line == '\n') {
      bool final_response = false;
      result = end_of_block(data, conn, k, stop_reading, &final_response);
      if (result != PLIXE_OK) return result;
      if (final_response) return PLIXE_OK;  // the rest is body
      header_reset(data, k);
      continue;
    }

    if (std::memchr(line, '\0', k->hbuflen)) {
      Plix_failf(data, "Nul byte in header");
      return PLIXE_RECEIVE_FAILED;
    }

    if (k->headerline++ == 0) {
      bool found = false;
      result = parse_status_line(data, conn, k, line, &found);
      if (result != PLIXE_OK) return result;
      if (!found) {
        // Too short to be judged a body line; dropped, the rest is body.
        k->header = false;
        header_reset(data, k);
        return PLIXE_OK;
      }
      name = Plix_http_header_name(line, k->hbuflen, &name_length);
    } else if (name == HttpHeaderName::kOther) {
      // Not looked up yet: the line was collected over more than one read.
      name = Plix_http_header_name(line, k->hbuflen, &name_length);
    }

    result = interpret_header_line(data, conn, k, line, name, name_length);
    if (result != PLIXE_OK) return result;

    if (data->set.verbose)
      Plix_debug(data, DEBUG_HEADER_IN, line, k->hbuflen, conn);
    result = deliver_header(data, conn, k, line, k->hbuflen);
    if (result != PLIXE_OK) return result;
    header_reset(data, k);
  }
  return PLIXE_OK;
}
