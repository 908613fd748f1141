// The response-header parser, driven through the transfer step over a
// socketpair: status-line forms and aliases, a table of the interpreted
// headers, responses without headers, 1xx blocks, fail-on-error, the
// size caps and malformed lines, every response cut at every byte
// boundary (and fed one byte at a time) against the same response fed
// whole, a seeded stream of random responses, and the text helpers.
// Expected values follow RFC 9110/9112 and the behaviour the library
// documents for odd input.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "core/header_parse.h"
#include "support/memory.h"
#include "transfer_harness.h"

namespace {

using plixtest::Outcome;
using plixtest::TransferHarness;

// What a response left in the handle, beyond the Outcome.
struct Seen {
  Outcome out;
  // The verbose messages, in which some tests look for the reason behind a decision.
  std::string info;
  int version = 0;
  bool close = false;
  bool can_pipeline = false;
  // Body length taken from the headers, -1 while it is unknown.
  plix_off_t size = 0;
  plix_off_t maxdownload = 0;
  bool chunked = false;
  bool trailer = false;
  bool content_range = false;
  plix_off_t offset = 0;
  long timeofdoc = 0;
  // Stays -1 after a transfer that learned no document time, whereas timeofdoc stays 0.
  long filetime = 0;
  bool timecond = false;
  // Bit mask: KEEP_RECEIVING and KEEP_SENDING tell which directions are still open.
  int keepon = 0;
  int exp100 = 0;
  // Header bytes of 1xx blocks; back to 0 once the final head is complete.
  plix_off_t deducted = 0;
  plix_off_t header_size = 0;
  std::string content_type;
  std::string location;
  std::string newurl;
};

using Setup = std::function<void(TransferHarness&)>;

// A text with the NUL bytes of the literal kept.
template <std::size_t N>
std::string bytes(const char (&text)[N]) {
  // N counts the literal's own terminator, which is left out. Building the string from the pointer
  // alone would stop at the first NUL byte.
  return std::string(text, N - 1);
}

// Runs one response through a fresh handle. setup runs after the request
// has begun, so it may change options and request fields alike.
Seen exchange(const std::string& response, const Setup& setup = {},
              std::size_t cut = 0, bool close = true) {
  TransferHarness t;
  Seen s;
  // A fatal assertion cannot be used in a function that returns a value, so the failure is
  // recorded and a default Seen goes back.
  if (!t.ok()) {
    ADD_FAILURE() << "no socketpair";
    return s;
  }
  t.begin();
  if (setup) setup(t);
  // A cut of 0 sends the response as one piece, another number splits it there, and kByteByByte
  // sends single bytes. With close set, the peer closes after the last piece, which ends bodies
  // that have no length.
  s.out = t.run(TransferHarness::split(response, cut), close);
  EasyHandle* d = t.data();
  const TransferState& k = d->req;
  s.info = t.info();
  s.version = t.conn()->server_http_version;
  s.close = t.conn()->close_after;
  s.can_pipeline = t.conn()->server_can_pipeline;
  s.size = k.size;
  s.maxdownload = k.maxdownload;
  s.chunked = k.chunked;
  s.trailer = k.trailer_announced;
  s.content_range = k.content_range;
  s.offset = k.offset;
  s.timeofdoc = k.timeofdoc;
  s.filetime = d->info.filetime;
  s.timecond = d->info.timecond;
  s.keepon = k.keepon;
  s.exp100 = k.exp100;
  s.deducted = k.deductheadercount;
  s.header_size = d->info.header_size;
  // These texts belong to the handle and may be null. They are copied, since the handle goes away
  // with the harness on return.
  if (d->info.contenttype) s.content_type = d->info.contenttype;
  if (k.location) s.location = k.location;
  if (k.newurl) s.newurl = k.newurl;
  return s;
}

// ---- status lines ------------------------------------------------------

struct StatusCase {
  const char* line;
  const char* alias;  // status-line alias to configure, or null
  // A line that begins like a status line but does not parse as one counts as 200 with version
  // 1.0: "HTTP/2 201 No minor" gives 200 and 10, not 201.
  long code;
  // Ten times the major number plus the minor: 1.1 is 11 and 1.0 is 10. A huge minor number is
  // held at a limit instead of overflowing, so that case expects 100010.
  int version;
  bool close;         // the connection is to be closed after the body
};

// The version/code forms of RFC 9112 section 4 plus the older and broken
// forms servers send. A three-digit field is read, so 99999 reads as 999.
const StatusCase kStatusCases[] = {
    {"HTTP/1.1 200 OK", nullptr, 200, 11, false},
    {"HTTP/1.1 404 Not Found", nullptr, 404, 11, false},
    {"HTTP/1.0 200 OK", nullptr, 200, 10, true},
    // The old "HTTP <code>" form is read once an alias admits it.
    {"HTTP 404 Gone", "HTTP", 404, 10, true},
    {"HTTP/1.1 99999 Big", nullptr, 999, 11, false},
    {"HTTP/1.1 -5 Negative", nullptr, -5, 11, false},
    {"HTTP/2 201 No minor", nullptr, 200, 10, true},
    {"http/1.1 201 lower case", nullptr, 200, 10, true},
    {"HTTP/1.1", nullptr, 200, 10, true},
    {"HTTP/1.99999999999 200 Huge minor", nullptr, 200, 100010, false},
    {"ICY 200 OK", "ICY", 200, 10, true},
    {"icy 200 OK", "ICY", 200, 10, true},
};

// The status line varies while the rest stays the same: a two-byte body with its length, so a
// wrong reading shows up in code, version, close flag, body or header text.
TEST(HeaderParse, StatusLineForms) {
  for (const StatusCase& c : kStatusCases) {
    SCOPED_TRACE(c.line);
    plix_slist* aliases = c.alias ? plix_slist_append(nullptr, c.alias) : nullptr;
    Seen s = exchange(std::string(c.line) + "\r\nContent-Length: 2\r\n\r\nok",
                      [&](TransferHarness& t) {
                        plix_easy_setopt(t.handle(), PLIXOPT_STATUS_LINE_ALIASES,
                                         aliases);
                      });
    // The aliases are needed while the response is parsed. By now exchange has finished and its
    // handle is gone, so the list can be freed.
    plix_slist_free_all(aliases);
    EXPECT_EQ(s.out.result, PLIXE_OK) << s.out.error;
    EXPECT_EQ(s.out.code, c.code);
    EXPECT_EQ(s.version, c.version);
    // A version below 1.1 closes by default, even though the length is known.
    EXPECT_EQ(s.close, c.close);
    EXPECT_EQ(s.out.body, "ok");
    // The header callback gets the lines as they were sent, with line ends and the closing empty
    // line.
    EXPECT_EQ(s.out.headers, std::string(c.line) + "\r\nContent-Length: 2\r\n\r\n");
  }
}

// A 1.1 answer shows that the server can pipeline, but not on a connection that is already marked
// for closing before the response arrives.
TEST(HeaderParse, PipeliningOnlyForPersistentNewerServers) {
  EXPECT_TRUE(exchange("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n").can_pipeline);
  EXPECT_FALSE(exchange("HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n").can_pipeline);
  Seen s = exchange("HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n",
                    [](TransferHarness& t) { t.conn()->close_after = true; });
  EXPECT_FALSE(s.can_pipeline);
}

TEST(HeaderParse, LowestVersionIsKept) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  // close is false here: with length 0 the response is complete without the end of the connection.
  t.run({"HTTP/1.0 200 OK\r\nContent-Length: 0\r\n\r\n"}, false);
  EXPECT_EQ(t.data()->lowest_http_version, 10);
  EXPECT_EQ(t.data()->info.httpversion, 10);
}

