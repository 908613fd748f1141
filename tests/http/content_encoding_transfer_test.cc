// Decoded transfers through the easy interface against a loopback server
// that answers every request with one canned compressed response: a write
// callback that pauses gets every decoded byte once receiving resumes; the
// accepted-encodings option is sent as given; the size information counts
// decoded bytes.

#include <gtest/gtest.h>

#include <string>

#include "canned_server.h"
#include "codec_fixtures.h"
#include "plix/plix.h"

namespace {

using plixtest::CannedServer;
using plixtest::chunked_response;

#ifdef PLIX_HAVE_ZLIB
struct Sink {
  std::string data;
  int calls = 0;
  int pauses = 0;
  std::size_t largest = 0;
  bool pause_now = false;
  PLIX* handle = nullptr;
};

std::size_t pausing_write(char* ptr, std::size_t size, std::size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  // A few pieces are refused once with the pause value (each pause costs
  // the blocking loop a wait).
  ++s->calls;
  if ((s->calls == 2 || s->calls == 9 || s->calls == 40) && !s->pause_now) {
    s->pause_now = true;
    ++s->pauses;
    return PLIX_WRITEFUNC_PAUSE;
  }
  s->pause_now = false;
  s->data.append(ptr, size * n);
  if (size * n > s->largest) s->largest = size * n;
  return size * n;
}

// Resumes a paused transfer from the progress callback.
int resume_progress(void* user, double, double, double, double) {
  auto* s = static_cast<Sink*>(user);
  plix_easy_pause(s->handle, PLIXPAUSE_CONT);
  return 0;
}

std::size_t collect(char* ptr, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

TEST(DecodedTransfer, PausingWriterGetsEveryByte) {
  const std::string plain = plixtest::sample_text(400 * 1024);
  CannedServer server(
      chunked_response("gzip, deflate", plixtest::zlib_deflate(plixtest::gzip(plain))));
  ASSERT_TRUE(server.ok());
  PLIX* h = plix_easy_init();
  Sink sink;
  sink.handle = h;
  plix_easy_setopt(h, PLIXOPT_URL, server.url().c_str());
  plix_easy_setopt(h, PLIXOPT_ENCODING, "");
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, pausing_write);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &sink);
  plix_easy_setopt(h, PLIXOPT_NOPROGRESS, 0L);
  plix_easy_setopt(h, PLIXOPT_PROGRESSFUNCTION, resume_progress);
  plix_easy_setopt(h, PLIXOPT_PROGRESSDATA, &sink);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 20L);
  ASSERT_EQ(plix_easy_perform(h), PLIXE_OK);
  EXPECT_EQ(sink.pauses, 3);
  EXPECT_TRUE(sink.data == plain);
  EXPECT_LE(sink.largest, 16384u);
  double size = 0;
  plix_easy_getinfo(h, PLIXINFO_SIZE_DOWNLOAD, &size);
  EXPECT_EQ(size, static_cast<double>(plain.size()));
  plix_easy_cleanup(h);
}

TEST(DecodedTransfer, NamedListIsSentAndOffMeansRaw) {
  const std::string plain = plixtest::sample_text(20000);
  const std::string coded = plixtest::gzip(plain);
  CannedServer server(chunked_response("gzip", coded));
  ASSERT_TRUE(server.ok());
  struct Row {
    const char* encoding;        // PLIXOPT_ENCODING, null unset
    long content_decoding;       // PLIXOPT_HTTP_CONTENT_DECODING
    const char* accept;          // the request's line, or null for none
    bool decoded;
  };
  static const Row kRows[] = {
      {"gzip;q=1, br;q=0.5", 1, "Accept-Encoding: gzip;q=1, br;q=0.5\r\n", true},
      {"gzip", 0, "Accept-Encoding: gzip\r\n", false},
      {nullptr, 1, nullptr, false},
  };
  for (const Row& row : kRows) {
    SCOPED_TRACE(row.encoding ? row.encoding : "(none)");
    PLIX* h = plix_easy_init();
    std::string body;
    plix_easy_setopt(h, PLIXOPT_URL, server.url().c_str());
    plix_easy_setopt(h, PLIXOPT_ENCODING, row.encoding);
    plix_easy_setopt(h, PLIXOPT_HTTP_CONTENT_DECODING, row.content_decoding);
    plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
    plix_easy_setopt(h, PLIXOPT_WRITEDATA, &body);
    plix_easy_setopt(h, PLIXOPT_TIMEOUT, 20L);
    ASSERT_EQ(plix_easy_perform(h), PLIXE_OK);
    EXPECT_TRUE(body == (row.decoded ? plain : coded));
    double size = 0;
    plix_easy_getinfo(h, PLIXINFO_SIZE_DOWNLOAD, &size);
    EXPECT_EQ(size, static_cast<double>(body.size()));
    const std::string request = server.last_request();
    if (row.accept) {
      EXPECT_NE(request.find(row.accept), std::string::npos) << request;
    } else {
      EXPECT_EQ(request.find("Accept-Encoding"), std::string::npos) << request;
    }
    plix_easy_cleanup(h);
  }
}

#endif  // PLIX_HAVE_ZLIB

}  // namespace
