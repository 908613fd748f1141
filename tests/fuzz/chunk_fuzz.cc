// libFuzzer target for the chunked-body decoder. The first input byte
// chooses the options (trailers announced, body ignored, decoding off) and
// the piece size; the rest is fed through the decoder piece by piece until
// it stops or fails. The decoded count may never exceed a piece, nor the
// bytes after the end reach past it.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "core/connection.h"
#include "easy_handle.h"
#include "http/chunk.h"
#include "plix/plix.h"

namespace {

size_t swallow(char*, size_t size, size_t count, void*) { return size * count; }

PLIX* handle() {
  static PLIX* h = [] {
    PLIX* made = plix_easy_init();
    plix_easy_setopt(made, PLIXOPT_WRITEFUNCTION, swallow);
    plix_easy_setopt(made, PLIXOPT_HEADER_CALLBACK, swallow);
    return made;
  }();
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  EasyHandle* data = easy_from(handle());
  const std::uint8_t options = bytes[0];
  data->req.trailer_announced = options & 1;
  data->req.ignorebody = options & 2;
  data->set.http_te_skip = options & 4;
  const std::size_t piece_size = (options >> 3) + 1;  // 1..32
  ++bytes;
  --size;

  Connection conn;
  std::memset(&conn, 0, sizeof conn);
  conn.owner = data;
  Plix_httpchunk_init(&conn);
  for (std::size_t at = 0; at < size;) {
    std::size_t n = size - at < piece_size ? size - at : piece_size;
    std::unique_ptr<char[]> piece(new char[n]);
    std::memcpy(piece.get(), bytes + at, n);
    ssize_t wrote = -1;
    ChunkResult r = Plix_httpchunk_read(&conn, piece.get(), static_cast<ssize_t>(n), &wrote);
    if (wrote < 0 || static_cast<std::size_t>(wrote) > n) std::abort();
    if (r == CHUNK_RESULT_STOP && (conn.chunk.bytes_after_end < 0 ||
                                   static_cast<std::size_t>(conn.chunk.bytes_after_end) >= n))
      std::abort();
    if (r != CHUNK_RESULT_OK) break;
    at += n;
  }
  Plix_httpchunk_free(&conn);
  return 0;
}