// One handle, many responses: each transfer reports its own Content-Type
// (the text of the one before may be reused to hold it), and none when
// its response has none.
TEST(HeaderParse, ContentTypeOfEachTransfer) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  // The order matters, because one handle runs through the table: a shorter type after a longer
  // one must not keep the old tail, and a response with no type or a blank one must not report
  // that of the transfer before.
  const struct {
    const char* header;  // the Content-Type line, or null
    const char* reported;
  } cases[] = {
      {"Content-Type: text/html\r\n", "text/html"},
      {"Content-Type: a/b\r\n", "a/b"},
      {nullptr, nullptr},
      {"Content-Type: text/plain\r\n", "text/plain"},
      {"Content-Type: application/octet-stream; charset=x\r\n",
       "application/octet-stream; charset=x"},
      {"Content-Type:   \r\n", nullptr},
      {"Content-Type: x/y\r\nContent-Type: x/longer\r\n", "x/longer"},
      {"Content-Type: text/html\r\n", "text/html"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header ? c.header : "none");
    // Clears what the last round collected, then starts the next request on the same handle.
    t.reset();
    t.begin();
    std::string response = "HTTP/1.1 200 OK\r\n";
    if (c.header) response += c.header;
    response += "Content-Length: 0\r\n\r\n";
    EXPECT_EQ(t.run({response}, false).result, PLIXE_OK);
    char* reported = nullptr;
    ASSERT_EQ(plix_easy_getinfo(t.handle(), PLIXINFO_CONTENT_TYPE, &reported), PLIXE_OK);
    // With two Content-Type lines in one response the last one counts, so x/y gives way to
    // x/longer.
    if (c.reported)
      EXPECT_STREQ(reported, c.reported);
    else
      EXPECT_EQ(reported, nullptr);
  }
}

// ---- responses without headers ----------------------------------------

TEST(HeaderParse, ResponseWithoutHeadersIsAllBody) {
  // A first line of six or more bytes that is no status line: everything,
  // that line included, is body.
  Seen s = exchange("Hello world\nsecond line\n");
  EXPECT_EQ(s.out.result, PLIXE_OK);
  EXPECT_EQ(s.out.body, "Hello world\nsecond line\n");
  EXPECT_EQ(s.out.headers, "");
  // Without a status line no status code is learned, so the field keeps its zero.
  EXPECT_EQ(s.out.code, 0);

  // Only one line in the read: the line alone is the body so far.
  s = exchange("Hello world\n");
  EXPECT_EQ(s.out.body, "Hello world\n");

  // No line feed at all.
  s = exchange("<html>no newline");
  EXPECT_EQ(s.out.body, "<html>no newline");

  // The old "HTTP <code>" form is no status line without an alias.
  s = exchange("HTTP 200 OK\r\n\r\nx");
  // The same form passes in the status table, where the alias "HTTP" is set. Here the line is
  // delivered as body, together with the empty line after it.
  EXPECT_EQ(s.out.code, 0);
  EXPECT_EQ(s.out.body, "HTTP 200 OK\r\n\r\nx");
}

TEST(HeaderParse, FiveBytesAreHeldUntilMoreArrive) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  // With no alias set, six bytes are needed before the first line is judged: HELLO is kept back,
  // and the exclamation mark makes the sixth, at which the collected text is released as body.
  t.send("HELLO");
  ASSERT_EQ(t.step(), PLIXE_OK);
  EXPECT_EQ(t.body(), "");  // could still become a status line
  // header says that the parser is still looking for header lines; it turns false once the data is
  // known to be body.
  EXPECT_TRUE(t.req().header);
  t.send("!");
  ASSERT_EQ(t.step(), PLIXE_OK);
  EXPECT_FALSE(t.req().header);
  EXPECT_EQ(t.body(), "HELLO!");
}

TEST(HeaderParse, PartialStatusLineWaitsForLongAlias) {
  // "SOMETH" is six bytes but could still become "SOMETHING/1": held.
  plix_slist* aliases = plix_slist_append(nullptr, "SOMETHING/1");
  // Byte by byte, the parser meets each prefix of the alias, and a decision at six bytes would
  // send the start of the status line to the body.
  Seen s = exchange("SOMETHING/1 200 OK\r\nContent-Length: 1\r\n\r\nx",
                    [&](TransferHarness& t) {
                      plix_easy_setopt(t.handle(), PLIXOPT_STATUS_LINE_ALIASES,
                                       aliases);
                    },
                    TransferHarness::kByteByByte);
  plix_slist_free_all(aliases);
  EXPECT_EQ(s.out.code, 200);
  EXPECT_EQ(s.out.body, "x");
}

TEST(HeaderParse, ShortFirstLineIsDropped) {
  // Shorter than six bytes and no status line: the line reaches nobody,
  // the rest is body.
  Seen s = exchange("abc\r\nrest of it");
  EXPECT_EQ(s.out.result, PLIXE_OK);
  // The dropped line is "abc" with its line end, five bytes in all.
  EXPECT_EQ(s.out.body, "rest of it");
  EXPECT_EQ(s.out.headers, "");
}

// ---- the interpreted headers ------------------------------------------

struct HeaderCase {
  // Shown in the trace when a check fails.
  const char* note;
  std::string response;
  // An empty function means no setup; exchange tests for that before the call.
  Setup setup;
  // Holds the case's own expectations, since the headers leave their marks in different fields of
  // Seen.
  std::function<void(const Seen&)> check;
};

const char kOk11[] = "HTTP/1.1 200 OK\r\n";

