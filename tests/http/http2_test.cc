// The HTTP/2 wire format without a network: a request head written the
// way the HTTP handler writes it goes through the session over a
// socketpair to an nghttp2 server session, whose answer is fed back in
// chosen pieces (one byte at a time too) through the transfer step.

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

#include "../core/transfer_harness.h"
#include "core/header_parse.h"
#include "http/codec_fixtures.h"
#include "http/h2_peer.h"
#include "core/sendf.h"
#include "http/http2.h"

namespace {

using plixtest::H2Peer;
using plixtest::Outcome;
using plixtest::TransferHarness;

const char kGetHead[] =
    "GET /x HTTP/2\r\nHost: example.test\r\nAccept: */*\r\n\r\n";

// Opens the session on the harness's connection and writes head (in
// pieces of piece bytes, 0 = all at once); false when a write failed.
bool send_head(TransferHarness& t, const std::string& head, std::size_t piece = 0,
               PLIXcode* failure = nullptr) {
  t.data()->set.httpversion = PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  PLIXcode result = Plix_h2_setup(t.conn());
  for (std::size_t at = 0; result == PLIXE_OK && at < head.size();) {
    std::size_t n = piece ? std::min(piece, head.size() - at) : head.size() - at;
    ssize_t written = 0;
    result = Plix_write(t.conn(), t.conn()->sockets[FIRSTSOCKET], head.data() + at, n,
                        &written);
    if (result == PLIXE_OK) at += static_cast<std::size_t>(written);
  }
  if (failure) *failure = result;
  return result == PLIXE_OK;
}

// Frame types of what the client sent (frames from the start of bytes).
std::vector<int> frame_types(const std::string& bytes, uint32_t* goaway_code = nullptr) {
  std::vector<int> types;
  std::size_t at = 0;
  while (at + 9 <= bytes.size()) {
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data() + at);
    std::size_t len = (std::size_t{p[0]} << 16) | (std::size_t{p[1]} << 8) | p[2];
    types.push_back(p[3]);
    if (p[3] == NGHTTP2_GOAWAY && goaway_code && at + 9 + 8 <= bytes.size())
      *goaway_code = (uint32_t{p[13]} << 24) | (uint32_t{p[14]} << 16) |
                     (uint32_t{p[15]} << 8) | p[16];
    at += 9 + len;
  }
  return types;
}

struct Exchange {
  Outcome outcome;
  std::string client_bytes;
};

// One GET answered by respond(peer), the server's bytes cut at cut.
template <class Respond>
Exchange exchange(Respond respond, std::size_t cut = 0) {
  TransferHarness t;
  Exchange e;
  if (!t.ok()) return e;
  t.begin();
  H2Peer peer;
  EXPECT_TRUE(send_head(t, kGetHead));
  EXPECT_TRUE(peer.feed(t.receive()));
  respond(peer);
  e.outcome = t.run(TransferHarness::split(peer.take(), cut), false);
  e.client_bytes = t.receive();
  Plix_h2_free(t.conn());
  return e;
}

TEST(Http2, ResponseTextThroughEverySplit) {
  const std::string expected_headers =
      "HTTP/2 200\r\ncontent-length: 5\r\nx-a: b\r\n\r\n";
  for (std::size_t cut : {std::size_t{0}, std::size_t{9}, std::size_t{40},
                          TransferHarness::kByteByByte}) {
    SCOPED_TRACE(cut);
    Exchange e = exchange(
        [](H2Peer& p) {
          p.respond({{":status", "200"}, {"content-length", "5"}, {"x-a", "b"}}, "hello");
        },
        cut);
    EXPECT_EQ(e.outcome.result, PLIXE_OK) << e.outcome.error;
    EXPECT_TRUE(e.outcome.done);
    EXPECT_EQ(e.outcome.code, 200);
    EXPECT_EQ(e.outcome.headers, expected_headers);
    EXPECT_EQ(e.outcome.body, "hello");
  }
}

