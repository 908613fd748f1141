#ifndef PLIX_LIB_HTTP_CHUNK_H
#define PLIX_LIB_HTTP_CHUNK_H
// The decoder of HTTP chunked transfer coding. The data-transfer loop (and
// the proxy tunnel, to skip a chunked CONNECT reply) feeds it the raw bytes
// of a response body as they arrive; it delivers the chunk data to the body
// writer and trailer lines to the header writer, and reports where the
// chunked body ended. It works byte by byte with its state kept in the
// connection's ChunkDecoder, so a read may end anywhere. The decoder owns
// the trailer line buffer, released by Plix_httpchunk_free.

#include <sys/types.h>

#include <cstddef>
#include <cstdint>

struct Connection;

// Where the decoder stands.
enum ChunkDecodeState : int {
  CHUNK_HEX = 1,          // reading size digits
  CHUNK_AFTER_HEX = 2,    // skipping extensions up to the CR of the size line
  CHUNK_SIZE_LF = 3,      // expecting the LF of the size line
  CHUNK_DATA = 4,         // passing chunk data
  CHUNK_DATA_CR = 5,      // expecting the CR after the data
  CHUNK_DATA_LF = 6,      // expecting the LF after the data
  CHUNK_END_CR = 7,       // expecting the CR of the final empty line
  CHUNK_END_LF = 8,       // expecting its LF; where the decoder rests at the end
  CHUNK_TRAILER = 9,      // collecting a trailer line
  CHUNK_TRAILER_CR = 10,  // at the CR of a trailer line
  CHUNK_TRAILER_LF = 11,  // expecting the LF of a trailer line
};

// Results of Plix_httpchunk_read. The caller turns WRITE_ERROR into
// PLIXE_WRITE_FAILED and every other positive value into
// PLIXE_RECEIVE_FAILED.
enum ChunkResult : int {
  CHUNK_RESULT_STOP = -1,          // the chunked body is complete
  CHUNK_RESULT_OK = 0,             // all input consumed, more expected
  CHUNK_RESULT_TOO_LONG_HEX = 1,   // more than 16 size digits
  CHUNK_RESULT_ILLEGAL_HEX = 2,    // a size line not starting with a digit
  CHUNK_RESULT_BAD_CHUNK = 3,      // a required CR or LF is missing
  CHUNK_RESULT_WRITE_ERROR = 4,    // the application refused data
  CHUNK_RESULT_STATE_ERROR = 5,    // the state is not a ChunkDecodeState
  CHUNK_RESULT_OUT_OF_MEMORY = 7,  // the trailer buffer could not grow
  CHUNK_RESULT_TRAILER_TOO_LONG = 8,  // a trailer line beyond the limit
};

// The longest trailer line accepted: no real server sends one this long,
// and a server that never ends its line must not grow the buffer forever.
constexpr std::size_t kChunkMaxTrailerLine = 100 * 1024;

// The most size digits a chunk may have: 16 hex digits fill 64 bits.
constexpr int kChunkMaxHexDigits = 16;

// Decoder state of one connection (Connection::chunk). A zeroed record is
// not ready; Plix_httpchunk_init makes it so.
struct ChunkDecoder {
  char hex_digits[kChunkMaxHexDigits + 1];  // size digits, NUL-terminated
  int hex_count;              // digits collected
  int state;                  // ChunkDecodeState
  std::uint64_t data_left;    // bytes of the current chunk still to come
  ssize_t bytes_after_end;    // input after the final LF (after STOP)
  // The trailer line being collected; owned, grows as needed and lives as
  // long as the connection.
  char* trailer;
  std::size_t trailer_size;   // allocated bytes
  std::size_t trailer_length; // bytes of the current line
};

// Readies the decoder for a size line; keeps the trailer buffer. Called
// when a chunked response is recognised, and after each chunk.
void Plix_httpchunk_init(Connection* conn);

// Decodes length bytes of raw chunked body. *wrote is set to the number of
// chunk data bytes found in this call (delivered or not). After STOP,
// conn->chunk.bytes_after_end tells how many input bytes follow the body.
// With transfer decoding off the raw input is delivered unchanged instead.
// After an error the state is left as it was.
ChunkResult Plix_httpchunk_read(Connection* conn, char* data, ssize_t length,
                                ssize_t* wrote);

// Releases the trailer buffer; called when the connection is released.
void Plix_httpchunk_free(Connection* conn);

#endif  // PLIX_LIB_HTTP_CHUNK_H
