#ifndef PLIX_LIB_HTTP_CONTENT_ENCODING_H
#define PLIX_LIB_HTTP_CONTENT_ENCODING_H
// Content decoding of HTTP response bodies. The header parser records the
// codings of the Content-Encoding lines; before the first body byte the
// transfer loop decides whether the body is decoded and builds a chain of
// decoders (gzip, deflate, br, zstd: those whose library was built in);
// every body byte, after chunked decoding, then goes through the chain to
// the application in pieces of at most kBufferSize bytes.
//
// The chain is resumable (input may be cut anywhere) and holds no more
// than one output buffer per decoder: when the application pauses
// receiving, the input not yet decoded is kept (at most what the receive
// step delivered) and decoding goes on when receiving resumes. The codec
// libraries allocate through the library's memory functions. One chain
// belongs to one handle and is used by one thread at a time.

#include <cstddef>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;
struct DecoderChain;

// Codings of one chain at most; longer lists are refused.
constexpr int kMaxContentCodings = 5;

enum ContentCoding : unsigned char {
  CODING_IDENTITY = 0,
  CODING_GZIP,
  CODING_DEFLATE,
  CODING_BR,
  CODING_ZSTD,
  CODING_UNKNOWN,
};

// Outcome of feeding the chain.
enum DecodeResult : int {
  DECODE_OK = 0,       // all input consumed, all output delivered
  DECODE_PAUSED,       // the sink asked to pause; the rest waits in the chain
  DECODE_BAD_DATA,     // corrupt, truncated or trailing data (see the error text)
  DECODE_NO_MEMORY,
  DECODE_SINK_FAILED,  // the sink returned an error
};

// Receives decoded output (at most kBufferSize bytes a call). Sets *paused
// when no more output may be given until the chain is resumed.
using DecodeSink = PLIXcode (*)(void* arg, char* data, std::size_t length,
                                bool* paused);

// The codings this build decodes, as an Accept-Encoding value ("gzip,
// deflate, br, zstd" without those not built in); null when none is.
const char* Plix_content_encodings_supported();

// Which coding a name (case-insensitive, "x-gzip" too) stands for.
ContentCoding Plix_content_coding(const char* name, std::size_t length);

// Creates an empty chain delivering to sink; null when out of memory.
DecoderChain* Plix_decoder_chain_create(DecodeSink sink, void* sink_arg);
void Plix_decoder_chain_destroy(DecoderChain* chain);

// Adds a decoder for the coding. Codings are added in the order of the
// header; they are undone last first. Returns PLIXE_OK, PLIXE_NO_MEMORY,
// PLIXE_UNKNOWN_ENCODING (not built in) or PLIXE_BAD_CONTENT_ENCODING
// (more than kMaxContentCodings).
PLIXcode Plix_decoder_chain_add(DecoderChain* chain, ContentCoding coding);

// Decodes input and hands the output to the sink. Input given while
// paused is only kept (the caller must not pass input it wants back).
DecodeResult Plix_decoder_chain_write(DecoderChain* chain, const char* input,
                                      std::size_t length);

// Keeps input for later without decoding it (while receiving is paused).
DecodeResult Plix_decoder_chain_keep(DecoderChain* chain, const char* input,
                                     std::size_t length);

// Goes on decoding what was kept when the sink paused.
DecodeResult Plix_decoder_chain_resume(DecoderChain* chain);

// Whether input or output is waiting for a resume.
bool Plix_decoder_chain_pending(const DecoderChain* chain);

// At the end of the body: DECODE_OK when every coded stream ended (or no
// input came at all), else DECODE_BAD_DATA (truncated).
DecodeResult Plix_decoder_chain_finish(DecoderChain* chain);

// The text of the last DECODE_BAD_DATA.
const char* Plix_decoder_chain_error(const DecoderChain* chain);

// Per-request content-coding state of a handle (EasyHandle::unencode).
struct ContentCodingState {
  int count;                              // codings recorded
  bool too_many;                          // more than kMaxContentCodings
  ContentCoding codings[kMaxContentCodings];
  char unknown[64];                       // first unknown coding's name
  int block_code;                         // response code they belong to
  DecoderChain* chain;                    // set while the body is decoded
  bool finished;                          // the end of the body was checked
  plix_off_t decoded;                     // bytes handed to the application
  PLIXcode write_result;                  // last failed body write
};

// Records the codings of a Content-Encoding header value (the text after
// the colon) for the response being parsed.
PLIXcode Plix_unencode_header(EasyHandle* data, const char* value);

// Before the first body byte of an HTTP response: sets up decoding when an
// encoding was asked for, content decoding is on and the response has
// codings. Fails for codings not built in, for too many codings and for a
// resumed (ranged) response that would have to be decoded.
PLIXcode Plix_unencode_start(Connection* conn);

// Delivers body bytes: decoded when the response is, else as they are.
PLIXcode Plix_unencode_write(Connection* conn, char* ptr, std::size_t length);

// Goes on delivering decoded data after the application resumed receiving.
PLIXcode Plix_unencode_resume(EasyHandle* data);

// Whether decoded data waits for the application to resume.
bool Plix_unencode_pending(const EasyHandle* data);

// At the end of the body: fails when the coded data was incomplete. Does
// nothing while data is pending, or after the first call.
PLIXcode Plix_unencode_finish(EasyHandle* data);

// The body size the application saw: decoded bytes when the response was
// decoded, else wire.
plix_off_t Plix_unencode_size(const EasyHandle* data, plix_off_t wire);

// Releases the chain and forgets the codings (a new request begins).
void Plix_unencode_cleanup(EasyHandle* data);

// Version texts of the built-in decoder libraries, for the version report:
// " zlib/1.2.13 brotli/1.0.9 zstd/1.5.4" (each with a leading blank).
void Plix_content_versions(char* buffer, std::size_t size);
// The zlib version text, or null.
const char* Plix_zlib_version();

#endif  // PLIX_LIB_HTTP_CONTENT_ENCODING_H
