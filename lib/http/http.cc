// HTTP request composition and the operations of the HTTP handler.

#include "http/http.h"
#include "http/proxy_tunnel.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <initializer_list>
#include <string_view>

#include "core/connect.h"
#include "core/connection.h"
#include "core/header_parse.h"
#include "core/progress.h"
#include "core/sendf.h"
#include "core/transfer.h"
#include "easy_handle.h"
#include "http/cookie.h"
#include "http/formdata.h"
#include "http/http2.h"
#include "http/http_auth.h"
#include "http/request_buffer.h"
#include "share.h"
#include "support/memory.h"
#include "support/parsedate.h"
#include "support/strequal.h"

namespace {

// Post bodies above this size announce "Expect: 100-continue".
constexpr plix_off_t kExpectAbove = 1024;
// Post bodies below this size (without Expect) travel with the head.
constexpr plix_off_t kInlineBodyBelow = 65536;
// The block size in which a resumed upload's skipped part is read.
constexpr std::size_t kSkipBlock = 16384;

constexpr char kAcceptLine[] = "Accept: */*\r\n";
constexpr char kExpectLine[] = "Expect: 100-continue\r\n";
constexpr char kChunkedLine[] = "Transfer-Encoding: chunked\r\n";
// The frame end of a body sent in one chunk: CR LF, then the last chunk.
constexpr char kLastChunk[] = "\r\n0\r\n\r\n";
// Post data of a body the application's read callback supplies: only
// marks that a body follows, never read.
constexpr char kBodyMarker[] = "body";

// ---- the per-request record -------------------------------------------

void release_http_request(void* p) {
  auto* http = static_cast<HttpRequest*>(p);
  if (!http) return;
  request_buffer_free(http->send_buffer);
  Plix_formclean(&http->sendit);
  if (http->form.fp) std::fclose(http->form.fp);
  Plix_cfree(http->first_host);
  Plix_cfree(http->cookie_host);
  Plix_cfree(http->auth_line);
  Plix_cfree(http->proxy_auth_line);
  Plix_cfree(http);
}

// Makes conn the owner of the handle's protocol slot and makes sure the
// slot holds an HttpRequest. The first host outlives a change of
// connection: a redirect to another connection still knows where the
// transfer began.
HttpRequest* take_http_request(Connection* conn) {
  EasyHandle* data = conn->owner;
  char* first_host = nullptr;
  HttpRequest* old = Plix_http_request(data);
  if (old && data->proto.conn != conn) {
    first_host = old->first_host;
    old->first_host = nullptr;
  }
  Plix_reset_reqproto(conn);
  HttpRequest* http = Plix_http_request(data);
  if (!http) {
    if (data->proto.data && data->proto.release)
      data->proto.release(data->proto.data);
    data->proto.data = nullptr;
    http = static_cast<HttpRequest*>(Plix_ccalloc(1, sizeof(HttpRequest)));
    if (!http) {
      Plix_cfree(first_host);
      return nullptr;
    }
    data->proto.data = http;
    data->proto.conn = conn;
    data->proto.release = release_http_request;
  }
  if (first_host) {
    Plix_cfree(http->first_host);
    http->first_host = first_host;
  }
  return http;
}

// Moves the request to a sending phase; the transfer loop reads the body
// phase from the handle.
void set_phase(EasyHandle* data, HttpRequest* http, int phase) {
  http->sending = phase;
  data->http_sending_body = phase == SENDING_BODY;
}

// ---- header helpers ----------------------------------------------------

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Appends the pieces one after the other: a line is written straight into
// the request buffer, without formatting it first.
PLIXcode add_pieces(RequestBuffer** req, std::initializer_list<std::string_view> pieces) {
  for (std::string_view piece : pieces) {
    PLIXcode result = request_buffer_append(req, piece.data(), piece.size());
    if (result != PLIXE_OK) return result;
  }
  return PLIXE_OK;
}

bool has_line_break(const char* text) {
  return text && std::strpbrk(text, "\r\n") != nullptr;
}

bool wants_http_1_1(const Connection* conn) {
  const EasyHandle* data = conn->owner;
  if (data->set.httpversion == PLIX_HTTP_VERSION_1_1) return true;
  if (data->set.httpversion == PLIX_HTTP_VERSION_1_0) return false;
  const int server = conn->server_http_version;
  return server == 11 || (server != 10 && data->lowest_http_version != 10);
}

// Announces "Expect: 100-continue" unless HTTP/1.0 is used or the
// application sent its own Expect header (or removed it).
PLIXcode add_expect_100(Connection* conn, RequestBuffer** req) {
  EasyHandle* data = conn->owner;
  data->expect100 = false;
  if (!wants_http_1_1(conn) || Plix_h2_active(conn) ||
      Plix_http_custom_header(data, "Expect:"))
    return PLIXE_OK;
  PLIXcode result = request_buffer_append(req, kExpectLine, sizeof kExpectLine - 1);
  if (result == PLIXE_OK) data->expect100 = true;
  return result;
}

// The time-condition line, dated in RFC 1123 form from the time value.
PLIXcode add_time_condition(EasyHandle* data, RequestBuffer** req) {
  std::time_t when = static_cast<std::time_t>(data->set.timevalue);
  struct tm tm{};
  if (!gmtime_r(&when, &tm)) return PLIXE_OK;
  char date[64];
  plix_msnprintf(date, sizeof date, "%s, %02d %s %4d %02d:%02d:%02d GMT",
                 Plix_wkday[tm.tm_wday ? tm.tm_wday - 1 : 6], tm.tm_mday,
                 Plix_month[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour,
                 tm.tm_min, tm.tm_sec);
  switch (data->set.timecondition) {
    case PLIX_TIMECOND_IFUNMODSINCE:
      return request_buffer_addf(req, "If-Unmodified-Since: %s\r\n", date);
    case PLIX_TIMECOND_LASTMOD:
      return request_buffer_addf(req, "Last-Modified: %s\r\n", date);
    default:
      return request_buffer_addf(req, "If-Modified-Since: %s\r\n", date);
  }
}

// The cookies of the handle's cookie store that match the host, path and
// security of the request, written as "name=value" pairs after "Cookie: ".
// The list shares the store's texts, so the lock is held while writing.
PLIXcode add_stored_cookies(Connection* conn, RequestBuffer** req,
                            const char* host, const char* path, bool secure,
                            int* count) {
  EasyHandle* data = conn->owner;
  *count = 0;
  if (!data->cookies) return PLIXE_OK;
  Plix_share_lock(data, PLIX_LOCK_DATA_COOKIE, PLIX_LOCK_ACCESS_SINGLE);
  CookieEntry* list = Plix_cookie_getlist(data->cookies, host, path, secure);
  PLIXcode result = PLIXE_OK;
  for (CookieEntry* co = list; co && result == PLIXE_OK; co = co->next) {
    if (!co->value) continue;
    result = add_pieces(req, {*count ? "; " : "Cookie: ", co->name, "=", co->value});
    ++*count;
  }
  Plix_cookie_freelist(list, false);
  Plix_share_unlock(data, PLIX_LOCK_DATA_COOKIE);
  return result;
}

// Whether host or proxy authentication is in a multi-pass exchange
// (Digest, NTLM) that is not finished.
bool auth_multipass_in_progress(const EasyHandle* data) {
  return data->authhost.multipass || data->authproxy.multipass;
}

// ---- resumed uploads ---------------------------------------------------

// Skips the part of the upload source a resumed upload does not send: by
// the seek callback, or by reading and dropping it when the source cannot
// seek.
PLIXcode skip_resumed_upload(Connection* conn, int kind) {
  EasyHandle* data = conn->owner;
  if ((kind != REQUEST_POST && kind != REQUEST_POST_FORM && kind != REQUEST_PUT) ||
      !data->resume_from)
    return PLIXE_OK;
  if (data->resume_from < 0) data->resume_from = 0;
  if (!data->resume_from || data->this_is_a_follow) return PLIXE_OK;

  int seek = PLIX_SEEKFUNC_OK;
  if (conn->seek_func)
    seek = conn->seek_func(conn->seek_client, data->resume_from, SEEK_SET);
  if (seek == PLIX_SEEKFUNC_CANTSEEK) {
    plix_off_t passed = 0;
    while (passed < data->resume_from) {
      plix_off_t left = data->resume_from - passed;
      std::size_t want = left > static_cast<plix_off_t>(kSkipBlock)
                             ? kSkipBlock
                             : static_cast<std::size_t>(left);
      std::size_t got = data->set.fread_func(data->buffer, 1, want, data->set.in);
      // An abort or pause answer is no data either.
      if (got > want) got = 0;
      passed += static_cast<plix_off_t>(got);
      if (got != want) {
        Plix_failf(data, "Could only read %lld bytes from the input",
                   static_cast<long long>(passed));
        return PLIXE_READ_FAILED;
      }
    }
  } else if (seek != PLIX_SEEKFUNC_OK) {
    Plix_failf(data, "Could not seek stream");
    return PLIXE_READ_FAILED;
  }
  if (data->set.infilesize > 0) {
    data->set.infilesize -= data->resume_from;
    if (data->set.infilesize <= 0) {
      Plix_failf(data, "File already completely uploaded");
      return PLIXE_PARTIAL_TRANSFER;
    }
  }
  return PLIXE_OK;
}

// ---- composing ---------------------------------------------------------

// Owns a request buffer until it is sent (sending consumes it).
struct BufferHolder {
  RequestBuffer* buffer = nullptr;
  ~BufferHolder() { request_buffer_free(buffer); }
};

// What the built-in header lines of one request say. The lines are
// written into the request buffer from these parts when the head is put
// together; a null text is a line not sent.
struct RequestLines {
  const char* user_agent = nullptr;
  const char* referer = nullptr;
  const char* accept_encoding = nullptr;
  // The Host line: the name, in brackets for an IPv6 address, with the
  // port unless it is the scheme's own (-1).
  const char* host = nullptr;
  bool host_brackets = false;
  int host_port = -1;
  // The Range or Content-Range line of the request, from the range text
  // and two numbers.
  enum RangeLine {
    kNoRange,
    kRange,              // "Range: bytes=<range>"
    kContentRangeWhole,  // "Content-Range: bytes 0-<a>/<b>"
    kContentRangeFrom,   // "Content-Range: bytes <range><a>/<b>"
    kContentRangeSize,   // "Content-Range: bytes <range>/<b>"
  } range = kNoRange;
  long long range_a = 0;
  long long range_b = 0;
  plix::CPtr<char> target;  // the request target when it had to be built
};

const char* or_empty(const char* text) { return text ? text : ""; }

// Appends the Host line.
PLIXcode add_host_line(RequestBuffer** req, const RequestLines& lines) {
  PLIXcode result = add_pieces(req, {"Host: ", lines.host_brackets ? "[" : "", lines.host,
                                     lines.host_brackets ? "]" : ""});
  if (result == PLIXE_OK && lines.host_port >= 0) {
    result = request_buffer_append(req, ":", 1);
    if (result == PLIXE_OK) result = request_buffer_add_decimal(req, lines.host_port);
  }
  if (result == PLIXE_OK) result = request_buffer_append(req, "\r\n", 2);
  return result;
}

// Appends the Range or Content-Range line.
PLIXcode add_range_line(RequestBuffer** req, const RequestLines& lines, const char* range) {
  PLIXcode result = PLIXE_OK;
  switch (lines.range) {
    case RequestLines::kNoRange: return PLIXE_OK;
    case RequestLines::kRange: return add_pieces(req, {"Range: bytes=", range, "\r\n"});
    case RequestLines::kContentRangeWhole:
      result = add_pieces(req, {"Content-Range: bytes 0-"});
      if (result == PLIXE_OK) result = request_buffer_add_decimal(req, lines.range_a);
      break;
    case RequestLines::kContentRangeFrom:
      result = add_pieces(req, {"Content-Range: bytes ", range});
      if (result == PLIXE_OK) result = request_buffer_add_decimal(req, lines.range_a);
      break;
    case RequestLines::kContentRangeSize:
      result = add_pieces(req, {"Content-Range: bytes ", range});
      break;
  }
  if (result == PLIXE_OK) result = request_buffer_append(req, "/", 1);
  if (result == PLIXE_OK) result = request_buffer_add_decimal(req, lines.range_b);
  if (result == PLIXE_OK) result = request_buffer_append(req, "\r\n", 2);
  return result;
}

// The request kind after the upload flag has had its say.
int request_kind(const Connection* conn) {
  const EasyHandle* data = conn->owner;
  if (data->set.upload && (conn->protocol_flags & (SCHEME_HTTP | SCHEME_FTP)))
    return REQUEST_PUT;
  return data->set.httpreq;
}

const char* request_method(const EasyHandle* data, int kind) {
  if (data->set.str[STRING_CUSTOMREQUEST]) return data->set.str[STRING_CUSTOMREQUEST];
  if (data->set.opt_no_body) return "HEAD";
  switch (kind) {
    case REQUEST_POST:
    case REQUEST_POST_FORM: return "POST";
    case REQUEST_PUT: return "PUT";
    case REQUEST_HEAD: return "HEAD";
    default: return "GET";
  }
}

// Chooses chunked upload framing. An application Transfer-Encoding header
// decides by itself; an upload of unknown size is chunked under HTTP/1.1
// and refused under HTTP/1.0.
PLIXcode choose_upload_chunking(Connection* conn, bool* te_line) {
  EasyHandle* data = conn->owner;
  *te_line = false;
  data->req.upload_chunky = false;
  if (const char* te = Plix_http_custom_header(data, "Transfer-Encoding:")) {
    data->req.upload_chunky = Plix_compareheader(te, "Transfer-Encoding:", "chunked");
    return PLIXE_OK;
  }
  if ((conn->protocol_flags & SCHEME_HTTP) && data->set.upload &&
      data->set.infilesize == -1) {
    if (!wants_http_1_1(conn) && !Plix_h2_active(conn)) {
      Plix_failf(data, "Chunky upload is not supported by HTTP 1.0");
      return PLIXE_UPLOAD_REFUSED;
    }
    data->req.upload_chunky = true;
    *te_line = true;
  }
  return PLIXE_OK;
}

// The Host line, or the cookie host taken from the application's own Host
// header (which then replaces the built-in line). An application Host
// header counts only on the transfer's first host.
PLIXcode choose_host(Connection* conn, HttpRequest* http, RequestLines* lines,
                     bool* builtin) {
  EasyHandle* data = conn->owner;
  Plix_cfree(http->cookie_host);
  http->cookie_host = nullptr;
  *builtin = false;
  const char* custom = Plix_http_custom_header(data, "Host:");
  if (custom && (!data->this_is_a_follow ||
                 (http->first_host &&
                  Plix_raw_equal(http->first_host, conn->target.name)))) {
    char* value = Plix_copy_header_value(custom);
    if (!value) return PLIXE_NO_MEMORY;
    if (*value) {
      if (char* colon = std::strchr(value, ':')) *colon = '\0';
      http->cookie_host = value;
    } else {
      Plix_cfree(value);
    }
    return PLIXE_OK;
  }
  const bool https = (conn->protocol_flags & SCHEME_HTTPS) != 0;
  const bool default_port = https ? conn->remote_port == 443 : conn->remote_port == 80;
  lines->host = conn->target.name;
  lines->host_brackets = conn->ipv6_literal;
  lines->host_port = default_port ? -1 : static_cast<int>(conn->remote_port);
  *builtin = true;
  return PLIXE_OK;
}

// The request target: the path, or the whole URL through an HTTP proxy
// (FTP URLs there may carry a type suffix and the login).
PLIXcode choose_target(Connection* conn, RequestLines* lines,
                       const char** target, char* type_suffix,
                       std::size_t suffix_size) {
  EasyHandle* data = conn->owner;
  type_suffix[0] = '\0';
  *target = data->path;
  if (!conn->via_http_proxy || conn->tunnel) return PLIXE_OK;
  // Host names are used as given (the display name is the name), so the
  // URL needs no re-encoding of the host.
  *target = data->url;
  if (!Plix_raw_nequal(data->url, "ftp://", 6)) return PLIXE_OK;
  if (data->set.proxy_transfer_mode) {
    const char* type = std::strstr(data->url, ";type=");
    bool add = !type;
    if (type && type[6] && !type[7])
      add = !std::strchr("aAdDiI", type[6]);
    if (add)
      plix_msnprintf(type_suffix, suffix_size, ";type=%c",
                     data->set.prefer_ascii ? 'a' : 'i');
  }
  if (conn->has_login && !conn->login_in_url) {
    lines->target.reset(plix_maprintf("ftp://%s:%s@%s", or_empty(conn->login_user),
                                      or_empty(conn->login_password), data->url + 6));
    if (!lines->target) return PLIXE_NO_MEMORY;
    *target = lines->target.get();
  }
  return PLIXE_OK;
}

// The Range line of a download, or the Content-Range line of an upload.
void choose_range(EasyHandle* data, int kind, RequestLines* lines) {
  if (!data->use_range) return;
  if ((kind == REQUEST_GET || kind == REQUEST_HEAD) &&
      !Plix_http_custom_header(data, "Range:")) {
    lines->range = RequestLines::kRange;
  } else if (kind != REQUEST_GET && !Plix_http_custom_header(data, "Content-Range:")) {
    const long long size = data->set.infilesize;
    const long long from = data->resume_from;
    if (data->set.set_resume_from < 0) {
      lines->range = RequestLines::kContentRangeWhole;
      lines->range_a = size - 1;
      lines->range_b = size;
    } else if (data->resume_from) {
      lines->range = RequestLines::kContentRangeFrom;
      lines->range_a = from + size - 1;
      lines->range_b = from + size;
    } else {
      lines->range = RequestLines::kContentRangeSize;
      lines->range_b = size;
    }
  }
}

// The Cookie line: stored cookies first, then the cookie option's text.
PLIXcode add_cookies(Connection* conn, HttpRequest* http, RequestBuffer** req,
                     const char* cookie_text) {
  EasyHandle* data = conn->owner;
  int count = 0;
  PLIXcode result = add_stored_cookies(
      conn, req, http->cookie_host ? http->cookie_host : conn->target.name,
      data->path, (conn->protocol_flags & SCHEME_HTTPS) != 0, &count);
  if (result == PLIXE_OK && cookie_text) {
    result = add_pieces(req, {count ? "; " : "Cookie: ", cookie_text});
    ++count;
  }
  if (result == PLIXE_OK && count) result = request_buffer_append(req, "\r\n", 2);
  return result;
}

// Where the transfer loop takes over: read the response (headers first)
// and, when something is still to be sent, write on the same socket.
void setup_transfer(Connection* conn, HttpRequest* http, bool sending) {
  Plix_setup_transfer(conn, FIRSTSOCKET, -1, true, &http->readbytecount,
                      sending ? FIRSTSOCKET : -1,
                      sending ? &http->writebytecount : nullptr);
}

// Whether the rest of a partly written head is waiting to go out.
bool head_pending(const HttpRequest* http) {
  return http->sending == SENDING_REQUEST;
}

PLIXcode add_content_length(RequestBuffer** req, plix_off_t size) {
  PLIXcode result = add_pieces(req, {"Content-Length: "});
  if (result == PLIXE_OK) result = request_buffer_add_decimal(req, size);
  if (result == PLIXE_OK) result = request_buffer_append(req, "\r\n", 2);
  return result;
}

PLIXcode send_request(Connection* conn, BufferHolder* req,
                      std::size_t body_bytes, const char* failure) {
  EasyHandle* data = conn->owner;
  PLIXcode result = request_buffer_send(&req->buffer, conn, &data->info.request_size,
                                        body_bytes, FIRSTSOCKET);
  if (result != PLIXE_OK) Plix_failf(data, "%s", failure);
  return result;
}

// A multipart form post: the form reader becomes the body source.
PLIXcode send_form(Connection* conn, HttpRequest* http, BufferHolder* req,
                   plix_off_t form_size) {
  EasyHandle* data = conn->owner;
  if (!http->sendit || http->authneg) {
    PLIXcode result = request_buffer_append(&req->buffer, "Content-Length: 0\r\n\r\n", 21);
    if (result != PLIXE_OK) return result;
    result = send_request(conn, req, 0, "Failed sending POST request");
    if (result == PLIXE_OK) setup_transfer(conn, http, head_pending(http));
    return result;
  }
  if (Plix_FormInit(&http->form, http->sendit)) {
    Plix_failf(data, "Internal HTTP POST error!");
    return PLIXE_POST_SETUP_FAILED;
  }
  http->form.fread_func = conn->fread_func;
  conn->fread_func = Plix_FormReader;
  conn->fread_in = &http->form;
  http->body_follows = true;
  set_phase(data, http, SENDING_BODY);

  PLIXcode result = PLIXE_OK;
  if (!data->req.upload_chunky)
    result = add_content_length(&req->buffer, form_size);
  if (result == PLIXE_OK) result = add_expect_100(conn, &req->buffer);
  if (result != PLIXE_OK) return result;
  std::size_t length = 0;
  const char* content_type = Plix_formpostheader(&http->form, &length);
  if (!content_type) {
    Plix_failf(data, "Could not get Content-Type header line!");
    return PLIXE_POST_SETUP_FAILED;
  }
  result = request_buffer_append(&req->buffer, content_type, length);
  if (result == PLIXE_OK) result = request_buffer_append(&req->buffer, "\r\n", 2);
  if (result != PLIXE_OK) return result;
  Plix_pgrsSetUploadSize(data, form_size);
  result = send_request(conn, req, 0, "Failed sending POST request");
  if (result == PLIXE_OK) setup_transfer(conn, http, true);
  return result;
}

PLIXcode send_put(Connection* conn, HttpRequest* http, BufferHolder* req) {
  EasyHandle* data = conn->owner;
  const plix_off_t size = http->authneg ? 0 : data->set.infilesize;
  PLIXcode result = PLIXE_OK;
  if (size != -1 && !data->req.upload_chunky)
    result = add_content_length(&req->buffer, size);
  if (result == PLIXE_OK) result = add_expect_100(conn, &req->buffer);
  if (result == PLIXE_OK) result = request_buffer_append(&req->buffer, "\r\n", 2);
  if (result != PLIXE_OK) return result;
  Plix_pgrsSetUploadSize(data, size);
  http->body_follows = size != 0;
  result = send_request(conn, req, 0, "Failed sending PUT request");
  if (result == PLIXE_OK) setup_transfer(conn, http, size != 0 || head_pending(http));
  return result;
}

PLIXcode send_post(Connection* conn, HttpRequest* http, BufferHolder* req) {
  EasyHandle* data = conn->owner;
  const char* fields = static_cast<const char*>(data->set.postfields);
  plix_off_t size = 0;
  if (!http->authneg) {
    if (data->set.postfieldsize != -1)
      size = data->set.postfieldsize;
    else if (fields)
      size = static_cast<plix_off_t>(std::strlen(fields));
  }
  const bool chunky = data->req.upload_chunky;

  PLIXcode result = PLIXE_OK;
  if (!chunky && (http->authneg || !Plix_http_custom_header(data, "Content-Length:")))
    result = add_content_length(&req->buffer, size);
  if (result == PLIXE_OK && !Plix_http_custom_header(data, "Content-Type:"))
    result = add_pieces(&req->buffer, {"Content-Type: application/x-www-form-urlencoded\r\n"});
  if (result != PLIXE_OK) return result;
  if (size > kExpectAbove) {
    result = add_expect_100(conn, &req->buffer);
    if (result != PLIXE_OK) return result;
  } else {
    data->expect100 = false;
  }

  std::size_t body_bytes = 0;
  if (fields) {
    if (!data->expect100 && size < kInlineBodyBelow) {
      // Small bodies go out in the same write as the head.
      const auto length = static_cast<std::size_t>(size);
      result = request_buffer_append(&req->buffer, "\r\n", 2);
      if (result == PLIXE_OK && chunky)
        result = request_buffer_add_hex(&req->buffer, static_cast<unsigned>(length));
      if (result == PLIXE_OK && chunky) result = request_buffer_append(&req->buffer, "\r\n", 2);
      if (result == PLIXE_OK) result = request_buffer_append(&req->buffer, fields, length);
      if (result == PLIXE_OK && chunky)
        result = request_buffer_append(&req->buffer, kLastChunk, sizeof kLastChunk - 1);
      body_bytes = chunky ? length + sizeof kLastChunk - 1 : length;
    } else {
      http->postsize = size;
      http->postdata = fields;
      http->body_follows = true;
      set_phase(data, http, SENDING_BODY);
      conn->fread_func = Plix_http_read_request_remainder;
      conn->fread_in = conn;
      Plix_pgrsSetUploadSize(data, size);
      result = request_buffer_append(&req->buffer, "\r\n", 2);
    }
  } else {
    result = request_buffer_append(&req->buffer, "\r\n", 2);
    if (data->set.postfieldsize) {
      Plix_pgrsSetUploadSize(data, size ? size : -1);
      if (!http->authneg) {
        http->postdata = kBodyMarker;
        http->postsize = size;
        http->body_follows = true;
      }
    }
  }
  if (result != PLIXE_OK) return result;
  result = send_request(conn, req, body_bytes, "Failed sending HTTP POST request");
  if (result == PLIXE_OK)
    setup_transfer(conn, http, http->body_follows || head_pending(http));
  return result;
}

PLIXcode send_plain(Connection* conn, HttpRequest* http, BufferHolder* req) {
  PLIXcode result = request_buffer_append(&req->buffer, "\r\n", 2);
  if (result != PLIXE_OK) return result;
  result = send_request(conn, req, 0, "Failed sending HTTP request");
  if (result == PLIXE_OK)
    setup_transfer(conn, http, http->postdata != nullptr || head_pending(http));
  return result;
}

// Composes the request head up to the end of the application's headers.
PLIXcode compose_head(Connection* conn, HttpRequest* http, int kind,
                      const char* method, BufferHolder* req,
                      plix_off_t* form_size) {
  EasyHandle* data = conn->owner;
  const UserDefined& set = data->set;
  RequestLines lines;

  // The application's own User-Agent line replaces the built-in one.
  if (set.str[STRING_USERAGENT] && *set.str[STRING_USERAGENT] &&
      !Plix_http_custom_header(data, "User-Agent:"))
    lines.user_agent = set.str[STRING_USERAGENT];

  PLIXcode result = Plix_http_output_auth(conn, method, data->path, false, &http->auth_line,
                                          &http->proxy_auth_line);
  if (result != PLIXE_OK) return result;
  http->authneg = auth_multipass_in_progress(data) && kind != REQUEST_GET &&
                  kind != REQUEST_HEAD;

  if (data->referer && !Plix_http_custom_header(data, "Referer:")) {
    if (has_line_break(data->referer)) {
      Plix_failf(data, "Illegal characters (CR or LF) in the Referer");
      return PLIXE_BAD_URL;
    }
    lines.referer = data->referer;
  }
  const char* cookie_text = nullptr;
  if (set.str[STRING_COOKIE] && !Plix_http_custom_header(data, "Cookie:"))
    cookie_text = set.str[STRING_COOKIE];
  const char* encoding = set.str[STRING_ENCODING];
  if (encoding && *encoding && !Plix_http_custom_header(data, "Accept-Encoding:"))
    lines.accept_encoding = encoding;
  bool te_line = false;
  result = choose_upload_chunking(conn, &te_line);
  if (result != PLIXE_OK) return result;
  bool builtin_host = false;
  result = choose_host(conn, http, &lines, &builtin_host);
  if (result != PLIXE_OK) return result;
  const char* target = nullptr;
  char type_suffix[8];
  result = choose_target(conn, &lines, &target, type_suffix, sizeof type_suffix);
  if (result != PLIXE_OK) return result;
  // The request line and the Host line come from the URL: a line break in
  // it would start a header line of its own on the wire.
  if (has_line_break(target) || has_line_break(conn->target.name)) {
    Plix_failf(data, "Illegal characters (CR or LF) in the URL");
    return PLIXE_BAD_URL;
  }

  if (kind == REQUEST_POST_FORM) {
    const char* content_type = Plix_http_custom_header(data, "Content-Type:");
    result = Plix_getFormData(&http->sendit, set.httppost, content_type, form_size);
    if (result != PLIXE_OK) {
      Plix_failf(data, "failed creating formpost data");
      return result;
    }
  }
  http->accept_line = Plix_http_custom_header(data, "Accept:") ? nullptr : kAcceptLine;
  result = skip_resumed_upload(conn, kind);
  if (result != PLIXE_OK) return result;
  choose_range(data, kind, &lines);

  req->buffer = request_buffer_for(data);
  if (!req->buffer) return PLIXE_NO_MEMORY;
  const bool proxy_connection = conn->via_http_proxy && !conn->tunnel &&
                                !Plix_http_custom_header(data, "Proxy-Connection:");
  // The request line, then the built-in lines in their fixed order.
  result = add_pieces(&req->buffer,
                      {method, " ", target, type_suffix, " HTTP/",
                       Plix_h2_active(conn) ? "2" : wants_http_1_1(conn) ? "1.1" : "1.0",
                       "\r\n", or_empty(http->proxy_auth_line), or_empty(http->auth_line)});
  if (result == PLIXE_OK) result = add_range_line(&req->buffer, lines, data->range);
  if (result == PLIXE_OK && lines.user_agent)
    result = add_pieces(&req->buffer, {"User-Agent: ", lines.user_agent, "\r\n"});
  if (result == PLIXE_OK && lines.host) result = add_host_line(&req->buffer, lines);
  if (result == PLIXE_OK && http->accept_line)
    result = add_pieces(&req->buffer, {http->accept_line});
  if (result == PLIXE_OK && lines.accept_encoding)
    result = add_pieces(&req->buffer, {"Accept-Encoding: ", lines.accept_encoding, "\r\n"});
  if (result == PLIXE_OK && lines.referer)
    result = add_pieces(&req->buffer, {"Referer: ", lines.referer, "\r\n"});
  if (result == PLIXE_OK && proxy_connection)
    result = add_pieces(&req->buffer, {"Proxy-Connection: Keep-Alive\r\n"});
  if (result == PLIXE_OK && te_line) result = add_pieces(&req->buffer, {kChunkedLine});
  // A new Authorization line is made for every request.
  Plix_cfree(http->auth_line);
  http->auth_line = nullptr;
  if (result != PLIXE_OK) return result;

  result = add_cookies(conn, http, &req->buffer, cookie_text);
  if (result != PLIXE_OK) return result;
  if (set.timecondition) {
    result = add_time_condition(data, &req->buffer);
    if (result != PLIXE_OK) return result;
  }
  return Plix_http_append_custom_headers(data, &req->buffer, builtin_host,
                                         kind == REQUEST_POST_FORM,
                                         Plix_http_request(data)->authneg);
}

// ---- the handler's operations -----------------------------------------

// One non-blocking step of the TLS handshake; a failed handshake leaves
// nothing worth keeping.
PLIXcode https_connecting(Connection* conn, bool* done) {
  PLIXcode result = Plix_ssl_connect_nonblocking(conn, FIRSTSOCKET, done);
  if (result != PLIXE_OK) conn->close_after = true;
  return result;
}

// While the handshake runs: the main socket in the direction it waits for.
int https_getsock(Connection* conn, plix_socket_t* socks, int count) {
  if (count < 1) return GETSOCK_BLANK;
  const SslConnectData& ssl = conn->ssl[FIRSTSOCKET];
  socks[0] = conn->sockets[FIRSTSOCKET];
  if (ssl.connecting_state == ssl_connect_2_writing) return GETSOCK_WRITESOCK(0);
  if (ssl.connecting_state == ssl_connect_2_reading) return GETSOCK_READSOCK(0);
  return GETSOCK_BLANK;
}

int http_getsock_do(Connection* conn, plix_socket_t* socks, int count) {
  if (count < 1) return GETSOCK_BLANK;
  socks[0] = conn->sockets[FIRSTSOCKET];
  return GETSOCK_WRITESOCK(0);
}

}  // namespace

const char* Plix_http_custom_header(const EasyHandle* data, const char* name) {
  if (!data->set.headers) return nullptr;
  std::size_t length = std::strlen(name);
  for (const plix_slist* h = data->set.headers; h; h = h->next)
    if (h->data && Plix_raw_nequal(h->data, name, length)) return h->data;
  return nullptr;
}

PLIXcode Plix_http_append_custom_headers(EasyHandle* data, RequestBuffer** req,
                                         bool builtin_host, bool no_content_type,
                                         bool no_content_length) {
  for (const plix_slist* h = data->set.headers; h; h = h->next) {
    const char* line = h->data;
    if (!line) continue;
    const char* colon = std::strchr(line, ':');
    if (!colon) continue;
    const char* value = colon + 1;
    while (is_blank(*value)) ++value;
    if (!*value) continue;
    if (builtin_host && Plix_raw_nequal(line, "Host:", 5)) continue;
    if (no_content_type && Plix_raw_nequal(line, "Content-Type:", 13)) continue;
    if (no_content_length && Plix_raw_nequal(line, "Content-Length", 14)) continue;
    // Credentials of the application stay within their scope, as the
    // login options do.
    if (!data->auth_scope_ok && (Plix_raw_nequal(line, "Authorization:", 14) ||
                                 Plix_raw_nequal(line, "Cookie:", 7)))
      continue;
    PLIXcode result = add_pieces(req, {line, "\r\n"});
    if (result != PLIXE_OK) return result;
  }
  return PLIXE_OK;
}

HttpRequest* Plix_http_request(EasyHandle* data) {
  if (data->proto.release != release_http_request) return nullptr;
  return static_cast<HttpRequest*>(data->proto.data);
}

PLIXcode Plix_http(Connection* conn, bool* done) {
  EasyHandle* data = conn->owner;
  *done = true;
  HttpRequest* http = take_http_request(conn);
  if (!http) return PLIXE_NO_MEMORY;
  PLIXcode setup = Plix_h2_setup(conn);
  if (setup != PLIXE_OK) return setup;

  // What an earlier request on this handle left behind does not apply.
  request_buffer_free(http->send_buffer);
  http->send_buffer = nullptr;
  http->postdata = nullptr;
  http->postsize = 0;
  http->saved = false;
  http->saved_postsize = 0;
  http->body_follows = false;
  http->readbytecount = http->writebytecount = 0;
  set_phase(data, http, SENDING_NOTHING);

  if (!data->this_is_a_follow &&
      !(http->first_host && std::strcmp(http->first_host, conn->target.name) == 0)) {
    char* host = plix::dup_text(conn->target.name);
    if (!host) return PLIXE_NO_MEMORY;
    Plix_cfree(http->first_host);
    http->first_host = host;
  }

  const int kind = request_kind(conn);
  const char* method = request_method(data, kind);
  BufferHolder req;
  plix_off_t form_size = 0;
  PLIXcode result = compose_head(conn, http, kind, method, &req, &form_size);
  if (result == PLIXE_OK) {
    http->postdata = nullptr;
    Plix_pgrsSetUploadSize(data, 0);
    switch (kind) {
      case REQUEST_POST_FORM: result = send_form(conn, http, &req, form_size); break;
      case REQUEST_PUT: result = send_put(conn, http, &req); break;
      case REQUEST_POST: result = send_post(conn, http, &req); break;
      default: result = send_plain(conn, http, &req); break;
    }
  }
  if (result != PLIXE_OK) {
    if (kind == REQUEST_POST_FORM) Plix_formclean(&http->sendit);
    return result;
  }

  if (http->writebytecount) {
    // Body bytes went out with the head.
    Plix_pgrsSetUploadCounter(data, http->writebytecount);
    if (Plix_pgrsUpdate(conn)) return PLIXE_CALLBACK_ABORT;
  }
  return PLIXE_OK;
}

std::size_t Plix_http_read_request_remainder(char* buffer, std::size_t size,
                                             std::size_t count, void* userdata) {
  auto* conn = static_cast<Connection*>(userdata);
  EasyHandle* data = conn->owner;
  HttpRequest* http = Plix_http_request(data);
  if (!http) return 0;
  if (http->postsize == 0) {
    if (!http->saved) return 0;
    // The head is out and the application's read callback supplies the
    // body: hand over to it, with chunk framing allowed again.
    http->saved = false;
    conn->fread_func = http->saved_fread_func;
    conn->fread_in = http->saved_fread_in;
    data->req.forbidchunk = false;
    return conn->fread_func(buffer, size, count, conn->fread_in);
  }
  // The head of a request is never chunk-framed.
  data->req.forbidchunk = http->sending == SENDING_REQUEST;
  const std::size_t full = size * count;
  if (http->postsize > static_cast<plix_off_t>(full)) {
    std::memcpy(buffer, http->postdata, full);
    http->postdata += full;
    http->postsize -= static_cast<plix_off_t>(full);
    return full;
  }
  const auto length = static_cast<std::size_t>(http->postsize);
  std::memcpy(buffer, http->postdata, length);
  http->postsize = 0;
  if (http->saved) {
    // The head is complete: continue with the body source saved when it
    // was cut short.
    http->postdata = http->saved_postdata;
    http->postsize = http->saved_postsize;
    http->saved_postsize = 0;
    if (http->saved_fread_func == Plix_http_read_request_remainder) {
      http->saved = false;  // the body is in memory: this reader feeds it
    } else if (http->postdata == kBodyMarker) {
      http->postdata = nullptr;  // the marker is not data
      http->postsize = 0;
    }
    set_phase(data, http, http->sending + 1);
  }
  return length;
}

PLIXcode Plix_http_connect(Connection* conn, bool* done) {
  // Connections are persistent unless the response says otherwise.
  conn->close_after = false;
  if (conn->tunnel && conn->via_http_proxy) {
    PLIXcode result = Plix_proxyCONNECT(conn, FIRSTSOCKET, conn->target.name,
                                        conn->remote_port);
    if (result != PLIXE_OK) return result;
    // Under the multi interface the proxy's reply may still be on its way.
    if (conn->tunnel_waiting) return PLIXE_OK;
  }
  if (conn->protocol_flags & SCHEME_HTTPS) {
    if (conn->owner->interface_mode == MODE_MULTI)
      return https_connecting(conn, done);
    PLIXcode result = Plix_ssl_connect(conn, FIRSTSOCKET);
    if (result != PLIXE_OK) return result;
  }
  *done = true;
  return PLIXE_OK;
}

PLIXcode Plix_http_done(Connection* conn, PLIXcode status, bool premature) {
  EasyHandle* data = conn->owner;
  conn->fread_func = data->set.fread_func;
  conn->fread_in = data->set.in;
  conn->seek_func = data->set.seek_func;
  conn->seek_client = data->set.seek_client;

  HttpRequest* http = Plix_http_request(data);
  if (!http) return PLIXE_OK;
  request_buffer_free(http->send_buffer);
  http->send_buffer = nullptr;
  if (data->set.httpreq == REQUEST_POST_FORM) {
    data->req.bytecount = http->readbytecount + http->writebytecount;
    Plix_formclean(&http->sendit);
    if (http->form.fp) {
      std::fclose(http->form.fp);
      http->form.fp = nullptr;
    }
  } else if (data->set.httpreq == REQUEST_PUT) {
    data->req.bytecount = http->readbytecount + http->writebytecount;
  }

  if (status != PLIXE_OK) return status;
  if (premature || conn->retrying_request) return status;
  if (http->readbytecount + data->req.headerbytecount -
          data->req.deductheadercount <= 0) {
    Plix_failf(data, "Empty reply from server");
    return PLIXE_EMPTY_REPLY;
  }
  return PLIXE_OK;
}

const Plix_handler Plix_handler_http = {
    .scheme = "HTTP",
    .setup = nullptr,                   // one variant
    .do_it = Plix_http,                 // composes and sends the request
    .done = Plix_http_done,             // restores the upload source
    .do_more = nullptr,                 // no second phase
    .connect_it = Plix_http_connect,    // persistence; the proxy tunnel
    .connecting = nullptr,              // connect never waits
    .doing = nullptr,                   // do never waits
    .proto_getsock = nullptr,           // nothing to wait for while connecting
    .doing_getsock = http_getsock_do,   // the main socket, writable
    .perform_getsock = nullptr,         // the transfer loop's own choice
    .disconnect = nullptr,              // no goodbye
    .default_port = 80,
    .protocol_flags = SCHEME_HTTP,
};

const Plix_handler Plix_handler_https = {
    .scheme = "HTTPS",
    .setup = nullptr,                   // one variant
    .do_it = Plix_http,                 // composes and sends the request
    .done = Plix_http_done,             // restores the upload source
    .do_more = nullptr,                 // no second phase
    .connect_it = Plix_http_connect,    // persistence, tunnel, TLS handshake
    .connecting = https_connecting,     // the non-blocking handshake
    .doing = nullptr,                   // do never waits
    .proto_getsock = https_getsock,     // the handshake's direction
    .doing_getsock = http_getsock_do,   // the main socket, writable
    .perform_getsock = nullptr,         // the transfer loop's own choice
    .disconnect = nullptr,              // no goodbye
    .default_port = 443,
    .protocol_flags = SCHEME_HTTP | SCHEME_HTTPS | SCHEME_TLS,
};
