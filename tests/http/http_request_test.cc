// HTTP request composition, byte for byte: a scripted server on loopback
// records every request byte, answers 100 Continue when asked and then a
// fixed response, and each case of a table compares what arrived with the
// request it should be. The debug trace shows whether a body went out with
// the head or waited for 100 Continue. Also: connection reuse, requests
// refused before anything is sent (HTTP/1.0 chunked upload, line breaks
// in the URL), and a head too large for one write.

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "http/scripted_server.h"
#include "plix/plix.h"

namespace {

using plixtest::ScriptedServer;

// What one transfer showed the application.
struct Outcome {
  PLIXcode result = PLIXE_OK;
  std::string body;
  std::string error;
  // Debug kinds in order, repeats collapsed: H header out, D data out,
  // h header in, d data in.
  std::string trace;
  // The outgoing bytes the debug callback was shown, in order.
  std::string shown_out;
};

// The upload source of a case.
struct Source {
  std::string data;
  std::size_t pos = 0;
};

std::size_t write_body(char* ptr, std::size_t size, std::size_t count, void* user) {
  static_cast<Outcome*>(user)->body.append(ptr, size * count);
  return size * count;
}

std::size_t read_source(char* buffer, std::size_t size, std::size_t count,
                        void* user) {
  auto* source = static_cast<Source*>(user);
  std::size_t n = std::min(size * count, source->data.size() - source->pos);
  std::memcpy(buffer, source->data.data() + source->pos, n);
  source->pos += n;
  return n;
}

int record_trace(PLIX*, plix_debugkind kind, char* data, std::size_t size, void* user) {
  auto* run = static_cast<Outcome*>(user);
  if (kind == PLIXDEBUG_HEADER_OUT || kind == PLIXDEBUG_DATA_OUT) run->shown_out.append(data, size);
  char code;
  switch (kind) {
    case PLIXDEBUG_HEADER_OUT: code = 'H'; break;
    case PLIXDEBUG_HEADER_IN: code = 'h'; break;
    case PLIXDEBUG_DATA_OUT: code = 'D'; break;
    case PLIXDEBUG_DATA_IN: code = 'd'; break;
    default: return 0;
  }
  std::string* trace = &run->trace;
  if (trace->empty() || trace->back() != code) trace->push_back(code);
  return 0;
}

int cannot_seek(void*, plix_off_t, int) { return PLIX_SEEKFUNC_CANTSEEK; }
int seek_fails(void*, plix_off_t, int) { return PLIX_SEEKFUNC_FAIL; }

// Shrinks the client's send buffer so that a large head cannot go out in
// one write.
int small_send_buffer(void*, plix_socket_t sock, plix_sockpurpose) {
  int size = 4096;
  setsockopt(sock, SOL_SOCKET, SO_SNDBUF, &size, sizeof size);
  return 0;
}

// Everything a case may set up on the handle; kept alive for the transfer.
struct Options {
  PLIX* handle;
  int port;
  Source source;
  std::string post;
  plix_slist* headers = nullptr;
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port); }
  void url(const std::string& text) { plix_easy_setopt(handle, PLIXOPT_URL, text.c_str()); }
  void header(const char* line) { headers = plix_slist_append(headers, line); }
  void upload(const std::string& data, plix_off_t size) {
    source.data = data;
    plix_easy_setopt(handle, PLIXOPT_UPLOAD, 1L);
    plix_easy_setopt(handle, PLIXOPT_READFUNCTION, read_source);
    plix_easy_setopt(handle, PLIXOPT_READDATA, &source);
    plix_easy_setopt(handle, PLIXOPT_INFILESIZE_LARGE, size);
  }
  void post_fields(std::size_t size);
};

// Runs one transfer configured by setup against the server.
Outcome perform(ScriptedServer& server, const std::function<void(Options&)>& setup) {
  Outcome run;
  char error[256] = "";
  PLIX* h = plix_easy_init();
  EXPECT_NE(h, nullptr);
  if (!h) return run;
  Options s{h, server.port()};
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, write_body);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &run);
  plix_easy_setopt(h, PLIXOPT_ERRORBUFFER, error);
  plix_easy_setopt(h, PLIXOPT_VERBOSE, 1L);
  plix_easy_setopt(h, PLIXOPT_DEBUGFUNCTION, record_trace);
  plix_easy_setopt(h, PLIXOPT_DEBUGDATA, &run);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
  s.url(s.base() + "/");
  setup(s);
  if (s.headers) plix_easy_setopt(h, PLIXOPT_HTTPHEADER, s.headers);
  run.result = plix_easy_perform(h);
  run.error = error;
  plix_easy_cleanup(h);
  plix_slist_free_all(s.headers);
  s.headers = nullptr;
  return run;
}

struct RequestCase {
  const char* name;
  std::function<void(Options&)> setup;
  // The bytes the server must receive; "HOST" stands for 127.0.0.1:port.
  std::string expected;
  const char* trace;  // null: not checked
};