// Builds the table afresh on each call. The cases share no state, because each one goes through
// exchange and so gets a handle of its own.
std::vector<HeaderCase> header_cases() {
  return {
      {"Content-Length sets size and maximum",
       std::string(kOk11) + "Content-Length: 5\r\n\r\nHelloEXTRA", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         EXPECT_EQ(s.size, 5);
         // Five of the ten bytes sent are the body; EXTRA lies beyond maxdownload and is not
         // delivered.
         EXPECT_EQ(s.maxdownload, 5);
         EXPECT_EQ(s.out.body, "Hello");
         EXPECT_TRUE(s.out.done);
       }},
      {"Content-Length with blanks and trailing text",
       std::string(kOk11) + "content-length: \t 3 junk\r\n\r\nabc", {},
       [](const Seen& s) {
         // Leading spaces and tabs are skipped, and the blank after the digit ends the number, so
         // the text behind it is ignored.
         EXPECT_EQ(s.size, 3);
         EXPECT_EQ(s.out.body, "abc");
       }},
      {"negative Content-Length closes the connection",
       std::string(kOk11) + "Content-Length: -5\r\n\r\nbody", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         // The negative number is not used as a length: the size stays unknown and the body runs
         // until the connection closes.
         EXPECT_EQ(s.size, -1);
         EXPECT_TRUE(s.close);
         EXPECT_EQ(s.out.body, "body");
         EXPECT_NE(s.info.find("Negative content-length: -5, closing after transfer"),
                   std::string::npos);
       }},
      {"overflowing Content-Length is refused",
       std::string(kOk11) + "Content-Length: 99999999999999999999\r\n\r\nx", {},
       [](const Seen& s) {
         // Twenty digits exceed the 64-bit limit of 9223372036854775807, so there is no length to
         // go on with.
         EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED);
         EXPECT_EQ(s.out.error, "Invalid Content-Length value");
         EXPECT_EQ(s.out.headers, kOk11);  // the bad line is not delivered
       }},
      {"overflowing negative Content-Length is refused",
       std::string(kOk11) + "Content-Length: -99999999999999999999\r\n\r\nx", {},
       [](const Seen& s) { EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED); }},
      {"Content-Length without a number is refused",
       std::string(kOk11) + "Content-Length: abc\r\n\r\nx", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED);
         EXPECT_EQ(s.out.error, "Invalid Content-Length value");
       }},
      // Duplicate lengths (RFC 9110 section 8.6): the same value repeated,
      // as separate lines or as a list, is one length; different values
      // leave the end of the body unknown.
      {"repeated equal Content-Length lines are one length",
       std::string(kOk11) + "Content-Length: 3\r\nContent-Length: 3\r\n\r\nabcde", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         // The repeated length still limits the body: abc is delivered and de is not.
         EXPECT_EQ(s.size, 3);
         EXPECT_EQ(s.out.body, "abc");
       }},
      {"a list of equal Content-Length values is one length",
       std::string(kOk11) + "Content-Length: 3, ,3,3 \r\n\r\nabcde", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         // The empty member between the commas and the blank at the end are skipped.
         EXPECT_EQ(s.size, 3);
         EXPECT_EQ(s.out.body, "abc");
       }},
      {"different Content-Length lines are refused",
       std::string(kOk11) + "Content-Length: 3\r\nContent-Length: 5\r\n\r\nabcde", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED);
         EXPECT_EQ(s.out.error, "Conflicting Content-Length values in the response");
         // The conflict is found in the header, before a body byte has been delivered.
         EXPECT_EQ(s.out.body, "");
       }},
      {"a negative and a positive Content-Length are refused",
       std::string(kOk11) + "Content-Length: -1\r\nContent-Length: 5\r\n\r\nabcde", {},
       [](const Seen& s) { EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED); }},
      {"a list of different Content-Length values is refused",
       std::string(kOk11) + "Content-Length: 5, 3\r\n\r\nabcde", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED);
         EXPECT_EQ(s.out.error, "Conflicting Content-Length values in the response");
       }},
      {"a list with a bad member is refused",
       std::string(kOk11) + "Content-Length: 5, x\r\n\r\nabcde", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED);
         // The bad member decides, not a comparison: 5 alone would have been valid.
         EXPECT_EQ(s.out.error, "Invalid Content-Length value");
       }},
      {"an informational block's length does not bind the final one",
       "HTTP/1.1 100 Continue\r\nContent-Length: 0\r\n\r\n" + std::string(kOk11) +
           "Content-Length: 2\r\n\r\nok", {},
       [](const Seen& s) {
         // The 100 block says 0 and the final block 2. The remembered length has to be dropped
         // between the two, or they would count as a conflict.
         EXPECT_EQ(s.out.result, PLIXE_OK);
         EXPECT_EQ(s.out.body, "ok");
       }},
      {"largest Content-Length is accepted",
       std::string(kOk11) + "Content-Length: 9223372036854775807\r\n\r\nab", {},
       [](const Seen& s) {
         EXPECT_EQ(s.size, 9223372036854775807LL);
         EXPECT_EQ(s.out.body, "ab");
         // Two bytes arrive before the close, so 9223372036854775807 - 2 are missing.
         EXPECT_EQ(s.out.result, PLIXE_PARTIAL_TRANSFER);
         EXPECT_EQ(s.out.error,
                   "transfer closed with 9223372036854775805 bytes remaining to read");
       }},
      // The number reads as the C library's strtoll reads it: a sign, and
      // the limits of a 64-bit value exactly.
      {"Content-Length with a plus sign",
       std::string(kOk11) + "Content-Length: +4\r\n\r\nabcdef", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         EXPECT_EQ(s.size, 4);
         EXPECT_EQ(s.out.body, "abcd");
       }},
      {"Content-Length one above the largest is refused",
       std::string(kOk11) + "Content-Length: 9223372036854775808\r\n\r\nab", {},
       [](const Seen& s) {
         // This is 2^63 itself, the first value that no longer fits.
         EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED);
         EXPECT_EQ(s.out.error, "Invalid Content-Length value");
       }},
      {"most negative Content-Length closes the connection",
       std::string(kOk11) + "Content-Length: -9223372036854775808\r\n\r\nbody", {},
       [](const Seen& s) {
         // -2^63 still fits in 64 bits, so it takes the path of negative lengths instead of being
         // refused as invalid.
         EXPECT_EQ(s.out.result, PLIXE_OK);
         EXPECT_TRUE(s.close);
         EXPECT_NE(s.info.find("Negative content-length: -9223372036854775808, closing"),
                   std::string::npos);
       }},
      {"Content-Length of a sign alone is refused",
       std::string(kOk11) + "Content-Length: -\r\n\r\nx", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED);
         EXPECT_EQ(s.out.error, "Invalid Content-Length value");
       }},
      {"Content-Length above the maximum file size",
       std::string(kOk11) + "Content-Length: 1001\r\n\r\n",
       [](TransferHarness& t) {
         plix_easy_setopt(t.handle(), PLIXOPT_MAXFILESIZE_LARGE,
                          static_cast<plix_off_t>(1000));
       },
       [](const Seen& s) {
         // 1001 is one above the limit, and the header alone is enough to refuse; no body has been
         // sent.
         EXPECT_EQ(s.out.result, PLIXE_SIZE_LIMIT);
         EXPECT_EQ(s.out.error, "Maximum file size exceeded");
       }},
      {"Content-Length at the maximum file size",
       std::string(kOk11) + "Content-Length: 3\r\n\r\nabc",
       [](TransferHarness& t) {
         // A length equal to the limit is still allowed.
         plix_easy_setopt(t.handle(), PLIXOPT_MAXFILESIZE_LARGE,
                          static_cast<plix_off_t>(3));
       },
       [](const Seen& s) { EXPECT_EQ(s.out.result, PLIXE_OK); }},
      {"overflowing Content-Length with a maximum file size",
       std::string(kOk11) + "Content-Length: 99999999999999999999\r\n\r\n",
       [](TransferHarness& t) {
         // With a limit set, a number too large to read counts as exceeding it, so the result is
         // the size limit and not the receive error of the case without one.
         plix_easy_setopt(t.handle(), PLIXOPT_MAXFILESIZE_LARGE,
                          static_cast<plix_off_t>(3));
       },
       [](const Seen& s) { EXPECT_EQ(s.out.result, PLIXE_SIZE_LIMIT); }},
      {"ignored Content-Length: read until close",
       std::string(kOk11) + "Content-Length: 2\r\n\r\nlonger body",
       [](TransferHarness& t) {
         plix_easy_setopt(t.handle(), PLIXOPT_IGNORE_CONTENT_LENGTH, 1L);
       },
       [](const Seen& s) {
         // The header says 2, but the size stays unknown, so the whole text up to the close is
         // body and the connection cannot be kept.
         EXPECT_EQ(s.size, -1);
         EXPECT_EQ(s.out.body, "longer body");
         EXPECT_TRUE(s.close);
       }},
      {"no length, no chunks, HTTP/1.1: close ends the body",
       std::string(kOk11) + "\r\nuntil the end", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         // Nothing tells where the body ends, so the end of the connection has to, and the
         // connection is marked for closing.
         EXPECT_TRUE(s.close);
         EXPECT_EQ(s.out.body, "until the end");
         EXPECT_NE(s.info.find("no chunk, no close, no size. Assume close to signal end"),
                   std::string::npos);
       }},
      {"HTTP/1.0 keep-alive keeps the connection",
       "HTTP/1.0 200 OK\r\nConnection: Keep-Alive\r\nContent-Length: 1\r\n\r\nx", {},
       [](const Seen& s) {
         // Version 1.0 closes by default; the header reverses that.
         EXPECT_FALSE(s.close);
         EXPECT_NE(s.info.find("HTTP/1.0 connection set to keep alive!"),
                   std::string::npos);
       }},
      {"HTTP/1.1 keep-alive changes nothing",
       std::string(kOk11) + "Connection: keep-alive\r\nContent-Length: 1\r\n\r\nx", {},
       [](const Seen& s) { EXPECT_FALSE(s.close); }},
      {"Connection: close",
       std::string(kOk11) + "Connection: Close\r\nContent-Length: 1\r\n\r\nx", {},
       [](const Seen& s) { EXPECT_TRUE(s.close); }},
      {"Connection with a list containing close",
       std::string(kOk11) + "Connection: TE, close\r\nContent-Length: 1\r\n\r\nx", {},
       [](const Seen& s) { EXPECT_TRUE(s.close); }},
      {"Proxy-Connection keep-alive from an HTTP/1.0 proxy",
       "HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n",
       [](TransferHarness& t) { t.conn()->via_http_proxy = true; },
       [](const Seen& s) {
         // The header counts here because via_http_proxy is set; the next case sends the same
         // response without it and the connection closes.
         EXPECT_FALSE(s.close);
         EXPECT_NE(s.info.find("HTTP/1.0 proxy connection set to keep alive!"),
                   std::string::npos);
       }},
      {"Proxy-Connection without a proxy is not used",
       "HTTP/1.0 200 OK\r\nProxy-Connection: keep-alive\r\nContent-Length: 0\r\n\r\n", {},
       [](const Seen& s) { EXPECT_TRUE(s.close); }},
      {"Proxy-Connection close from an HTTP/1.1 proxy",
       std::string(kOk11) + "Proxy-Connection: close\r\nContent-Length: 0\r\n\r\n",
       [](TransferHarness& t) { t.conn()->via_http_proxy = true; },
       [](const Seen& s) {
         EXPECT_TRUE(s.close);
         EXPECT_NE(s.info.find("HTTP/1.1 proxy connection set close!"), std::string::npos);
       }},
      {"Transfer-Encoding: gzip, chunked selects chunks",
       std::string(kOk11) + "Transfer-Encoding: gzip, chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         // chunked is found although it is not first in the list. The body is the chunk's data
         // alone, without the size lines.
         EXPECT_TRUE(s.chunked);
         EXPECT_EQ(s.out.body, "abc");
       }},
      {"Transfer-Encoding without chunked changes nothing",
       std::string(kOk11) + "Transfer-Encoding: gzip\r\nContent-Length: 2\r\n\r\nzz", {},
       [](const Seen& s) {
         EXPECT_FALSE(s.chunked);
         EXPECT_EQ(s.out.body, "zz");
       }},
      {"chunks win over a Content-Length",
       std::string(kOk11) +
           "Content-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nabcde\r\n0\r\n\r\n",
       {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         // The length 3 is discarded, so it cannot cut the five-byte chunk short.
         EXPECT_EQ(s.size, -1);
         EXPECT_EQ(s.out.body, "abcde");
       }},
      {"Trailer and Trailers announce trailers",
       std::string(kOk11) + "Trailers: X\r\nContent-Length: 0\r\n\r\n", {},
       [](const Seen& s) { EXPECT_TRUE(s.trailer); }},
      {"Content-Range matching the resume offset",
       std::string(kOk11) + "Content-Range: bytes 100-199/200\r\nContent-Length: 3\r\n\r\nabc",
       [](TransferHarness& t) {
         // The offset and the method are set directly in the handle, as if a GET had been sent for
         // the bytes from 100 on.
         t.data()->resume_from = 100;
         t.data()->set.httpreq = REQUEST_GET;
       },
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         EXPECT_TRUE(s.content_range);
         // The first number of the range equals the resume offset, so the rest of the document may
         // be delivered.
         EXPECT_EQ(s.offset, 100);
         EXPECT_EQ(s.out.body, "abc");
       }},
      {"Content-Range not matching the resume offset",
       std::string(kOk11) + "Content-Range: bytes 0-199/200\r\nContent-Length: 3\r\n\r\nabc",
       [](TransferHarness& t) {
         t.data()->resume_from = 100;
         t.data()->set.httpreq = REQUEST_GET;
       },
       [](const Seen& s) {
         // The range starts at 0 and not at 100. Delivering it would hand over bytes the caller
         // already has, so the transfer ends before the body.
         EXPECT_FALSE(s.content_range);
         EXPECT_EQ(s.offset, 0);
         EXPECT_EQ(s.out.result, PLIXE_RANGE_NOT_DELIVERED);
         EXPECT_EQ(s.out.error,
                   "HTTP server doesn't seem to support byte ranges. Cannot resume.");
         EXPECT_EQ(s.out.body, "");
       }},
      {"Content-Range without a digit",
       std::string(kOk11) + "Content-Range: bytes\r\nContent-Length: 0\r\n\r\n", {},
       [](const Seen& s) {
         // No number can be read, which leaves the header without effect and is no error.
         EXPECT_EQ(s.out.result, PLIXE_OK);
         EXPECT_FALSE(s.content_range);
       }},
      {"Last-Modified with file time",
       std::string(kOk11) +
           "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n",
       [](TransferHarness& t) { plix_easy_setopt(t.handle(), PLIXOPT_FILETIME, 1L); },
       [](const Seen& s) {
         EXPECT_EQ(s.timeofdoc, 784111777);  // RFC 9110's example date
         EXPECT_EQ(s.filetime, 784111777);
       }},
      {"Last-Modified unused without file time or condition",
       std::string(kOk11) +
           "Last-Modified: Sun, 06 Nov 1994 08:49:37 GMT\r\nContent-Length: 0\r\n\r\n",
       {},
       [](const Seen& s) {
         // The date itself is valid; it is left unread, so both fields keep their starting values.
         EXPECT_EQ(s.timeofdoc, 0);
         EXPECT_EQ(s.filetime, -1);
       }},
      {"unreadable Last-Modified",
       std::string(kOk11) + "Last-Modified: yesterday-ish\r\nContent-Length: 0\r\n\r\n",
       [](TransferHarness& t) { plix_easy_setopt(t.handle(), PLIXOPT_FILETIME, 1L); },
       [](const Seen& s) {
         // A date that cannot be read costs the file time, not the transfer.
         EXPECT_EQ(s.out.result, PLIXE_OK);
         EXPECT_EQ(s.filetime, -1);
       }},
      {"Content-Type",
       std::string(kOk11) + "Content-Type:   text/html; charset=utf-8  \r\nContent-Length: 0\r\n\r\n",
       {},
       [](const Seen& s) { EXPECT_EQ(s.content_type, "text/html; charset=utf-8"); }},
      {"empty Content-Type keeps the earlier one",
       std::string(kOk11) +
           "Content-Type: text/plain\r\nContent-Type:  \r\nContent-Length: 0\r\n\r\n",
       {},
       [](const Seen& s) { EXPECT_EQ(s.content_type, "text/plain"); }},
      {"Location on a 200 is ignored",
       std::string(kOk11) + "Location: /elsewhere\r\nContent-Length: 0\r\n\r\n",
       [](TransferHarness& t) {
         plix_easy_setopt(t.handle(), PLIXOPT_FOLLOWLOCATION, 1L);
       },
       [](const Seen& s) {
         // Following is switched on, so it is the status 200 alone that keeps the header from
         // being used.
         EXPECT_EQ(s.location, "");
         EXPECT_EQ(s.newurl, "");
       }},
      {"Location on a 302 without following is recorded",
       "HTTP/1.1 302 Found\r\nLocation:  /elsewhere \r\nContent-Length: 0\r\n\r\n", {},
       [](const Seen& s) {
         // Blanks on both sides are removed. location records what the server said, newurl what to
         // fetch next; with following off the second stays empty.
         EXPECT_EQ(s.location, "/elsewhere");
         EXPECT_EQ(s.newurl, "");
         EXPECT_EQ(s.out.result, PLIXE_OK);
       }},
      {"Location on a 302 with following becomes the next URL",
       "HTTP/1.1 302 Found\r\nLocation: http://h/x\r\nContent-Length: 0\r\n\r\n",
       [](TransferHarness& t) {
         plix_easy_setopt(t.handle(), PLIXOPT_FOLLOWLOCATION, 1L);
       },
       [](const Seen& s) {
         EXPECT_EQ(s.location, "http://h/x");
         EXPECT_EQ(s.newurl, "http://h/x");
       }},
      {"empty Location is dropped",
       "HTTP/1.1 301 Moved\r\nLocation: \r\nContent-Length: 0\r\n\r\n",
       [](TransferHarness& t) {
         plix_easy_setopt(t.handle(), PLIXOPT_FOLLOWLOCATION, 1L);
       },
       [](const Seen& s) {
         EXPECT_EQ(s.location, "");
         EXPECT_EQ(s.newurl, "");
       }},
      {"WWW-Authenticate on a 401 reaches the challenge reader",
       "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
       "Content-Length: 0\r\n\r\n",
       {},
       [](const Seen& s) {
         // No credentials are set, so the 401 is simply the final answer; the case shows that
         // reading the challenge leaves the result alone.
         EXPECT_EQ(s.out.result, PLIXE_OK);
         EXPECT_EQ(s.out.code, 401);
       }},
      {"Proxy-authenticate on a 407 reaches the challenge reader",
       "HTTP/1.1 407 Proxy Auth\r\nProxy-Authenticate: Basic realm=\"x\"\r\n"
       "Content-Length: 0\r\n\r\n",
       {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         EXPECT_EQ(s.out.code, 407);
       }},
      {"204 with a Content-Length has no body",
       "HTTP/1.1 204 No Content\r\nContent-Length: 10\r\n\r\n", {},
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         EXPECT_TRUE(s.out.done);
         // The status decides over the header: the size becomes 0 and the transfer ends without
         // waiting for ten bytes.
         EXPECT_EQ(s.size, 0);
         EXPECT_EQ(s.out.body, "");
       }},
      {"304 with chunks has no body",
       "HTTP/1.1 304 Not Modified\r\nTransfer-Encoding: chunked\r\n\r\n",
       [](TransferHarness& t) {
         // The enum constant is cast so that the option gets a long.
         plix_easy_setopt(t.handle(), PLIXOPT_TIMECONDITION,
                          static_cast<long>(PLIX_TIMECOND_IFMODSINCE));
       },
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         // Done at the empty line although chunked was announced, since a 304 brings no chunks.
         // timecond is set because a condition was asked for and the answer is 304.
         EXPECT_TRUE(s.out.done);
         EXPECT_TRUE(s.timecond);
       }},
      {"Content-Length: 0 ends the transfer at the empty line",
       std::string(kOk11) + "Content-Length: 0\r\n\r\n", {},
       [](const Seen& s) {
         EXPECT_TRUE(s.out.done);
         // The receiving bit is cleared, so the transfer does not wait for the peer to close.
         EXPECT_EQ(s.keepon & KEEP_RECEIVING, 0);
       }},
      {"headers also into the body stream",
       std::string(kOk11) + "Content-Length: 1\r\n\r\nx",
       [](TransferHarness& t) { plix_easy_setopt(t.handle(), PLIXOPT_HEADER, 1L); },
       [](const Seen& s) {
         EXPECT_EQ(s.out.body, std::string(kOk11) + "Content-Length: 1\r\n\r\nx");
         // 17 bytes of status line, 19 of Content-Length and 2 of empty line make 38. The body
         // byte is not counted.
         EXPECT_EQ(s.header_size, 38);
       }},
      {"no body with NOBODY",
       std::string(kOk11) + "Content-Length: 5\r\n\r\n",
       [](TransferHarness& t) { plix_easy_setopt(t.handle(), PLIXOPT_NOBODY, 1L); },
       [](const Seen& s) {
         EXPECT_EQ(s.out.result, PLIXE_OK);
         // The transfer ends with the headers and does not wait for the five announced bytes.
         EXPECT_TRUE(s.out.done);
         EXPECT_EQ(s.out.body, "");
       }},
  };
}