TEST(Http2, BodyWithoutLengthEndsWithTheStreamAndKeepsTheConnection) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  H2Peer peer;
  ASSERT_TRUE(send_head(t, kGetHead));
  ASSERT_TRUE(peer.feed(t.receive()));
  peer.respond({{":status", "200"}}, std::string(40000, 'z'));
  Outcome o = t.run({peer.take()}, false);
  EXPECT_EQ(o.result, PLIXE_OK) << o.error;
  EXPECT_TRUE(o.done);
  EXPECT_EQ(o.body, std::string(40000, 'z'));
  EXPECT_FALSE(t.conn()->close_after);
  Plix_h2_free(t.conn());
}

TEST(Http2, TrailersFollowTheHeaderBlock) {
  Exchange e = exchange([](H2Peer& p) {
    p.respond({{":status", "200"}}, "data", {{"x-sum", "7"}});
  });
  EXPECT_EQ(e.outcome.result, PLIXE_OK) << e.outcome.error;
  EXPECT_EQ(e.outcome.headers, "HTTP/2 200\r\n\r\nx-sum: 7\r\n\r\n");
  EXPECT_EQ(e.outcome.body, "data");
}

TEST(Http2, FieldsThatWouldForgeHeaderLinesAreRefused) {
  // A line break in a value or a name must never turn into a header line
  // of its own in the response text.
  for (const H2Peer::Fields& bad :
       {H2Peer::Fields{{":status", "200"}, {"x-a", "1\r\nset-cookie: forged=1"}},
        H2Peer::Fields{{":status", "200"}, {"x-a", "1\nset-cookie: forged=1"}},
        H2Peer::Fields{{":status", "200"}, {"x-a:\r\nset-cookie", "forged=1"}}}) {
    Exchange e = exchange([&](H2Peer& p) { p.respond(bad, "x"); });
    EXPECT_EQ(e.outcome.result, PLIXE_HTTP2_STREAM) << e.outcome.error;
    EXPECT_EQ(e.outcome.headers.find("forged"), std::string::npos) << e.outcome.headers;
    EXPECT_EQ(e.outcome.body, "");
  }
}

TEST(Http2, ResetStreamFailsWithItsCode) {
  Exchange e = exchange([](H2Peer& p) { p.reset(NGHTTP2_INTERNAL_ERROR); });
  EXPECT_EQ(e.outcome.result, PLIXE_HTTP2_STREAM);
  EXPECT_NE(e.outcome.error.find("INTERNAL_ERROR"), std::string::npos) << e.outcome.error;
}

TEST(Http2, ViolationAnswersWithGoawayAndFails) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  H2Peer peer;
  ASSERT_TRUE(send_head(t, kGetHead));
  ASSERT_TRUE(peer.feed(t.receive()));
  // A good SETTINGS exchange, then DATA on stream 0.
  std::string bytes = peer.take();
  bytes += std::string("\x00\x00\x01\x00\x00\x00\x00\x00\x00x", 10);
  Outcome o = t.run({bytes}, false);
  EXPECT_EQ(o.result, PLIXE_HTTP2_PROTOCOL);
  EXPECT_NE(o.error.find("HTTP/2 protocol error"), std::string::npos) << o.error;
  uint32_t code = 0xffff;
  std::vector<int> types = frame_types(t.receive(), &code);
  EXPECT_NE(std::find(types.begin(), types.end(), NGHTTP2_GOAWAY), types.end());
  EXPECT_EQ(code, static_cast<uint32_t>(NGHTTP2_PROTOCOL_ERROR));
  Plix_h2_free(t.conn());
}

TEST(Http2, HeaderBlockBeyondTheCapIsRefused) {
  // Repeats of one indexed field decode far larger than they travel.
  H2Peer::Fields fields = {{":status", "200"}};
  for (int i = 0; i < 1000; ++i) fields.emplace_back("x-big", std::string(400, 'v'));
  Exchange e = exchange([&](H2Peer& p) { p.respond(fields, "x"); });
  EXPECT_EQ(e.outcome.result, PLIXE_RECEIVE_FAILED);
  EXPECT_NE(e.outcome.error.find("too large"), std::string::npos) << e.outcome.error;
  EXPECT_LT(e.outcome.headers.size(), kMaxHeaderTotal);
}

