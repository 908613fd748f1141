// Chunked transfer decoding: one switch per input byte, the state kept in
// the connection so that the next read continues where this one stopped.
// Chunk data goes to the application straight from the caller's buffer;
// only trailer lines are copied.

#include "http/chunk.h"

#include <algorithm>

#include "core/connection.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "support/memory.h"

namespace {

constexpr std::size_t kTrailerInitialSize = 128;

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The size line holds at most 16 digits, so the value always fits.
std::uint64_t chunk_size(const char* digits) {
  std::uint64_t size = 0;
  for (; *digits; ++digits)
    size = (size << 4) | static_cast<std::uint64_t>(hex_value(*digits));
  return size;
}

// Makes room for one more trailer byte plus the LF and NUL that end the
// line; false when memory runs out (the old buffer is kept).
bool reserve_trailer_byte(ChunkDecoder* ch) {
  if (ch->trailer_length + 3 <= ch->trailer_size) return true;
  std::size_t size = ch->trailer_size ? ch->trailer_size * 2 : kTrailerInitialSize;
  if (size <= ch->trailer_size) return false;
  void* grown = Plix_crealloc(ch->trailer, size);
  if (!grown) return false;
  ch->trailer = static_cast<char*>(grown);
  ch->trailer_size = size;
  return true;
}

}  // namespace

void Plix_httpchunk_init(Connection* conn) {
  ChunkDecoder& ch = conn->chunk;
  ch.hex_count = 0;
  ch.bytes_after_end = 0;
  ch.state = CHUNK_HEX;
}

void Plix_httpchunk_free(Connection* conn) {
  ChunkDecoder& ch = conn->chunk;
  if (ch.trailer) Plix_cfree(ch.trailer);
  ch.trailer = nullptr;
  ch.trailer_size = 0;
  ch.trailer_length = 0;
}

ChunkResult Plix_httpchunk_read(Connection* conn, char* data, ssize_t length,
                                ssize_t* wrote) {
  EasyHandle* easy = conn->owner;
  ChunkDecoder& ch = conn->chunk;
  // With transfer decoding off the application gets the raw coding; the
  // bytes are still decoded to find the end of the body.
  const bool raw = easy->set.http_te_skip;
  const bool deliver_body = !raw && !easy->req.ignorebody;

  *wrote = 0;
  if (raw && !easy->req.ignorebody && length > 0) {
    if (Plix_client_write(conn, WRITE_TO_BODY, data,
                          static_cast<std::size_t>(length)) != PLIXE_OK)
      return CHUNK_RESULT_WRITE_ERROR;
  }

  while (length > 0) {
    const char c = *data;
    switch (ch.state) {
      case CHUNK_HEX:
        if (hex_value(c) >= 0) {
          if (ch.hex_count >= kChunkMaxHexDigits) return CHUNK_RESULT_TOO_LONG_HEX;
          ch.hex_digits[ch.hex_count++] = c;
          ++data;
          --length;
        } else {
          if (ch.hex_count == 0) return CHUNK_RESULT_ILLEGAL_HEX;
          ch.hex_digits[ch.hex_count] = '\0';
          ch.data_left = chunk_size(ch.hex_digits);
          ch.state = CHUNK_AFTER_HEX;  // this byte is looked at there
        }
        break;

      case CHUNK_AFTER_HEX:
        // Extensions (";name=value") and blanks are skipped.
        if (c == '\r') ch.state = CHUNK_SIZE_LF;
        ++data;
        --length;
        break;

      case CHUNK_SIZE_LF:
        if (c == '\n') {
          if (ch.data_left != 0) {
            ch.state = CHUNK_DATA;
          } else if (easy->req.trailer_announced) {
            ch.trailer_length = 0;
            ch.state = CHUNK_TRAILER;
          } else {
            ch.state = CHUNK_END_CR;
          }
        }
        // Anything else, a stray CR included, is passed over.
        ++data;
        --length;
        break;

      case CHUNK_DATA: {
        std::size_t piece = static_cast<std::size_t>(
            std::min<std::uint64_t>(ch.data_left, static_cast<std::uint64_t>(length)));
        if (deliver_body && Plix_unencode_write(conn, data, piece) != PLIXE_OK)
          return CHUNK_RESULT_WRITE_ERROR;
        *wrote += static_cast<ssize_t>(piece);
        data += piece;
        length -= static_cast<ssize_t>(piece);
        ch.data_left -= piece;
        if (ch.data_left == 0) ch.state = CHUNK_DATA_CR;
        break;
      }

      case CHUNK_DATA_CR:
        if (c != '\r') return CHUNK_RESULT_BAD_CHUNK;
        ch.state = CHUNK_DATA_LF;
        ++data;
        --length;
        break;

      case CHUNK_DATA_LF:
        if (c != '\n') return CHUNK_RESULT_BAD_CHUNK;
        Plix_httpchunk_init(conn);
        ++data;
        --length;
        break;

      case CHUNK_END_CR:
        if (c != '\r') return CHUNK_RESULT_BAD_CHUNK;
        ch.state = CHUNK_END_LF;
        ++data;
        --length;
        break;

      case CHUNK_END_LF:
        if (c != '\n') return CHUNK_RESULT_BAD_CHUNK;
        ch.bytes_after_end = length - 1;
        return CHUNK_RESULT_STOP;

      case CHUNK_TRAILER:
        if (ch.trailer_length >= kChunkMaxTrailerLine)
          return CHUNK_RESULT_TRAILER_TOO_LONG;
        if (!reserve_trailer_byte(&ch)) return CHUNK_RESULT_OUT_OF_MEMORY;
        ch.trailer[ch.trailer_length++] = c;
        if (c == '\r') {
          ch.state = CHUNK_TRAILER_CR;  // consumed there
        } else {
          ++data;
          --length;
        }
        break;

      case CHUNK_TRAILER_CR:
        if (c != '\r') return CHUNK_RESULT_BAD_CHUNK;
        ch.state = CHUNK_TRAILER_LF;
        ++data;
        --length;
        break;

      case CHUNK_TRAILER_LF: {
        if (c != '\n') return CHUNK_RESULT_BAD_CHUNK;
        // Room for these two was kept when the line's bytes were added.
        ch.trailer[ch.trailer_length] = '\n';
        ch.trailer[ch.trailer_length + 1] = '\0';
        std::size_t line_length = ch.trailer_length + 1;
        if (line_length == 2 && ch.trailer[0] == '\r') {
          ch.state = CHUNK_END_LF;
          ch.bytes_after_end = length - 1;
          return CHUNK_RESULT_STOP;
        }
        if (!raw && Plix_client_write(conn, WRITE_TO_HEADER, ch.trailer,
                                      line_length) != PLIXE_OK)
          return CHUNK_RESULT_WRITE_ERROR;
        ch.trailer_length = 0;
        ch.state = CHUNK_TRAILER;
        ++data;
        --length;
        break;
      }

      default:
        return CHUNK_RESULT_STATE_ERROR;
    }
  }
  return CHUNK_RESULT_OK;
}