TEST(HeaderParse, InterpretedHeaders) {
  for (const HeaderCase& c : header_cases()) {
    SCOPED_TRACE(c.note);
    c.check(exchange(c.response, c.setup));
  }
}

// ---- 1xx blocks ----------------------------------------------------------

TEST(HeaderParse, ContinueThenFinalResponse) {
  const std::string informational = "HTTP/1.1 100 Continue\r\n\r\n";
  const std::string final_head = "HTTP/1.1 200 OK\r\nContent-Length: 3\r\n\r\n";
  Seen s = exchange(informational + final_head + "abc", [](TransferHarness& t) {
    // Puts the request in the state of holding back its body until the server agrees.
    t.req().exp100 = EXPECT100_AWAITING_CONTINUE;
  });
  EXPECT_EQ(s.out.result, PLIXE_OK);
  EXPECT_EQ(s.out.code, 200);
  EXPECT_EQ(s.out.headers, informational + final_head);
  EXPECT_EQ(s.out.body, "abc");
  // The 100 block moves the state on and opens the sending direction; the 200 that follows does
  // not take it back.
  EXPECT_EQ(s.exp100, EXPECT100_SEND_DATA);
  EXPECT_NE(s.keepon & KEEP_SENDING, 0);
  // Both blocks count: the total is the length of the header bytes received, informational ones
  // included.
  EXPECT_EQ(s.header_size,
            static_cast<plix_off_t>(informational.size() + final_head.size()));
}