TEST(Http2, ServerClosingBeforeTheEndFails) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  H2Peer peer;
  ASSERT_TRUE(send_head(t, kGetHead));
  ASSERT_TRUE(peer.feed(t.receive()));
  peer.respond({{":status", "200"}, {"content-length", "100"}}, std::string(100, 'a'));
  std::string bytes = peer.take();
  Outcome o = t.run({bytes.substr(0, bytes.size() - 50)}, true);
  EXPECT_NE(o.result, PLIXE_OK);
  EXPECT_LT(o.body.size(), 100u);
  Plix_h2_free(t.conn());
}

struct RequestCase {
  const char* name;
  std::string head;  // as the HTTP handler writes it, body included
  H2Peer::Fields fields;
  std::string body;
};

TEST(Http2, RequestHeadBecomesHeaderFields) {
  static const RequestCase kCases[] = {
      {"connection-specific lines go, names are lower-cased",
       "POST /p?q=1 HTTP/2\r\nHost: example.test:81\r\nConnection: keep-alive\r\n"
       "Keep-Alive: 5\r\nProxy-Connection: Keep-Alive\r\nUpgrade: x\r\n"
       "Expect: 100-continue\r\nX-Mixed-Case:  V w \r\nTE: gzip\r\n"
       "Content-Length: 3\r\n\r\nabcEXTRA",
       {{":method", "POST"}, {":scheme", "http"}, {":authority", "example.test:81"},
        {":path", "/p?q=1"}, {"x-mixed-case", "V w"}, {"content-length", "3"}},
       "abc"},
      {"chunk framing of an upload of unknown size is taken off",
       "PUT /u HTTP/2\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTE: trailers\r\n\r\n"
       "5\r\nhello\r\n1a\r\nabcdefghijklmnopqrstuvwxyz\r\n0\r\n\r\n",
       {{":method", "PUT"}, {":scheme", "http"}, {":authority", "h"},
        {":path", "/u"}, {"te", "trailers"}},
       "helloabcdefghijklmnopqrstuvwxyz"},
      {"no Host line: the authority comes from the connection",
       "GET / HTTP/2\r\nAccept: */*\r\n\r\n",
       {{":method", "GET"}, {":scheme", "http"}, {":authority", "127.0.0.1:8080"},
        {":path", "/"}, {"accept", "*/*"}},
       ""},
  };
  for (const RequestCase& c : kCases) {
    for (std::size_t piece : {std::size_t{0}, std::size_t{1}, std::size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " / piece " + std::to_string(piece));
      TransferHarness t;
      ASSERT_TRUE(t.ok());
      t.begin();
      char host[] = "127.0.0.1";
      t.conn()->target.name = host;
      t.conn()->remote_port = 8080;
      H2Peer peer;
      ASSERT_TRUE(send_head(t, c.head, piece));
      ASSERT_TRUE(peer.feed(t.receive()));
      EXPECT_EQ(peer.request_fields(), c.fields);
      EXPECT_EQ(peer.request_body(), c.body);
      EXPECT_TRUE(peer.request_complete());
      t.conn()->target.name = nullptr;
      Plix_h2_free(t.conn());
    }
  }
}

TEST(Http2, StatusLineFormOnlyOnHttp2Connections) {
  // Over HTTP/1.1 "HTTP/2 200" stays the legacy form (HTTP/1.0, close).
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  Outcome o = t.run({"HTTP/2 200\r\nContent-Length: 2\r\n\r\nok"}, false);
  EXPECT_EQ(o.result, PLIXE_OK);
  EXPECT_EQ(t.data()->info.httpversion, 10);
  EXPECT_TRUE(t.conn()->close_after);
}

struct WantCase {
  long version;
  bool tls;
  bool http_proxy;
  bool tunnel;
  bool wanted;
};

