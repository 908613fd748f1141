// Allocation failures while the chunk decoder grows its trailer buffer:
// each one gives the out-of-memory result, keeps what was allocated so far
// with the connection (released with it) and leaks nothing.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "alloc_fault.h"
#include "core/connection.h"
#include "easy_handle.h"
#include "http/chunk.h"
#include "plix/plix.h"

namespace {

size_t collect(char* ptr, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * count);
  return size * count;
}

TEST(ChunkAlloc, TrailerBufferGrowth) {
  ASSERT_TRUE(plixtest::install_counting_allocator());
  PLIX* h = plix_easy_init();
  ASSERT_NE(h, nullptr);
  EasyHandle* data = easy_from(h);
  std::string headers;
  plix_easy_setopt(h, PLIXOPT_HEADER_CALLBACK, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEHEADER, &headers);
  data->req.trailer_announced = true;

  // A 600-byte trailer line: the buffer grows 128, 256, 512, 1024.
  const std::string line = "X-Long: " + std::string(600, 'v') + "\r\n";
  const std::string body = "0\r\n" + line + "\r\n";
  long clean = plixtest::walk_allocation_failures([&] {
    Connection conn;
    std::memset(&conn, 0, sizeof conn);
    conn.owner = data;
    Plix_httpchunk_init(&conn);
    headers.clear();
    std::string input = body;
    ssize_t wrote = -1;
    ChunkResult r = Plix_httpchunk_read(&conn, input.data(),
                                        static_cast<ssize_t>(input.size()), &wrote);
    Plix_httpchunk_free(&conn);
    if (r == CHUNK_RESULT_OUT_OF_MEMORY) return false;
    EXPECT_EQ(r, CHUNK_RESULT_STOP);
    EXPECT_EQ(headers, line);
    return r == CHUNK_RESULT_STOP;
  });
  EXPECT_EQ(clean, 4);
  plix_easy_cleanup(h);
}

}  // namespace