TEST(HeaderParse, DeductedCountCoversTheInformationalBlock) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  const std::string informational = "HTTP/1.1 102 Processing\r\nX: y\r\n\r\n";
  // The final block is left incomplete on purpose, because the count has to be seen after the
  // first block and before the end of the second.
  t.send(informational + "HTTP/1.1 200 OK\r\n");
  ASSERT_EQ(t.step(), PLIXE_OK);
  // 25 bytes of status line, 6 of X and 2 of empty line make 33.
  EXPECT_EQ(t.req().deductheadercount, static_cast<plix_off_t>(informational.size()));
  t.send("Content-Length: 0\r\n\r\n");
  ASSERT_EQ(t.step(), PLIXE_OK);
  // The empty line of the final block resets the count.
  EXPECT_EQ(t.req().deductheadercount, 0);
}

TEST(HeaderParse, ContinueThenExpectationFailed) {
  Seen s = exchange(
      "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 417 Expectation Failed\r\n"
      "Content-Length: 0\r\n\r\n",
      [](TransferHarness& t) { t.req().exp100 = EXPECT100_AWAITING_CONTINUE; });
  EXPECT_EQ(s.out.result, PLIXE_OK);
  EXPECT_EQ(s.out.code, 417);
  // 417 refuses the request body, so sending stops even though a 100 came before it.
  EXPECT_EQ(s.exp100, EXPECT100_FAILED);
  EXPECT_EQ(s.keepon & KEEP_SENDING, 0);
}

// ---- errors --------------------------------------------------------------