TEST(Http2, WhichTransfersAskForHttp2) {
  static const WantCase kCases[] = {
      {PLIX_HTTP_VERSION_NONE, true, false, false, false},
      {PLIX_HTTP_VERSION_1_1, true, false, false, false},
      {PLIX_HTTP_VERSION_2_0, true, false, false, true},
      {PLIX_HTTP_VERSION_2_0, false, false, false, true},
      {PLIX_HTTP_VERSION_2TLS, true, false, false, true},
      {PLIX_HTTP_VERSION_2TLS, false, false, false, false},
      {PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE, false, false, false, true},
      {PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE, true, false, false, true},
      // A plain HTTP proxy gets HTTP/1.1; a tunnel carries HTTP/2.
      {PLIX_HTTP_VERSION_2_0, false, true, false, false},
      {PLIX_HTTP_VERSION_2_0, true, true, true, true},
  };
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  for (const WantCase& c : kCases) {
    SCOPED_TRACE(std::to_string(c.version) + (c.tls ? " tls" : " plain") +
                 (c.http_proxy ? " proxy" : "") + (c.tunnel ? " tunnel" : ""));
    t.data()->set.httpversion = c.version;
    t.conn()->protocol_flags = SCHEME_HTTP | (c.tls ? SCHEME_HTTPS | SCHEME_TLS : 0);
    t.conn()->via_http_proxy = c.http_proxy;
    t.conn()->tunnel = c.tunnel;
    EXPECT_EQ(Plix_h2_wanted(t.conn()), c.wanted);
  }
}

TEST(Http2, ReuseFollowsTheSpokenProtocol) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  Connection h1_tls{};
  h1_tls.protocol_flags = SCHEME_HTTP | SCHEME_HTTPS | SCHEME_TLS;
  Connection h1_offered = h1_tls;
  h1_offered.alpn_offered = true;
  Connection needle_tls{};
  needle_tls.owner = t.data();
  needle_tls.protocol_flags = h1_tls.protocol_flags;

  t.data()->set.httpversion = PLIX_HTTP_VERSION_1_1;
  EXPECT_TRUE(Plix_h2_reuse_ok(&needle_tls, &h1_tls));
  EXPECT_TRUE(Plix_h2_reuse_ok(&needle_tls, &h1_offered));
  t.data()->set.httpversion = PLIX_HTTP_VERSION_2_0;
  // HTTP/1.1 spoken without h2 offered: not for an HTTP/2 transfer.
  EXPECT_FALSE(Plix_h2_reuse_ok(&needle_tls, &h1_tls));
  // The server was offered h2 and chose HTTP/1.1: its answer stands.
  EXPECT_TRUE(Plix_h2_reuse_ok(&needle_tls, &h1_offered));

  // A connection with a session: only for transfers that want HTTP/2.
  ASSERT_TRUE(send_head(t, kGetHead));
  ASSERT_TRUE(Plix_h2_active(t.conn()));
  Connection needle_plain{};
  needle_plain.owner = t.data();
  needle_plain.protocol_flags = SCHEME_HTTP;
  t.data()->set.httpversion = PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  EXPECT_TRUE(Plix_h2_reuse_ok(&needle_plain, t.conn()));
  t.data()->set.httpversion = PLIX_HTTP_VERSION_1_1;
  EXPECT_FALSE(Plix_h2_reuse_ok(&needle_plain, t.conn()));
  Plix_h2_free(t.conn());
}

// A frame as a server writes it.
std::string frame(int type, int flags, uint32_t stream, const std::string& payload) {
  const std::size_t n = payload.size();
  std::string f{static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                static_cast<char>(n),       static_cast<char>(type),
                static_cast<char>(flags),   static_cast<char>(stream >> 24),
                static_cast<char>(stream >> 16), static_cast<char>(stream >> 8),
                static_cast<char>(stream)};
  return f + payload;
}

// Bytes that compress badly, so that the coded body is about as long.
std::string noise(std::size_t n) {
  std::string s(n, '\0');
  uint32_t x = 12345;
  for (char& c : s) {
    x = x * 1103515245 + 12345;
    c = static_cast<char>(x >> 24);
  }
  return s;
}

// A writer that refuses every third piece (the transfer pauses, the test
// resumes it) and counts the bytes handed to it from the receive buffer.
struct PausingWriter {
  const EasyHandle* data = nullptr;
  std::string body;
  std::size_t calls = 0;
  std::size_t from_buffer = 0;

  static size_t write(char* ptr, size_t size, size_t count, void* user) {
    auto* w = static_cast<PausingWriter*>(user);
    const std::size_t n = size * count;
    if (++w->calls % 3 == 0) return PLIX_WRITEFUNC_PAUSE;
    if (ptr >= w->data->buffer && ptr < w->data->buffer + kBufferSize + 1)
      w->from_buffer += n;
    w->body.append(ptr, n);
    return n;
  }
};