std::string with_host(std::string text, int port) {
  const std::string host = "127.0.0.1:" + std::to_string(port);
  for (std::size_t at; (at = text.find("HOST")) != std::string::npos;)
    text.replace(at, 4, host);
  return text;
}

// A post body of size bytes with a letter every 100 bytes, so that a
// shifted or cut body cannot compare equal.
std::string post_body(std::size_t size) {
  std::string body(size, 'p');
  for (std::size_t i = 0; i < size; i += 100) body[i] = static_cast<char>('a' + i / 100 % 26);
  return body;
}

void Options::post_fields(std::size_t size) {
  post = post_body(size);
  plix_easy_setopt(handle, PLIXOPT_POSTFIELDS, post.c_str());
}

const std::vector<RequestCase>& request_cases() {
  static const std::vector<RequestCase> cases = {
      {"get", [](Options& s) { s.url(s.base() + "/index.html?q=1"); },
       "GET /index.html?q=1 HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\n\r\n", "Hhd"},
      {"head", [](Options& s) { plix_easy_setopt(s.handle, PLIXOPT_NOBODY, 1L); },
       "HEAD / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\n\r\n", "Hh"},
      // 1024 bytes: no Expect, the body travels in the head's write.
      {"post_1024", [](Options& s) { s.post_fields(1024); },
       "POST / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\nContent-Length: 1024\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\n" + post_body(1024),
       "HDhd"},
      // 1025 bytes: Expect, and the body waits for 100 Continue.
      {"post_1025", [](Options& s) { s.post_fields(1025); },
       "POST / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\nContent-Length: 1025\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "Expect: 100-continue\r\n\r\n" + post_body(1025),
       "HhDhd"},
      // Large and HTTP/1.0: no Expect, the body follows through the read path.
      {"post_70000_http10",
       [](Options& s) {
         s.post_fields(70000);
         plix_easy_setopt(s.handle, PLIXOPT_HTTP_VERSION, 1L);
       },
       "POST / HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\nContent-Length: 70000\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\n" + post_body(70000),
       "HDhd"},
      {"post_own_type_and_length",
       [](Options& s) {
         s.post = "a=1&b=2";
         plix_easy_setopt(s.handle, PLIXOPT_POSTFIELDS, s.post.c_str());
         s.header("Content-Type: text/plain");
         s.header("Content-Length: 7");
       },
       "POST / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\n"
       "Content-Type: text/plain\r\nContent-Length: 7\r\n\r\na=1&b=2",
       "HDhd"},
      {"post_chunked_by_application",
       [](Options& s) {
         s.post = "abc";
         plix_easy_setopt(s.handle, PLIXOPT_POSTFIELDS, s.post.c_str());
         s.header("Transfer-Encoding: chunked");
       },
       "POST / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\n"
       "Transfer-Encoding: chunked\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "HDhd"},
      {"put_known_size",
       [](Options& s) {
         s.url(s.base() + "/up");
         s.upload("0123456789", 10);
       },
       "PUT /up HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\nContent-Length: 10\r\n"
       "Expect: 100-continue\r\n\r\n0123456789",
       "HhDhd"},
      {"put_unknown_size_chunked",
       [](Options& s) {
         s.url(s.base() + "/up");
         s.upload("0123456789", -1);
       },
       "PUT /up HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\n"
       "Transfer-Encoding: chunked\r\nExpect: 100-continue\r\n\r\n"
       "a\r\n0123456789\r\n0\r\n\r\n",
       "HhDhd"},
      // A resumed upload from a source that cannot seek: the skipped part
      // is read and dropped, the rest announced with its Content-Range.
      {"put_resumed",
       [](Options& s) {
         s.upload("0123456789", 10);
         plix_easy_setopt(s.handle, PLIXOPT_RESUME_FROM_LARGE, plix_off_t{4});
         plix_easy_setopt(s.handle, PLIXOPT_SEEKFUNCTION, cannot_seek);
       },
       "PUT / HTTP/1.1\r\nContent-Range: bytes 4-9/10\r\nHost: HOST\r\nAccept: */*\r\n"
       "Content-Length: 6\r\nExpect: 100-continue\r\n\r\n456789",
       "HhDhd"},
      {"custom_method",
       [](Options& s) {
         s.url(s.base() + "/thing");
         plix_easy_setopt(s.handle, PLIXOPT_CUSTOMREQUEST, "DELETE");
       },
       "DELETE /thing HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\n\r\n", "Hhd"},
      // "Host: x" replaces the built-in line, "Accept:" removes one, a line
      // without a colon or with a blank value is never sent.
      {"application_headers",
       [](Options& s) {
         s.header("Host: x");
         s.header("Accept:");
         s.header("X-Empty;");
         s.header("X-Blank:   ");
         s.header("X-Custom: yes");
       },
       "GET / HTTP/1.1\r\nHost: x\r\nX-Custom: yes\r\n\r\n", "Hhd"},
      {"user_agent_replaced",
       [](Options& s) {
         plix_easy_setopt(s.handle, PLIXOPT_USERAGENT, "plix-test/1");
         s.header("User-Agent: mine");
       },
       "GET / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\nUser-Agent: mine\r\n\r\n", "Hhd"},
      {"if_modified_since_epoch",
       [](Options& s) {
         plix_easy_setopt(s.handle, PLIXOPT_TIMECONDITION, long{PLIX_TIMECOND_IFMODSINCE});
         plix_easy_setopt(s.handle, PLIXOPT_TIMEVALUE, 0L);
       },
       "GET / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\n"
       "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\n\r\n", nullptr},
      {"if_unmodified_since",
       [](Options& s) {
         plix_easy_setopt(s.handle, PLIXOPT_TIMECONDITION, long{PLIX_TIMECOND_IFUNMODSINCE});
         plix_easy_setopt(s.handle, PLIXOPT_TIMEVALUE, 1234567890L);
       },
       "GET / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\n"
       "If-Unmodified-Since: Fri, 13 Feb 2009 23:31:30 GMT\r\n\r\n", nullptr},
      // Sunday is the last entry of the weekday table.
      {"last_modified_on_a_sunday",
       [](Options& s) {
         plix_easy_setopt(s.handle, PLIXOPT_TIMECONDITION, long{PLIX_TIMECOND_LASTMOD});
         plix_easy_setopt(s.handle, PLIXOPT_TIMEVALUE, 952214400L);
       },
       "GET / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\n"
       "Last-Modified: Sun, 05 Mar 2000 00:00:00 GMT\r\n\r\n", nullptr},
      {"http_1_0", [](Options& s) { plix_easy_setopt(s.handle, PLIXOPT_HTTP_VERSION, 1L); },
       "GET / HTTP/1.0\r\nHost: HOST\r\nAccept: */*\r\n\r\n", "Hhd"},
      {"referer",
       [](Options& s) { plix_easy_setopt(s.handle, PLIXOPT_REFERER, "http://from.test/a"); },
       "GET / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\nReferer: http://from.test/a\r\n\r\n",
       "Hhd"},
      {"range",
       [](Options& s) { plix_easy_setopt(s.handle, PLIXOPT_RANGE, "0-99"); },
       "GET / HTTP/1.1\r\nRange: bytes=0-99\r\nHost: HOST\r\nAccept: */*\r\n\r\n", "Hhd"},
      {"user_agent",
       [](Options& s) { plix_easy_setopt(s.handle, PLIXOPT_USERAGENT, "plix-test/1"); },
       "GET / HTTP/1.1\r\nUser-Agent: plix-test/1\r\nHost: HOST\r\nAccept: */*\r\n\r\n",
       "Hhd"},
      // Every optional built-in line at once, in its fixed place.
      {"all_lines_in_order",
       [](Options& s) {
         plix_easy_setopt(s.handle, PLIXOPT_RANGE, "5-");
         plix_easy_setopt(s.handle, PLIXOPT_USERAGENT, "ua");
         plix_easy_setopt(s.handle, PLIXOPT_ENCODING, "gzip");
         plix_easy_setopt(s.handle, PLIXOPT_REFERER, "http://r.test/");
         plix_easy_setopt(s.handle, PLIXOPT_COOKIE, "a=1; b=2");
         plix_easy_setopt(s.handle, PLIXOPT_TIMECONDITION, long{PLIX_TIMECOND_IFMODSINCE});
         plix_easy_setopt(s.handle, PLIXOPT_TIMEVALUE, 0L);
         s.header("X-Last: 1");
       },
       "GET / HTTP/1.1\r\nRange: bytes=5-\r\nUser-Agent: ua\r\nHost: HOST\r\n"
       "Accept: */*\r\nAccept-Encoding: gzip\r\nReferer: http://r.test/\r\n"
       "Cookie: a=1; b=2\r\n"
       "If-Modified-Since: Thu, 01 Jan 1970 00:00:00 GMT\r\nX-Last: 1\r\n\r\n",
       nullptr},
      {"cookie_replaced_by_application",
       [](Options& s) {
         plix_easy_setopt(s.handle, PLIXOPT_COOKIE, "a=1");
         s.header("Cookie: mine=2");
       },
       "GET / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\nCookie: mine=2\r\n\r\n", "Hhd"},
      // Through an HTTP proxy the target is the whole URL, and port 80 is
      // not written in the Host line. The target host is never resolved.
      {"through_proxy",
       [](Options& s) {
         s.url("http://plix.test/a/b?c=d");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
       },
       "GET http://plix.test/a/b?c=d HTTP/1.1\r\nHost: plix.test\r\nAccept: */*\r\n"
       "Proxy-Connection: Keep-Alive\r\n\r\n",
       "Hhd"},
      {"through_proxy_other_port",
       [](Options& s) {
         s.url("http://plix.test:8080/");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
         s.header("Proxy-Connection:");
       },
       "GET http://plix.test:8080/ HTTP/1.1\r\nHost: plix.test:8080\r\nAccept: */*\r\n\r\n",
       "Hhd"},
      // A head too large for the socket buffers goes out in pieces before
      // any body byte, and is not chunk-framed; then the chunked body.
      {"put_chunked_after_partial_head",
       [](Options& s) {
         s.header(("X-Big: " + std::string(300000, 'x')).c_str());
         plix_easy_setopt(s.handle, PLIXOPT_SOCKOPTFUNCTION, small_send_buffer);
         s.upload("0123456789", -1);
       },
       "PUT / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\n"
       "Transfer-Encoding: chunked\r\nX-Big: " +
           std::string(300000, 'x') +
           "\r\nExpect: 100-continue\r\n\r\na\r\n0123456789\r\n0\r\n\r\n",
       "HDhDhd"},
      {"put_known_size_after_partial_head",
       [](Options& s) {
         s.header(("X-Big: " + std::string(300000, 'y')).c_str());
         plix_easy_setopt(s.handle, PLIXOPT_SOCKOPTFUNCTION, small_send_buffer);
         s.upload("abc", 3);
       },
       "PUT / HTTP/1.1\r\nHost: HOST\r\nAccept: */*\r\nX-Big: " +
           std::string(300000, 'y') +
           "\r\nContent-Length: 3\r\nExpect: 100-continue\r\n\r\nabc",
       "HDhDhd"},
  };
  return cases;
}

class RequestTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(RequestTest, ServerReceivesExactly) {
  const RequestCase& c = request_cases()[GetParam()];
  // The partial-head cases need a receiver that cannot take it all at once.
  const bool big = std::strstr(c.name, "partial_head") != nullptr;
  ScriptedServer server(AF_INET, big ? 4096 : 0);
  ASSERT_TRUE(server.ok());
  Outcome run = perform(server, c.setup);
  server.wait_idle();
  EXPECT_EQ(run.result, PLIXE_OK) << run.error;
  const std::string expected = with_host(c.expected, server.port());
  const std::string got = server.received();
  if (big) {
    EXPECT_EQ(got.size(), expected.size());
    EXPECT_TRUE(got == expected) << "first difference at "
                                 << std::mismatch(got.begin(), got.end(), expected.begin(),
                                                  expected.end())
                                            .first -
                                        got.begin();
  } else {
    EXPECT_EQ(got, expected);
  }
  // Verbose output shows exactly the bytes that went out.
  EXPECT_TRUE(run.shown_out == expected) << run.shown_out.size() << " bytes shown";
  EXPECT_EQ(run.body, std::strcmp(c.name, "head") == 0 ? "" : "ok");
  if (c.trace) {
    EXPECT_EQ(run.trace, c.trace);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Table, RequestTest, ::testing::Range<std::size_t>(0, request_cases().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) {
      return std::string(request_cases()[info.param].name);
    });

// Requests for many combinations of options, pinned byte for byte. The
// expected bytes were recorded from an earlier composer that built every
// line through the formatter; composing them another way must not change
// a single byte. "HOST" stands for 127.0.0.1:port.
struct PinnedCase {
  const char* name;
  std::function<void(Options&)> setup;
  std::string expected;
};

void netscape_cookies(Options& s) {
  // Stored in this order; a request lists the later one first.
  plix_easy_setopt(s.handle, PLIXOPT_COOKIE_COMMAND, "127.0.0.1\tFALSE\t/\tFALSE\t0\ta\t1");
  plix_easy_setopt(s.handle, PLIXOPT_COOKIE_COMMAND, "127.0.0.1\tFALSE\t/\tFALSE\t0\tb\t2");
}

const std::vector<PinnedCase>& pinned_cases() {
  static const std::vector<PinnedCase> cases = {
      {"basic_auth",
       [](Options& s) { plix_easy_setopt(s.handle, PLIXOPT_USERPWD, "user:secret"); },
       "GET / HTTP/1.1\r\n"
       "Authorization: Basic dXNlcjpzZWNyZXQ=\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "\r\n"},
      {"basic_auth_in_url",
       [](Options& s) { s.url("http://u%3Ax:p%40w@127.0.0.1:" + std::to_string(s.port) + "/in"); },
       "GET /in HTTP/1.1\r\n"
       "Authorization: Basic dTp4OnBAdw==\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "\r\n"},
      {"application_authorization_kept",
       [](Options& s) { s.header("Authorization: Bearer abc"); },
       "GET / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Authorization: Bearer abc\r\n"
       "\r\n"},
      {"proxy_auth_and_every_line",
       [](Options& s) {
         s.url("http://plix.test:81/p?q");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
         plix_easy_setopt(s.handle, PLIXOPT_PROXYUSERPWD, "pu:pp");
         plix_easy_setopt(s.handle, PLIXOPT_USERPWD, "hu:hp");
         plix_easy_setopt(s.handle, PLIXOPT_RANGE, "1-2,5-");
         plix_easy_setopt(s.handle, PLIXOPT_USERAGENT, "agent/2.0");
         plix_easy_setopt(s.handle, PLIXOPT_ENCODING, "deflate");
         plix_easy_setopt(s.handle, PLIXOPT_REFERER, "http://from.test/");
         plix_easy_setopt(s.handle, PLIXOPT_COOKIE, "k=v");
         s.header("X-One: 1");
         s.header("X-Two:\t2");
       },
       "GET http://plix.test:81/p?q HTTP/1.1\r\n"
       "Proxy-Authorization: Basic cHU6cHA=\r\n"
       "Authorization: Basic aHU6aHA=\r\n"
       "Range: bytes=1-2,5-\r\n"
       "User-Agent: agent/2.0\r\n"
       "Host: plix.test:81\r\n"
       "Accept: */*\r\n"
       "Accept-Encoding: deflate\r\n"
       "Referer: http://from.test/\r\n"
       "Proxy-Connection: Keep-Alive\r\n"
       "Cookie: k=v\r\n"
       "X-One: 1\r\n"
       "X-Two:\t2\r\n"
       "\r\n"},
      {"proxy_ipv6_host",
       [](Options& s) {
         s.url("http://[::1]:8080/six");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
       },
       "GET http://[::1]:8080/six HTTP/1.1\r\n"
       "Host: [::1]:8080\r\n"
       "Accept: */*\r\n"
       "Proxy-Connection: Keep-Alive\r\n"
       "\r\n"},
      {"proxy_port_option",
       [](Options& s) {
         s.url("http://plix.test/ported");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
         plix_easy_setopt(s.handle, PLIXOPT_REMOTE_PORT, 8123L);
       },
       "GET http://plix.test:8123/ported HTTP/1.1\r\n"
       "Host: plix.test:8123\r\n"
       "Accept: */*\r\n"
       "Proxy-Connection: Keep-Alive\r\n"
       "\r\n"},
      {"ftp_through_proxy_binary",
       [](Options& s) {
         s.url("ftp://plix.test/dir/file.bin");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
         plix_easy_setopt(s.handle, PLIXOPT_PROXY_TYPECODE, 1L);
       },
       "GET ftp://plix.test/dir/file.bin;type=i HTTP/1.1\r\n"
       "Host: plix.test:21\r\n"
       "Accept: */*\r\n"
       "Proxy-Connection: Keep-Alive\r\n"
       "\r\n"},
      {"ftp_through_proxy_ascii_with_login",
       [](Options& s) {
         s.url("ftp://plix.test/file.txt");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
         plix_easy_setopt(s.handle, PLIXOPT_PROXY_TYPECODE, 1L);
         plix_easy_setopt(s.handle, PLIXOPT_TRANSFERTEXT, 1L);
         plix_easy_setopt(s.handle, PLIXOPT_USERPWD, "fu:fp");
       },
       "GET ftp://fu:fp@plix.test/file.txt;type=a HTTP/1.1\r\n"
       "Authorization: Basic ZnU6ZnA=\r\n"
       "Host: plix.test:21\r\n"
       "Accept: */*\r\n"
       "Proxy-Connection: Keep-Alive\r\n"
       "\r\n"},
      {"ftp_through_proxy_typed_already",
       [](Options& s) {
         s.url("ftp://plix.test/f;type=D");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
         plix_easy_setopt(s.handle, PLIXOPT_PROXY_TYPECODE, 1L);
       },
       "GET ftp://plix.test/f;type=D HTTP/1.1\r\n"
       "Host: plix.test:21\r\n"
       "Accept: */*\r\n"
       "Proxy-Connection: Keep-Alive\r\n"
       "\r\n"},
      {"ftp_through_proxy_other_type_letter",
       [](Options& s) {
         s.url("ftp://plix.test/f;type=x");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
         plix_easy_setopt(s.handle, PLIXOPT_PROXY_TYPECODE, 1L);
       },
       "GET ftp://plix.test/f;type=x;type=i HTTP/1.1\r\n"
       "Host: plix.test:21\r\n"
       "Accept: */*\r\n"
       "Proxy-Connection: Keep-Alive\r\n"
       "\r\n"},
      {"stored_cookies_then_text",
       [](Options& s) {
         netscape_cookies(s);
         plix_easy_setopt(s.handle, PLIXOPT_COOKIE, "c=3");
       },
       "GET / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Cookie: b=2; a=1; c=3\r\n"
       "\r\n"},
      {"stored_cookies_only",
       [](Options& s) { netscape_cookies(s); },
       "GET / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Cookie: b=2; a=1\r\n"
       "\r\n"},
      {"application_replaces_and_removes",
       [](Options& s) {
         plix_easy_setopt(s.handle, PLIXOPT_USERAGENT, "hidden");
         plix_easy_setopt(s.handle, PLIXOPT_REFERER, "http://hidden.test/");
         plix_easy_setopt(s.handle, PLIXOPT_ENCODING, "gzip");
         plix_easy_setopt(s.handle, PLIXOPT_RANGE, "0-1");
         s.header("User-Agent:");
         s.header("Referer: http://mine.test/");
         s.header("Accept-Encoding:");
         s.header("Range: bytes=7-8");
         s.header("Accept: text/html");
         s.header("Host:");
       },
       "GET / HTTP/1.1\r\n"
       "Referer: http://mine.test/\r\n"
       "Range: bytes=7-8\r\n"
       "Accept: text/html\r\n"
       "\r\n"},
      {"encoding_every_known",
       [](Options& s) { plix_easy_setopt(s.handle, PLIXOPT_ENCODING, ""); },
       "GET / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Accept-Encoding: gzip, deflate, br, zstd\r\n"
       "\r\n"},
      {"put_range_without_resume",
       [](Options& s) {
         s.upload("0123456789", 10);
         plix_easy_setopt(s.handle, PLIXOPT_RANGE, "0-");
       },
       "PUT / HTTP/1.1\r\n"
       "Content-Range: bytes 0-/10\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Content-Length: 10\r\n"
       "Expect: 100-continue\r\n"
       "\r\n"
       "0123456789"},
      {"put_http_1_0",
       [](Options& s) {
         s.upload("abcd", 4);
         plix_easy_setopt(s.handle, PLIXOPT_HTTP_VERSION, 1L);
       },
       "PUT / HTTP/1.0\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Content-Length: 4\r\n"
       "\r\n"
       "abcd"},
      {"put_own_content_range",
       [](Options& s) {
         s.upload("0123456789", 10);
         plix_easy_setopt(s.handle, PLIXOPT_RANGE, "0-");
         s.header("Content-Range: bytes */10");
       },
       "PUT / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Content-Range: bytes */10\r\n"
       "Content-Length: 10\r\n"
       "Expect: 100-continue\r\n"
       "\r\n"
       "0123456789"},
      {"post_size_option_from_read_callback",
       [](Options& s) {
         s.source.data = "12345";
         plix_easy_setopt(s.handle, PLIXOPT_DO_POST, 1L);
         plix_easy_setopt(s.handle, PLIXOPT_POSTFIELDSIZE_LARGE, plix_off_t{5});
         plix_easy_setopt(s.handle, PLIXOPT_READFUNCTION, read_source);
         plix_easy_setopt(s.handle, PLIXOPT_READDATA, &s.source);
       },
       "POST / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Content-Length: 5\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "\r\n"
       "12345"},
      {"post_empty",
       [](Options& s) { plix_easy_setopt(s.handle, PLIXOPT_POSTFIELDS, ""); },
       "POST / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Content-Length: 0\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "\r\n"},
      {"post_big_without_expect",
       [](Options& s) {
         s.post_fields(2000);
         s.header("Expect:");
       },
       "POST / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Content-Length: 2000\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "\r\n" +
           post_body(2000)},
      {"post_size_option_shorter",
       [](Options& s) {
         s.post = "abcdefgh";
         plix_easy_setopt(s.handle, PLIXOPT_POSTFIELDS, s.post.c_str());
         plix_easy_setopt(s.handle, PLIXOPT_POSTFIELDSIZE_LARGE, plix_off_t{3});
       },
       "POST / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Content-Length: 3\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "\r\n"
       "abc"},
      {"post_ntlm_negotiation_sends_no_body",
       [](Options& s) {
         s.post = "abc";
         plix_easy_setopt(s.handle, PLIXOPT_POSTFIELDS, s.post.c_str());
         plix_easy_setopt(s.handle, PLIXOPT_HTTPAUTH, PLIXAUTH_NTLM);
         plix_easy_setopt(s.handle, PLIXOPT_USERPWD, "nu:np");
       },
       "POST / HTTP/1.1\r\n"
       "Authorization: NTLM TlRMTVNTUAABAAAABoIIAAAAAAAAAAAAAAAAAAAAAAA=\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Content-Length: 0\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "\r\n"
       "POST / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "Content-Length: 3\r\n"
       "Content-Type: application/x-www-form-urlencoded\r\n"
       "\r\n"
       "abc"},
      {"custom_method_with_nobody",
       [](Options& s) {
         plix_easy_setopt(s.handle, PLIXOPT_CUSTOMREQUEST, "PROPFIND");
         plix_easy_setopt(s.handle, PLIXOPT_NOBODY, 1L);
       },
       "PROPFIND / HTTP/1.1\r\n"
       "Host: HOST\r\n"
       "Accept: */*\r\n"
       "\r\n"},
      {"long_lines",
       [](Options& s) {
         static const std::string agent(5000, 'u');
         static const std::string referer = "http://r.test/" + std::string(3000, 'r');
         s.url(s.base() + "/" + std::string(4000, 'l'));
         plix_easy_setopt(s.handle, PLIXOPT_USERAGENT, agent.c_str());
         plix_easy_setopt(s.handle, PLIXOPT_REFERER, referer.c_str());
         s.header(("X-Long: " + std::string(2000, 'x')).c_str());
       },
       "GET /" + std::string(4000, 'l') + " HTTP/1.1\r\nUser-Agent: " +
           std::string(5000, 'u') + "\r\nHost: HOST\r\nAccept: */*\r\nReferer: http://r.test/" +
           std::string(3000, 'r') + "\r\nX-Long: " + std::string(2000, 'x') + "\r\n\r\n"},
  };
  return cases;
}

class PinnedRequestTest : public ::testing::TestWithParam<std::size_t> {};

TEST_P(PinnedRequestTest, SameBytesAsBefore) {
  const PinnedCase& c = pinned_cases()[GetParam()];
  ScriptedServer server(AF_INET);
  ASSERT_TRUE(server.ok());
  Outcome run = perform(server, c.setup);
  server.wait_idle();
  EXPECT_EQ(run.result, PLIXE_OK) << run.error;
  EXPECT_EQ(server.received(), with_host(c.expected, server.port()));
  // Verbose output shows exactly the bytes that went out.
  EXPECT_EQ(run.shown_out, with_host(c.expected, server.port()));
}

INSTANTIATE_TEST_SUITE_P(
    Table, PinnedRequestTest, ::testing::Range<std::size_t>(0, pinned_cases().size()),
    [](const ::testing::TestParamInfo<std::size_t>& info) {
      return std::string(pinned_cases()[info.param].name);
    });

TEST(RequestHost, Ipv6LiteralInBrackets) {
  ScriptedServer server(AF_INET6);
  if (!server.ok()) GTEST_SKIP() << "no ::1 on this machine";
  Outcome run = perform(server, [](Options& s) {
    s.url("http://[::1]:" + std::to_string(s.port) + "/v6");
  });
  server.wait_idle();
  EXPECT_EQ(run.result, PLIXE_OK) << run.error;
  EXPECT_EQ(server.received(), "GET /v6 HTTP/1.1\r\nHost: [::1]:" +
                                   std::to_string(server.port()) +
                                   "\r\nAccept: */*\r\n\r\n");
}

// Requests that must fail before a single byte reaches the server.
struct RefusedCase {
  const char* name;
  std::function<void(Options&)> setup;
  PLIXcode result;
  const char* error;
};

TEST(RequestRefused, NothingIsSent) {
  const RefusedCase cases[] = {
      {"chunked upload under HTTP/1.0",
       [](Options& s) {
         s.upload("data", -1);
         plix_easy_setopt(s.handle, PLIXOPT_HTTP_VERSION, 1L);
       },
       PLIXE_UPLOAD_REFUSED, "Chunky upload is not supported by HTTP 1.0"},
      {"CR LF in the path",
       [](Options& s) { s.url(s.base() + "/a\r\nX-Injected: 1"); },
       PLIXE_BAD_URL, "Illegal characters (CR or LF) in the URL"},
      {"lone CR in the path",
       [](Options& s) { s.url(s.base() + "/a\rb"); },
       PLIXE_BAD_URL, "Illegal characters (CR or LF) in the URL"},
      {"CR LF in a proxied URL",
       [](Options& s) {
         s.url("http://plix.test/a\r\nX-Injected: 1");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
       },
       PLIXE_BAD_URL, "Illegal characters (CR or LF) in the URL"},
      {"CR in a proxied host",
       [](Options& s) {
         s.url("http://plix.test\r/a");
         plix_easy_setopt(s.handle, PLIXOPT_PROXY, s.base().c_str());
       },
       PLIXE_BAD_URL, "Illegal characters (CR or LF) in the URL"},
      {"CR LF in the referer",
       [](Options& s) {
         plix_easy_setopt(s.handle, PLIXOPT_REFERER, "http://r.test/\r\nX-Injected: 1");
       },
       PLIXE_BAD_URL, "Illegal characters (CR or LF) in the Referer"},
      {"resumed upload beyond the input",
       [](Options& s) {
         s.upload("0123456789", -1);
         plix_easy_setopt(s.handle, PLIXOPT_RESUME_FROM_LARGE, plix_off_t{20000});
         plix_easy_setopt(s.handle, PLIXOPT_SEEKFUNCTION, cannot_seek);
       },
       PLIXE_READ_FAILED, "Could only read 10 bytes from the input"},
      {"resumed upload that cannot seek",
       [](Options& s) {
         s.upload("0123456789", 10);
         plix_easy_setopt(s.handle, PLIXOPT_RESUME_FROM_LARGE, plix_off_t{4});
         plix_easy_setopt(s.handle, PLIXOPT_SEEKFUNCTION, seek_fails);
       },
       PLIXE_READ_FAILED, "Could not seek stream"},
      {"resumed upload already complete",
       [](Options& s) {
         s.upload("0123456789", 10);
         plix_easy_setopt(s.handle, PLIXOPT_RESUME_FROM_LARGE, plix_off_t{10});
       },
       PLIXE_PARTIAL_TRANSFER, "File already completely uploaded"},
  };
  for (const RefusedCase& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server(AF_INET);
    ASSERT_TRUE(server.ok());
    Outcome run = perform(server, c.setup);
    server.wait_idle();
    EXPECT_EQ(run.result, c.result);
    EXPECT_EQ(run.error, c.error);
    EXPECT_EQ(server.received(), "");
  }
}

TEST(RequestDone, NothingBackIsAnEmptyReply) {
  ScriptedServer server(AF_INET, 0, false);
  ASSERT_TRUE(server.ok());
  Outcome run = perform(server, [](Options&) {});
  EXPECT_EQ(run.result, PLIXE_EMPTY_REPLY);
  EXPECT_EQ(run.error, "Empty reply from server");
  EXPECT_EQ(server.requests(), 1);
}

TEST(RequestKeepAlive, TwoRequestsShareOneConnection) {
  ScriptedServer server(AF_INET);
  ASSERT_TRUE(server.ok());
  PLIX* h = plix_easy_init();
  ASSERT_NE(h, nullptr);
  Outcome run;
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, write_body);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &run);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  plix_easy_setopt(h, PLIXOPT_URL, (base + "/one").c_str());
  EXPECT_EQ(plix_easy_perform(h), PLIXE_OK);
  plix_easy_setopt(h, PLIXOPT_URL, (base + "/two").c_str());
  EXPECT_EQ(plix_easy_perform(h), PLIXE_OK);
  plix_easy_cleanup(h);
  server.wait_idle();
  EXPECT_EQ(run.body, "okok");
  EXPECT_EQ(server.accepts(), 1);
  EXPECT_EQ(server.requests(), 2);
  EXPECT_EQ(server.received(),
            "GET /one HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(server.port()) +
                "\r\nAccept: */*\r\n\r\nGET /two HTTP/1.1\r\nHost: 127.0.0.1:" +
                std::to_string(server.port()) + "\r\nAccept: */*\r\n\r\n");
}

// The handle keeps the buffer its last request went out from: a long
// request and then a short one after it carry nothing of each other over.
TEST(RequestKeepAlive, TheKeptRequestBufferCarriesNothingOver) {
  ScriptedServer server(AF_INET);
  ASSERT_TRUE(server.ok());
  PLIX* h = plix_easy_init();
  ASSERT_NE(h, nullptr);
  Outcome run;
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, write_body);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &run);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  const std::string host = "Host: 127.0.0.1:" + std::to_string(server.port()) + "\r\n";
  const std::string long_path = "/" + std::string(3000, 'p');
  std::string expected;
  for (const std::string& path : {std::string("/a"), long_path, std::string("/b")}) {
    plix_easy_setopt(h, PLIXOPT_URL, (base + path).c_str());
    EXPECT_EQ(plix_easy_perform(h), PLIXE_OK);
    expected += "GET " + path + " HTTP/1.1\r\n" + host + "Accept: */*\r\n\r\n";
  }
  plix_easy_cleanup(h);
  server.wait_idle();
  EXPECT_EQ(server.accepts(), 1);
  EXPECT_EQ(server.received(), expected);
}

// After a request on a reused connection the handle keeps an emptied
// connection record; cleaning the handle up must close no descriptor of
// the application's (0 is the one a zeroed record would name).
TEST(RequestKeepAlive, CleanupAfterReuseClosesNoApplicationDescriptor) {
  ScriptedServer server(AF_INET);
  ASSERT_TRUE(server.ok());
  const int saved_stdin = dup(0);
  ASSERT_GE(saved_stdin, 0);
  const int null_fd = open("/dev/null", O_RDONLY);
  ASSERT_GE(null_fd, 0);
  ASSERT_EQ(dup2(null_fd, 0), 0);
  close(null_fd);
  PLIX* h = plix_easy_init();
  ASSERT_NE(h, nullptr);
  Outcome run;
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, write_body);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &run);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
  for (const char* path : {"/one", "/two"}) {
    plix_easy_setopt(h, PLIXOPT_URL, (base + path).c_str());
    EXPECT_EQ(plix_easy_perform(h), PLIXE_OK);
  }
  plix_easy_cleanup(h);
  const bool still_open = fcntl(0, F_GETFD) != -1;
  dup2(saved_stdin, 0);
  close(saved_stdin);
  server.wait_idle();
  EXPECT_TRUE(still_open);
  EXPECT_EQ(server.accepts(), 1);
  EXPECT_EQ(run.body, "okok");
}

}  // namespace