TEST(HeaderParse, FailOnErrorStopsAtTheStatusLine) {
  Seen s = exchange("HTTP/1.1 404 Not Found\r\nContent-Length: 3\r\n\r\nabc",
                    [](TransferHarness& t) {
                      plix_easy_setopt(t.handle(), PLIXOPT_FAILONERROR, 1L);
                    });
  // A 404 is refused as soon as its status line is read, so the rest of the header and the body
  // are not looked at.
  EXPECT_EQ(s.out.result, PLIXE_HTTP_ERROR_STATUS);
  EXPECT_EQ(s.out.error, "The requested URL returned error: 404");
  EXPECT_EQ(s.out.headers, "");  // not even the status line
  EXPECT_EQ(s.out.body, "");
}

TEST(HeaderParse, FailOnErrorSparesAuthenticationAndResumeAnswers) {
  // Sets the option that the cases of this test have in common; they differ in status, credentials
  // and resume offset.
  auto fail_on_error = [](TransferHarness& t) {
    plix_easy_setopt(t.handle(), PLIXOPT_FAILONERROR, 1L);
  };
  // A 401 with credentials given is not an error while authentication
  // can proceed; it is when it cannot.
  Seen s = exchange("HTTP/1.1 401 No\r\n"
                    "WWW-Authenticate: Digest realm=\"r\", nonce=\"n\"\r\n"
                    "Content-Length: 0\r\n\r\n",
                    [&](TransferHarness& t) {
                      fail_on_error(t);
                      // A login is given and the wanted method is the one the challenge offers, so
                      // the request can be repeated with credentials and the 401 is just an
                      // intermediate step.
                      t.conn()->has_login = true;
                      t.data()->authhost.want = AUTH_DIGEST;
                      // Static, because the handle keeps the pointer after the setup function has
                      // returned.
                      static char url[] = "http://127.0.0.1/";
                      t.data()->url = url;  // the request is to be sent again
                    });
  EXPECT_EQ(s.out.result, PLIXE_OK);
  s = exchange("HTTP/1.1 401 No\r\nContent-Length: 0\r\n\r\n", [&](TransferHarness& t) {
    fail_on_error(t);
    t.conn()->has_login = true;
    // Marks the authentication as unable to proceed, which takes the exception for logins away.
    t.data()->authproblem = true;
  });
  EXPECT_EQ(s.out.result, PLIXE_HTTP_ERROR_STATUS);
  // Unlike a refusal at the status line, this one comes at the end of the header block: both lines
  // were delivered, the empty line was not.
  EXPECT_EQ(s.out.headers, "HTTP/1.1 401 No\r\nContent-Length: 0\r\n");
  // Without credentials it fails at once.
  s = exchange("HTTP/1.1 407 No\r\nContent-Length: 0\r\n\r\n", fail_on_error);
  EXPECT_EQ(s.out.result, PLIXE_HTTP_ERROR_STATUS);

  // A 416 to a resumed GET: the range lies past the end; nothing is read
  // and it is no error.
  s = exchange("HTTP/1.1 416 Range Not Satisfiable\r\nContent-Length: 5\r\n\r\nerror",
               [&](TransferHarness& t) {
                 fail_on_error(t);
                 // As if 500 bytes had been fetched before; a 416 then means that there is nothing
                 // left to fetch.
                 t.data()->resume_from = 500;
                 t.data()->set.httpreq = REQUEST_GET;
               });
  EXPECT_EQ(s.out.result, PLIXE_OK);
  EXPECT_TRUE(s.out.done);
  EXPECT_EQ(s.out.body, "");
}

TEST(HeaderParse, HeaderLineLimit) {
  // Exactly at the limit (line feed included) is accepted...
  std::string name = "X-Long: ";
  // The 2 is for the line end, so name, filler and line end together make exactly kMaxHeaderLine
  // bytes.
  std::string at_limit = name + std::string(kMaxHeaderLine - name.size() - 2, 'a') + "\r\n";
  ASSERT_EQ(at_limit.size(), kMaxHeaderLine);
  std::vector<std::string> pieces = {"HTTP/1.1 200 OK\r\n"};
  // 102400 bytes make 13 pieces, the last of 4096, so the line has to be collected in the header
  // buffer.
  for (std::size_t off = 0; off < at_limit.size(); off += 8192)
    pieces.push_back(at_limit.substr(off, 8192));
  pieces.push_back("Content-Length: 0\r\n\r\n");
  {
    TransferHarness t;
    ASSERT_TRUE(t.ok());
    t.begin();
    Outcome o = t.run(pieces, false);
    EXPECT_EQ(o.result, PLIXE_OK) << o.error;
    EXPECT_TRUE(o.done);
    // The buffer has grown to hold the complete line.
    EXPECT_GE(t.data()->headersize, kMaxHeaderLine);
  }
  // ...one byte more is not, whether or not its line feed ever comes.
  pieces = {"HTTP/1.1 200 OK\r\n"};
  // 13 full pieces, 106496 bytes in all, pass the limit of 102400 without a line feed.
  for (std::size_t off = 0; off <= kMaxHeaderLine; off += 8192)
    pieces.push_back(std::string(8192, 'b'));
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  Outcome o = t.run(pieces, false);
  EXPECT_EQ(o.result, PLIXE_RECEIVE_FAILED);
  EXPECT_EQ(o.error, "Header line too long (more than 102400 bytes)");
  // Growth is bounded: the refusal comes before the buffer reaches twice the limit.
  EXPECT_LT(t.data()->headersize, 2 * kMaxHeaderLine);
}

TEST(HeaderParse, HeaderBlockLimit) {
  // Many ordinary lines: refused once they add up to more than the limit.
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  // These 17 bytes count towards the total too, which is why they are subtracted in the check on
  // the number of lines below.
  t.send("HTTP/1.1 200 OK\r\n");
  ASSERT_EQ(t.step(), PLIXE_OK);
  const std::string line = "X-Filler: " + std::string(1000, 'f') + "\r\n";
  PLIXcode result = PLIXE_OK;
  int lines = 0;
  while (result == PLIXE_OK && lines < 400) {
    t.send(line);
    result = t.step();
    ++lines;
  }
  EXPECT_EQ(result, PLIXE_RECEIVE_FAILED);
  EXPECT_EQ(t.outcome().error, "Response headers too large (more than 307200 bytes)");
  // A line has 1012 bytes, and 307200 - 17 = 307183 bytes are left for such lines. 303 of them
  // fit, with 306636 bytes, and the next one is refused: 307183 / 1012 + 1 = 304.
  EXPECT_EQ(lines, static_cast<int>((kMaxHeaderTotal - 17) / line.size()) + 1);

  // 1xx blocks count towards the same limit.
  TransferHarness u;
  ASSERT_TRUE(u.ok());
  u.begin();
  const std::string block = "HTTP/1.1 100 Continue\r\nX: " + std::string(4000, 'c') +
                            "\r\n\r\n";
  result = PLIXE_OK;
  // A block has 4030 bytes, so the total passes 307200 within the 77th. If each block started the
  // count anew, 200 rounds would end without an error.
  for (int i = 0; i < 200 && result == PLIXE_OK; ++i) {
    u.send(block);
    result = u.step();
  }
  EXPECT_EQ(result, PLIXE_RECEIVE_FAILED);
}

TEST(HeaderParse, NulByteInHeaderIsRefused) {
  Seen s = exchange(bytes("HTTP/1.1 200 OK\r\nX-A: a\0b\r\nContent-Length: 0\r\n\r\n"));
  EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED);
  EXPECT_EQ(s.out.error, "Nul byte in header");
  // The status line before it was already delivered; the line with the NUL byte is not.
  EXPECT_EQ(s.out.headers, "HTTP/1.1 200 OK\r\n");
  // In a status line too.
  s = exchange(bytes("HTTP/1.1 2\0" "00 OK\r\n\r\n"));
  // The literal is written in two parts, because \000 in one would be a single octal escape and
  // swallow the two zeros.
  EXPECT_EQ(s.out.result, PLIXE_RECEIVE_FAILED);
  // In a body without headers it is data.
  s = exchange(bytes("plain body\0with nul\n"));
  EXPECT_EQ(s.out.result, PLIXE_OK);
  EXPECT_EQ(s.out.body, bytes("plain body\0with nul\n"));
}

