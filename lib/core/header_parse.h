#ifndef PLIX_LIB_CORE_HEADER_PARSE_H
#define PLIX_LIB_CORE_HEADER_PARSE_H
// The HTTP response-header parser. The receive step of the transfer loop
// (core/readwrite) hands it every read while the request is in header mode;
// it collects lines in the handle's header buffer, reads status lines and
// the headers that change the transfer (length, persistence, chunking,
// ranges, times, challenges, redirects), delivers each line to the header
// stream and decides at the end of each block what happens next. All of
// its state lives in the handle's TransferState, so a read may end anywhere.

#include <cstddef>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;
struct TransferState;

// The longest header line and the most header bytes one request may
// receive; beyond them the response is refused with PLIXE_RECEIVE_FAILED.
constexpr std::size_t kMaxHeaderLine = 100 * 1024;
constexpr std::size_t kMaxHeaderTotal = 300 * 1024;

// Consumes *nread bytes starting at k->str. On return either k->header is
// still set (the data ended inside the headers and was all taken), or it
// is clear and k->str points at the first body byte with *nread body bytes
// following it (with k->badheader telling what of the header buffer is
// body). *stop_reading is set when the response has no body to read.
PLIXcode parse_response_headers(EasyHandle* data, Connection* conn,
                                TransferState* k, std::size_t* nread,
                                bool* stop_reading);

// Whether text starts (case-insensitively) with one of the application's
// status-line aliases or with "HTTP/". text is NUL-terminated.
bool is_http_status_prefix(EasyHandle* data, const char* text);

// Returns the value of a header line as a new text (release with
// Plix_cfree): after the first colon, without leading and trailing white
// space, up to the first CR, LF or NUL. Null only when out of memory.
char* Plix_copy_header_value(const char* header);

// Whether line starts with header (case-insensitive, over the name's
// length) and word occurs (case-insensitively) in the rest of the line.
bool Plix_compareheader(const char* line, const char* header,
                        const char* word);

// The response headers the parser acts on.
enum class HttpHeaderName {
  kOther,
  kContentLength,
  kContentType,
  kProxyConnection,
  kConnection,
  kTransferEncoding,
  kContentEncoding,
  kTrailer,  // "Trailer" and "Trailers"
  kContentRange,
  kSetCookie,
  kLastModified,
  kWwwAuthenticate,
  kProxyAuthenticate,
  kLocation,
};

// Recognises the name of a header line of length bytes: the text before
// its first colon, compared case-insensitively with the known names. A
// name followed by anything but the colon (a blank, say) is none of them.
HttpHeaderName Plix_http_header_name(const char* line, std::size_t length,
                                     std::size_t* name_length);

// Whether the current response is to be reported as an error: its code is
// 400 or more with fail-on-error set, apart from the answers that
// authentication or a resumed download expect.
bool Plix_http_should_fail(Connection* conn);

#endif  // PLIX_LIB_CORE_HEADER_PARSE_H