// DATA frames of many sizes (one padded) between the head and a trailer
// block, all in one write or cut up: every body byte arrives once and in
// order through a writer that keeps pausing, plain or gzip-coded. Plain,
// the DATA after the first reads is handed to the writer where the session
// holds it, not copied into the receive buffer.
TEST(Http2, DataFramesOfManySizesThroughAPausingWriter) {
  const std::string payload = noise(120000);
  struct Case {
    bool gzip;
    std::size_t cut;
  };
  const Case cases[] = {{false, 0},    {false, 16390}, {false, 100},
                        {false, TransferHarness::kByteByByte},
#ifdef PLIX_HAVE_ZLIB
                        {true, 0},     {true, 16390},  {true, 100},
                        {true, TransferHarness::kByteByByte},
#endif
  };
  const std::size_t sizes[] = {1, 7, 300, 4096, 16384, 9, 11000, 2, 16383};
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "gzip " << c.gzip << " cut " << c.cut);
#ifdef PLIX_HAVE_ZLIB
    const std::string coded = c.gzip ? plixtest::gzip(payload) : payload;
#else
    const std::string coded = payload;
#endif
    // :status 200 (static index 8); content-encoding (static index 26)
    // as a literal without indexing.
    std::string head = "\x88";
    if (c.gzip) head += std::string("\x0f\x0b\x04gzip", 7);
    std::string server = frame(NGHTTP2_SETTINGS, 0, 0, "") +
                         frame(NGHTTP2_SETTINGS, NGHTTP2_FLAG_ACK, 0, "") +
                         frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS, 1, head);
    std::size_t at = 0;
    for (std::size_t i = 0; at < coded.size(); ++i) {
      const std::size_t n = std::min(sizes[i % std::size(sizes)], coded.size() - at);
      if (i == 3)
        server += frame(NGHTTP2_DATA, NGHTTP2_FLAG_PADDED, 1,
                        std::string(1, '\x05') + coded.substr(at, n) + std::string(5, '\0'));
      else
        server += frame(NGHTTP2_DATA, 0, 1, coded.substr(at, n));
      at += n;
    }
    server += frame(NGHTTP2_HEADERS, NGHTTP2_FLAG_END_HEADERS | NGHTTP2_FLAG_END_STREAM, 1,
                    std::string("\x00\x05x-sum\x01" "7", 9));

    TransferHarness t;
    ASSERT_TRUE(t.ok());
    PausingWriter writer;
    writer.data = t.data();
    plix_easy_setopt(t.handle(), PLIXOPT_WRITEFUNCTION, &PausingWriter::write);
    plix_easy_setopt(t.handle(), PLIXOPT_WRITEDATA, &writer);
    if (c.gzip) plix_easy_setopt(t.handle(), PLIXOPT_ENCODING, "");
    t.begin();
    ASSERT_TRUE(send_head(t, kGetHead));
    t.receive();
    auto resume = [&] {
      if (t.req().keepon & PAUSE_RECEIVING) plix_easy_pause(t.handle(), PLIXPAUSE_CONT);
    };
    for (const std::string& piece : TransferHarness::split(server, c.cut)) {
      t.send(piece);
      resume();
      t.step();
    }
    for (int i = 0; i < 1000 && !t.outcome().done && t.outcome().result == PLIXE_OK; ++i) {
      resume();
      t.step();
    }
    Outcome o = t.outcome();
    EXPECT_EQ(o.result, PLIXE_OK) << o.error << t.info();
    EXPECT_TRUE(o.done);
    EXPECT_EQ(writer.body.size(), payload.size());
    EXPECT_TRUE(writer.body == payload);
    EXPECT_EQ(o.bytecount, static_cast<plix_off_t>(coded.size()));
    EXPECT_TRUE(o.headers.ends_with("\r\n\r\nx-sum: 7\r\n\r\n")) << o.headers;
    // The head is read with up to two reads of DATA behind it, copied.
    if (!c.gzip) {
      EXPECT_LE(writer.from_buffer, 2 * kBufferSize);
    }
    // The stream ended cleanly: nothing was cancelled.
    for (int type : frame_types(t.receive())) EXPECT_NE(type, NGHTTP2_RST_STREAM);
    Plix_h2_free(t.conn());
  }
}

}  // namespace