TEST(HeaderParse, RefusedHeaderWriteFails) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  // Makes the header callback turn the data down, which must end the transfer with a write error
  // and not pass unnoticed.
  t.refuse_headers();
  Outcome o = t.run({"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n"});
  EXPECT_EQ(o.result, PLIXE_WRITE_FAILED);
}

// ---- every split gives the same result ---------------------------------

const char* const kSplitResponses[] = {
    "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 11\r\n\r\nhello world",
    "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 201 Created\r\nLocation: /n\r\n"
    "Content-Length: 2\r\n\r\nok",
    "HTTP/1.1 200 OK\r\nTrailer: X-Sum\r\nTransfer-Encoding: chunked\r\n\r\n"
    "4;ext=1\r\nWiki\r\n5\r\npedia\r\n0\r\nX-Sum: 9\r\n\r\n",
    "HTTP/1.0 200 OK\nServer: bare line feeds\n\nbody until close\n",
    "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nshort",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n1",
    "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcX\r\n0\r\n\r\n",
    "Not a status line\nbut a body\n",
    "HTTP/1.1 404 Nope\r\nContent-Length: 4\r\n\r\ngone",
};

TEST(HeaderParse, EverySplitGivesTheSameResult) {
  for (const char* response : kSplitResponses) {
    const std::string r = response;
    SCOPED_TRACE(r);
    // The uncut run is the yardstick. The loop then cuts between each two neighbouring bytes, from
    // 1 to size - 1, so both pieces have at least one byte and the line ends, chunk sizes and
    // numbers all get split.
    const Outcome whole = exchange(r).out;
    for (std::size_t cut = 1; cut < r.size(); ++cut) {
      Outcome split = exchange(r, {}, cut).out;
      ASSERT_TRUE(split == whole) << "cut at " << cut << ": body '" << split.body
                                  << "' headers '" << split.headers << "' result "
                                  << split.result << " error '" << split.error << "'";
    }
    // Here the state has to survive a pause after each byte, not just one pause per response.
    Outcome bytes = exchange(r, {}, TransferHarness::kByteByByte).out;
    EXPECT_TRUE(bytes == whole) << "byte by byte: body '" << bytes.body << "' headers '"
                                << bytes.headers << "' error '" << bytes.error << "'";
  }
}

TEST(HeaderParse, SplitResultsAreTheExpectedOnes) {
  // Equal results could still be equally wrong, so the outcome is pinned here for some of the
  // responses. The indexes follow the order of kSplitResponses and must be kept in step with it.
  Outcome o = exchange(kSplitResponses[2]).out;
  EXPECT_EQ(o.result, PLIXE_OK);
  EXPECT_EQ(o.body, "Wikipedia");
  // Wiki and pedia, 4 + 5 decoded bytes; size lines and the trailer are not counted.
  EXPECT_EQ(o.bytecount, 9);
  // The trailer line arrives after the body and still goes to the header callback.
  EXPECT_NE(o.headers.find("X-Sum: 9\r\n"), std::string::npos);
  o = exchange(kSplitResponses[3]).out;
  // Line ends are kept as sent: bare line feeds are accepted and not turned into CRLF.
  EXPECT_EQ(o.headers, "HTTP/1.0 200 OK\nServer: bare line feeds\n\n");
  EXPECT_EQ(o.body, "body until close\n");
  o = exchange(kSplitResponses[4]).out;
  // Ten bytes were announced and five came.
  EXPECT_EQ(o.result, PLIXE_PARTIAL_TRANSFER);
  o = exchange(kSplitResponses[5]).out;
  EXPECT_EQ(o.result, PLIXE_PARTIAL_TRANSFER);
  // The stream stops inside the second chunk's size line.
  EXPECT_EQ(o.error, "transfer closed with outstanding read data remaining");
  o = exchange(kSplitResponses[6]).out;
  EXPECT_EQ(o.result, PLIXE_RECEIVE_FAILED);
  // An X stands where the line end after the three data bytes is due.
  EXPECT_EQ(o.error, "Received problem 3 in the chunky parser");
}

// ---- random input --------------------------------------------------------

// Random responses built from plausible pieces and raw noise, fed in
// random cuts: the parser and the chunk decoder must end every one with a
// result and never read past what they were given (ASan watches).
TEST(HeaderParse, SeededRandomResponses) {
  static const char* const kPieces[] = {
      "HTTP/1.1 200 OK\r\n", "HTTP/1.0 100 Continue\r\n", "HTTP 404\r\n", "\r\n", "\n",
      "Content-Length: 7\r\n", "Content-Length: -1\r\n", "Content-Length: x\r\n",
      "Transfer-Encoding: chunked\r\n", "Trailer: a\r\n", "Location: /x\r\n",
      "Content-Range: bytes 5-9/10\r\n", "Connection: close\r\n", "3\r\nabc\r\n",
      "0\r\n\r\n", "ffffffffffffffff\r\n", "Last-Modified: Sun, 06 Nov 1994\r\n",
      "HTTP/1.1 302 Found\r\n", "Content-Type: a/b\r\n", "HTTP/1.1 99999\r\n",
  };
  // A fixed seed gives the same responses in each run, so the round number in a failure message is
  // enough to find the input again.
  std::mt19937 rng(20240601);
  for (int round = 0; round < 300; ++round) {
    std::string response;
    int parts = 1 + static_cast<int>(rng() % 12);
    for (int i = 0; i < parts; ++i) {
      // On average one part in four is noise of up to 23 bytes with arbitrary values, NUL
      // included; the others are whole pieces.
      if (rng() % 4 == 0) {
        int n = static_cast<int>(rng() % 24);
        for (int j = 0; j < n; ++j) response += static_cast<char>(rng() & 0xff);
      } else {
        response += kPieces[rng() % (sizeof kPieces / sizeof kPieces[0])];
      }
    }
    // An empty response would make the modulo divide by zero, so it gets cut 0.
    std::size_t cut = response.empty() ? 0 : rng() % response.size();
    // The last argument of this call draws from rng before the setup function does, because setup
    // runs inside exchange. Changing the number or order of draws changes the rounds that follow.
    Seen s = exchange(response, [&](TransferHarness& t) {
      if (rng() % 2) plix_easy_setopt(t.handle(), PLIXOPT_FOLLOWLOCATION, 1L);
      if (rng() % 3 == 0) t.data()->resume_from = 5;
      t.data()->set.httpreq = REQUEST_GET;
    }, rng() % 5 == 0 ? TransferHarness::kByteByByte : cut);
    // Every run ends: done, or failed with a message.
    EXPECT_TRUE(s.out.done || s.out.result != PLIXE_OK) << round;
    if (s.out.result != PLIXE_OK) {
      EXPECT_NE(s.out.error, "") << round;
    }
  }
}

// ---- the text helpers ----------------------------------------------------

TEST(HeaderParse, CopyHeaderValue) {
  struct {
    const char* line;
    const char* value;
  } const cases[] = {
      {"Content-Type: text/html\r\n", "text/html"},
      {"Location:\t /a b \t\r\n", "/a b"},
      {"X-Empty:\r\n", ""},
      {"X-Blank:    \r\n", ""},
      {"X-Colons: a:b:c\r\n", "a:b:c"},
      {"X-Bare-LF: v\n", "v"},
      {"X-No-End: v", "v"},
      {"No colon at all\r\n", ""},
  };
  for (const auto& c : cases) {
    // The result is a new string that the caller frees. A missing value or a missing colon gives
    // an empty string, not null.
    char* value = Plix_copy_header_value(c.line);
    ASSERT_NE(value, nullptr);
    EXPECT_STREQ(value, c.value) << c.line;
    Plix_cfree(value);
  }
}

// The header must stand at the start of the line, the word may come later in a list, and letter
// case does not count. The search ends with the line, so a "close" after the line end is not
// found.
TEST(HeaderParse, CompareHeader) {
  struct {
    const char* line;
    const char* header;
    const char* word;
    bool match;
  } const cases[] = {
      {"Connection: close\r\n", "Connection:", "close", true},
      {"connection: KEEP-ALIVE\r\n", "Connection:", "keep-alive", true},
      {"Connection: keep-alive, Close\r\n", "Connection:", "close", true},
      {"Connection: clos\r\n", "Connection:", "close", false},
      {"Connection:\r\nclose", "Connection:", "close", false},
      {"Proxy-Connection: close\r\n", "Connection:", "close", false},
      {"Connection:close", "Connection:", "close", true},
      {"Connection: ", "Connection:", "close", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Plix_compareheader(c.line, c.header, c.word), c.match) << c.line;
}

TEST(HeaderParse, StatusPrefix) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(is_http_status_prefix(t.data(), "HTTP/1.1 200"));
  EXPECT_TRUE(is_http_status_prefix(t.data(), "http/"));
  // The slash belongs to the prefix, so the four letters are not enough, while "http/" without a
  // version is.
  EXPECT_FALSE(is_http_status_prefix(t.data(), "HTTP"));
  EXPECT_FALSE(is_http_status_prefix(t.data(), "ICY 200 OK"));
  plix_slist* aliases = plix_slist_append(nullptr, "ICY");
  aliases = plix_slist_append(aliases, "RTSP/1.0");
  plix_easy_setopt(t.handle(), PLIXOPT_STATUS_LINE_ALIASES, aliases);
  EXPECT_TRUE(is_http_status_prefix(t.data(), "icy 200 OK"));
  EXPECT_TRUE(is_http_status_prefix(t.data(), "RTSP/1.0 200 OK"));
  // An alias has to match in full: RTSP/2 parts from RTSP/1.0 after the slash.
  EXPECT_FALSE(is_http_status_prefix(t.data(), "RTSP/2"));
  // Unset before the list is freed, so that the handle keeps no pointer to it.
  plix_easy_setopt(t.handle(), PLIXOPT_STATUS_LINE_ALIASES, nullptr);
  plix_slist_free_all(aliases);
}

// Asks the decision function directly. The border is 400; 399 passes, and so does a 404 when the
// option is off. 401 looks at the host login and 407 at the proxy login, and authproblem takes the
// exception for a 401 away again. 416 is spared when a GET was resumed.
TEST(HeaderParse, ShouldFail) {
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  t.begin();
  struct {
    int code;
    bool fail_on_error, login, proxy_login, authproblem, resume;
    bool fail;
  } const cases[] = {
      {404, false, false, false, false, false, false},
      {399, true, false, false, false, false, false},
      {400, true, false, false, false, false, true},
      {416, true, false, false, false, true, false},
      {416, true, false, false, false, false, true},
      {401, true, false, false, false, false, true},
      {401, true, true, false, false, false, false},
      {401, true, true, false, true, false, true},
      {407, true, true, false, false, false, true},
      {407, true, false, true, false, false, false},
      {500, true, true, true, false, false, true},
  };
  for (const auto& c : cases) {
    // One handle serves the whole table, so each round sets every input anew.
    t.req().httpcode = c.code;
    t.data()->set.http_fail_on_error = c.fail_on_error;
    t.conn()->has_login = c.login;
    t.conn()->has_proxy_login = c.proxy_login;
    t.data()->authproblem = c.authproblem;
    t.data()->resume_from = c.resume ? 10 : 0;
    t.data()->set.httpreq = REQUEST_GET;
    EXPECT_EQ(Plix_http_should_fail(t.conn()), c.fail) << c.code;
  }
}

// Header names are recognised by their length and first letter and then
// one whole comparison: every known name in mixed case, names that are a
// prefix or an extension of a known one, names of a known length and
// first letter that differ later, and lines whose colon comes elsewhere.
TEST(HeaderParse, HeaderNameRecognition) {
  using N = HttpHeaderName;
  const struct {
    const char* line;
    N name;
  } cases[] = {
      {"Content-Length: 5", N::kContentLength},
      {"content-length:5", N::kContentLength},
      {"CONTENT-TYPE: text/html", N::kContentType},
      {"pRoXy-CoNnEcTiOn: close", N::kProxyConnection},
      {"connection: keep-alive", N::kConnection},
      {"Transfer-encoding: chunked", N::kTransferEncoding},
      {"Content-Encoding: gzip", N::kContentEncoding},
      {"trailer: X", N::kTrailer},
      {"TRAILERS: X", N::kTrailer},
      {"Content-range: bytes 1-2/3", N::kContentRange},
      {"set-cookie: a=1", N::kSetCookie},
      {"last-MODIFIED: Thu, 01 Jan 1970 00:00:00 GMT", N::kLastModified},
      {"www-authenticate: Basic", N::kWwwAuthenticate},
      {"PROXY-AUTHENTICATE: Basic", N::kProxyAuthenticate},
      {"LOCATION: http://a.test:80/b", N::kLocation},
      {"Location:", N::kLocation},
      // Prefixes and extensions of known names.
      {"Content-Lengt: 5", N::kOther},
      {"Content-Lengths: 5", N::kOther},
      {"Content: x", N::kOther},
      {"Trail: x", N::kOther},
      {"Connections: close", N::kOther},
      {"Set-Cookie2: a=1", N::kOther},
      {"Proxy-Authenticate2: x", N::kOther},
      // The length and first letter of a known name, not its letters.
      {"Content-Lengtx: 5", N::kOther},
      {"Content-Typf: x", N::kOther},
      {"Tracking: x", N::kOther},
      {"Lodation: x", N::kOther},
      {"Proxy-Connectio2: x", N::kOther},
      {"Content-Encodinx: x", N::kOther},
      {"WWW-Authenticatx: x", N::kOther},
      // No colon right after the name.
      {"Content-Length : 5", N::kOther},
      {" Content-Length: 5", N::kOther},
      {"Content-Length 5", N::kOther},
      {"X-Header: Content-Length: 5", N::kOther},
      {"HTTP/1.1 200 OK", N::kOther},
      {":", N::kOther},
      {"", N::kOther},
  };
  for (const auto& c : cases) {
    std::size_t name_length = 99;
    EXPECT_EQ(Plix_http_header_name(c.line, std::strlen(c.line), &name_length), c.name)
        << c.line;
    // On a match the length is the index of the colon in this very line; Trailer and Trailers
    // share one name but give 7 and 8. For kOther the value is not checked.
    if (c.name != N::kOther) EXPECT_EQ(c.line[name_length], ':') << c.line;
  }
  // Only the given length is searched for the colon.
  std::size_t name_length = 0;
  // The colon is at index 8: a length of 8 ends before it, 9 includes it.
  EXPECT_EQ(Plix_http_header_name("Location: x", 8, &name_length), N::kOther);
  EXPECT_EQ(Plix_http_header_name("Location: x", 9, &name_length), N::kLocation);
}

}  // namespace
