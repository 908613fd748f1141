// The option store: defaults, the options with their own rules, and the
// information ids that need no transfer.

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#ifdef PLIX_HAVE_ZLIB
#include <zlib.h>
#endif
#ifdef PLIX_HAVE_ZSTD
#include <zstd.h>
#endif

#include "core/conncache.h"
#include "easy_handle.h"
#include "plix/plix.h"

namespace {

// Every test gets a new handle from SetUp, so options stored by one test can't reach another.
// Besides the public calls, the tests read the internal record through set() and data(), because a
// return code alone doesn't show which value was stored.
class SetoptTest : public ::testing::Test {
 protected:
  void SetUp() override { h_ = plix_easy_init(); }
  void TearDown() override { plix_easy_cleanup(h_); }
  // Gives a live reference into the handle, not a snapshot, so each check sees the effect of the
  // setopt call just before it. It must not be kept past TearDown.
  UserDefined& set() { return easy_from(h_)->set; }
  EasyHandle* data() { return easy_from(h_); }
  PLIX* h_ = nullptr;
};

TEST_F(SetoptTest, Defaults) {
  EXPECT_EQ(set().err, stderr);
  EXPECT_EQ(set().out, stdout);
  EXPECT_EQ(set().in, stdin);
  EXPECT_EQ(set().proxyport, 1080);
  EXPECT_EQ(set().httpauth, 1);
  EXPECT_EQ(set().proxyauth, 1);
  EXPECT_EQ(set().maxredirs, -1);
  // Minus one means that no size was given. Zero can't serve for that, because it is a real size,
  // as PostFieldsCopyAndSize shows.
  EXPECT_EQ(set().postfieldsize, -1);
  EXPECT_EQ(set().infilesize, -1);
  EXPECT_EQ(set().httpreq, REQUEST_GET);
  EXPECT_EQ(set().ssl_verifypeer, 1);
  EXPECT_EQ(set().ssl_verifyhost, 2);
  EXPECT_EQ(set().max_ssl_sessions, 5);
  EXPECT_EQ(set().ftp_filemethod, 1);
  EXPECT_TRUE(set().hide_progress);
  EXPECT_TRUE(set().ssl_sessionid);
  EXPECT_EQ(set().dns_cache_timeout, 60);
  EXPECT_TRUE(set().ftp_use_epsv);
  EXPECT_TRUE(set().ftp_use_eprt);
  EXPECT_EQ(set().new_file_perms, 0644);
  EXPECT_EQ(set().new_directory_perms, 0755);
  EXPECT_EQ(set().allowed_protocols, 0xffff);
  // This is 0xffff with bits 0x0400 and 0x0010 cleared, so by default the redirect mask is
  // narrower than the mask for direct requests.
  EXPECT_EQ(set().redir_protocols, 0xfbef);
}

TEST_F(SetoptTest, UnknownIdsFail) {
  // All ids share one expectation, so the failing id is streamed into the message to tell them
  // apart.
  for (int id : {0, 1, 9999, 10000, 10152, 10153, 10162, 10183, 20000, 30000,
                 40000})
    EXPECT_EQ(plix_easy_setopt(h_, static_cast<PLIXoption>(id), 0L),
              PLIXE_INIT_FAILED)
        << id;
}

TEST_F(SetoptTest, UrlReplacesAndFreesTheLibrarysCopy) {
  ASSERT_EQ(plix_easy_setopt(h_, PLIXOPT_URL, "http://127.0.0.1/one"), PLIXE_OK);
  EXPECT_STREQ(data()->url, "http://127.0.0.1/one");
  // A URL the library rewrote (a guessed scheme) is freed by the next one.
  plix_easy_setopt(h_, PLIXOPT_URL, "ldap.example/two");
  // The scheme is guessed during the transfer, not when the option is set, so a perform call is
  // needed to get a rewritten URL. Its result is ignored because only the ownership flag matters
  // here.
  plix_easy_perform(h_);
  EXPECT_TRUE(data()->url_alloc);
  plix_easy_setopt(h_, PLIXOPT_URL, "http://127.0.0.1/three");
  // The flag describes the pointer now held in url, so it has to drop when the rewritten text is
  // replaced.
  EXPECT_FALSE(data()->url_alloc);
  EXPECT_STREQ(data()->url, "http://127.0.0.1/three");
}

// One row of the splitting test: one or two texts set in turn, then the user and password expected
// afterwards. A null second text means that only the first is set.
struct UserPwdCase {
  const char* first;
  const char* second;
  const char* user;
  const char* password;
};

TEST_F(SetoptTest, UserPasswordSplitting) {
  static const UserPwdCase kCases[] = {
      {"alice:wonder", nullptr, "alice", "wonder"},
      {"alice:wonder", "bob", "bob", "wonder"},   // no colon keeps password
      {"alice:", nullptr, "alice", ""},            // empty password
      {"a:b:c", nullptr, "a", "b:c"},              // first colon splits
      {":only", nullptr, "", "only"},
  };
  for (const UserPwdCase& c : kCases) {
    // Null clears both halves first. A text without a colon keeps the old password, so without
    // this step a row could pass or fail because of the row before it.
    plix_easy_setopt(h_, PLIXOPT_USERPWD, static_cast<char*>(nullptr));
    ASSERT_EQ(plix_easy_setopt(h_, PLIXOPT_USERPWD, c.first), PLIXE_OK);
    if (c.second) plix_easy_setopt(h_, PLIXOPT_USERPWD, c.second);
    EXPECT_STREQ(set().str[STRING_USERNAME], c.user) << c.first;
    EXPECT_STREQ(set().str[STRING_PASSWORD], c.password) << c.first;
  }
  // The proxy option splits at the colon in the same way but fills its own two strings.
  plix_easy_setopt(h_, PLIXOPT_PROXYUSERPWD, "p:q");
  EXPECT_STREQ(set().str[STRING_PROXYUSERNAME], "p");
  EXPECT_STREQ(set().str[STRING_PROXYPASSWORD], "q");
  plix_easy_setopt(h_, PLIXOPT_USERPWD, static_cast<char*>(nullptr));
  EXPECT_EQ(set().str[STRING_USERNAME], nullptr);
  EXPECT_EQ(set().str[STRING_PASSWORD], nullptr);
}

TEST_F(SetoptTest, BufferSize) {
  // Each pair is the size asked for and the size stored. Values from 1 to 16383 are kept, while
  // 16384 and above, zero and negative values are stored as 0. The rows 16383 and 16384 pin the
  // upper edge.
  static const long kCases[][2] = {
      {16384, 0}, {100000, 0}, {1, 1}, {16383, 16383}, {0, 0}, {-5, 0}};
  for (const auto& c : kCases) {
    plix_easy_setopt(h_, PLIXOPT_BUFFERSIZE, c[0]);
    EXPECT_EQ(set().buffer_size, c[1]) << c[0];
  }
}

TEST_F(SetoptTest, AuthenticationMasks) {
  // A mask with nothing left after the unsupported method is removed is an error, and the earlier
  // setting must survive it.
  EXPECT_EQ(plix_easy_setopt(h_, PLIXOPT_HTTPAUTH, PLIXAUTH_GSSNEGOTIATE),
            PLIXE_INIT_FAILED);
  EXPECT_EQ(set().httpauth, PLIXAUTH_BASIC);  // unchanged
  // The IE variant is not stored as its own bit in the mask: it becomes plain Digest plus a
  // separate flag.
  EXPECT_EQ(plix_easy_setopt(h_, PLIXOPT_HTTPAUTH, PLIXAUTH_DIGEST_IE), PLIXE_OK);
  EXPECT_EQ(set().httpauth, PLIXAUTH_DIGEST);
  EXPECT_TRUE(set().host_digest_ie);
  // Here the unsupported bit is dropped silently, because other methods remain in the mask. The IE
  // flag left by the previous call must be cleared as well.
  EXPECT_EQ(plix_easy_setopt(h_, PLIXOPT_HTTPAUTH, PLIXAUTH_ANY), PLIXE_OK);
  EXPECT_EQ(set().httpauth, PLIXAUTH_ANY & ~PLIXAUTH_GSSNEGOTIATE);
  EXPECT_FALSE(set().host_digest_ie);
  EXPECT_EQ(plix_easy_setopt(h_, PLIXOPT_PROXYAUTH, PLIXAUTH_NTLM), PLIXE_OK);
  EXPECT_EQ(set().proxyauth, PLIXAUTH_NTLM);
}

TEST_F(SetoptTest, PostFieldsCopyAndSize) {
  // Size 0 copies nothing but still stores a one-byte buffer.
  plix_easy_setopt(h_, PLIXOPT_POSTFIELDSIZE_LARGE, plix_off_t{0});
  ASSERT_EQ(plix_easy_setopt(h_, PLIXOPT_POSTFIELDS_COPY, "ignored"), PLIXE_OK);
  ASSERT_NE(set().str[STRING_COPYPOSTFIELDS], nullptr);
  // Both fields refer to the same buffer, so whatever drops the copy must also reset postfields,
  // or it would be left pointing at freed memory.
  EXPECT_EQ(set().postfields, set().str[STRING_COPYPOSTFIELDS]);
  EXPECT_EQ(set().httpreq, REQUEST_POST);
  // Growing the size drops the copy, which would be too short.
  plix_easy_setopt(h_, PLIXOPT_POSTFIELDSIZE_LARGE, plix_off_t{5});
  EXPECT_EQ(set().str[STRING_COPYPOSTFIELDS], nullptr);
  EXPECT_EQ(set().postfields, nullptr);
  // Binary data with a known size, including zero bytes.
  const char binary[5] = {'a', '\0', 'b', '\0', 'c'};
  ASSERT_EQ(plix_easy_setopt(h_, PLIXOPT_POSTFIELDS_COPY, binary), PLIXE_OK);
  // The length comes from the size set earlier, so the size has to be set before the copy. A copy
  // made by text length would stop after the first byte, at the zero.
  EXPECT_EQ(std::memcmp(set().postfields, binary, 5), 0);
  // Sizes outside 0..4294967295 are refused.
  plix_easy_setopt(h_, PLIXOPT_POSTFIELDSIZE_LARGE, plix_off_t{0x100000000LL});
  // The size 0x100000000 is 4294967296, one above the largest allowed value. The refusal shows up
  // in the copying call and is reported as a memory error.
  EXPECT_EQ(plix_easy_setopt(h_, PLIXOPT_POSTFIELDS_COPY, binary),
            PLIXE_NO_MEMORY);
  // Without a size the text is copied.
  plix_easy_setopt(h_, PLIXOPT_POSTFIELDSIZE_LONG, -1L);
  ASSERT_EQ(plix_easy_setopt(h_, PLIXOPT_POSTFIELDS_COPY, "a=1"), PLIXE_OK);
  EXPECT_STREQ(static_cast<const char*>(set().postfields), "a=1");
  // Plain POSTFIELDS points at the caller's data and drops the copy.
  static const char mine[] = "x=y";
  plix_easy_setopt(h_, PLIXOPT_POSTFIELDS, mine);
  // The pointers themselves are compared: the data is not copied, so the caller has to keep it
  // alive for as long as the handle may use it.
  EXPECT_EQ(set().postfields, mine);
  EXPECT_EQ(set().str[STRING_COPYPOSTFIELDS], nullptr);
}

TEST_F(SetoptTest, TimeoutsInSecondsAndMilliseconds) {
  // Both timeout options write one field held in milliseconds, so the last call wins: 2 seconds
  // gives 2000, then 1500 milliseconds replaces it. The connect and FTP reply options also
  // multiply seconds by 1000.
  plix_easy_setopt(h_, PLIXOPT_TIMEOUT, 2L);
  EXPECT_EQ(set().timeout, 2000);
  plix_easy_setopt(h_, PLIXOPT_TIMEOUT_MILLIS, 1500L);
  EXPECT_EQ(set().timeout, 1500);
  plix_easy_setopt(h_, PLIXOPT_CONNECTTIMEOUT, 3L);
  EXPECT_EQ(set().connecttimeout, 3000);
  plix_easy_setopt(h_, PLIXOPT_FTP_REPLY_TIMEOUT, 4L);
  EXPECT_EQ(set().ftp_response_timeout, 4000);
}

TEST_F(SetoptTest, RequestKinds) {
  plix_easy_setopt(h_, PLIXOPT_NOBODY, 1L);
  // Turning upload on selects PUT and also cancels the no-body setting made just before. Turning
  // it off goes back to GET, not to whatever kind was set earlier.
  plix_easy_setopt(h_, PLIXOPT_UPLOAD, 1L);
  EXPECT_EQ(set().httpreq, REQUEST_PUT);
  EXPECT_FALSE(set().opt_no_body);
  plix_easy_setopt(h_, PLIXOPT_UPLOAD, 0L);
  EXPECT_EQ(set().httpreq, REQUEST_GET);
  plix_easy_setopt(h_, PLIXOPT_DO_POST, 1L);
  EXPECT_EQ(set().httpreq, REQUEST_POST);
  plix_easy_setopt(h_, PLIXOPT_UPLOAD, 1L);
  plix_easy_setopt(h_, PLIXOPT_DO_GET, 0L);  // zero does nothing
  EXPECT_EQ(set().httpreq, REQUEST_PUT);
  // Choosing GET must also clear the upload flag that the call above set, or the handle would hold
  // two conflicting kinds.
  plix_easy_setopt(h_, PLIXOPT_DO_GET, 1L);
  EXPECT_EQ(set().httpreq, REQUEST_GET);
  EXPECT_FALSE(set().upload);
  // No transfer follows, so the form is never sent and the address only has to be non-null. The
  // check is on the request kind alone.
  plix_easy_setopt(h_, PLIXOPT_HTTPPOST, reinterpret_cast<void*>(&set()));
  EXPECT_EQ(set().httpreq, REQUEST_POST_FORM);
}

TEST_F(SetoptTest, MiscellaneousRules) {
  // The empty text asks for every coding the build decodes.
  plix_easy_setopt(h_, PLIXOPT_ENCODING, "");
  // The list depends on the decoders built in, so the expected text is asked from the library. A
  // null list means there are none, and then "identity" is stored.
  const char* all = Plix_content_encodings_supported();
  EXPECT_STREQ(set().str[STRING_ENCODING], all ? all : "identity");
#if defined(PLIX_HAVE_ZLIB) && defined(PLIX_HAVE_BROTLI) && defined(PLIX_HAVE_ZSTD)
  EXPECT_STREQ(set().str[STRING_ENCODING], "gzip, deflate, br, zstd");
#endif
  plix_easy_setopt(h_, PLIXOPT_ENCODING, "br");
  EXPECT_STREQ(set().str[STRING_ENCODING], "br");
  plix_easy_setopt(h_, PLIXOPT_ENCODING, static_cast<char*>(nullptr));
  EXPECT_EQ(set().str[STRING_ENCODING], nullptr);

  EXPECT_EQ(plix_easy_setopt(h_, PLIXOPT_PROXY_TYPECODE, 2L), PLIXE_INIT_FAILED);
  EXPECT_EQ(plix_easy_setopt(h_, PLIXOPT_PROXY_TYPECODE, 1L), PLIXE_OK);

  // Only the low 16 bits are kept: 0x12345 becomes 0x2345. The local port below is cut the same
  // way, from 0x10050 to 0x50.
  plix_easy_setopt(h_, PLIXOPT_ALLOWED_SCHEMES, 0x12345L);
  EXPECT_EQ(set().allowed_protocols, 0x2345);
  plix_easy_setopt(h_, PLIXOPT_LOCALPORT, 0x10050L);
  EXPECT_EQ(set().localport, 0x50);

  // Any text here, even "-", switches the port mode on, and null switches it off again.
  plix_easy_setopt(h_, PLIXOPT_FTPPORT, "-");
  EXPECT_TRUE(set().ftp_use_port);
  plix_easy_setopt(h_, PLIXOPT_FTPPORT, static_cast<char*>(nullptr));
  EXPECT_FALSE(set().ftp_use_port);

  // The value is a bit mask, and 3 has both low bits set, so both flags turn on.
  plix_easy_setopt(h_, PLIXOPT_POSTREDIR, 3L);
  EXPECT_TRUE(set().post301);
  EXPECT_TRUE(set().post302);

  // The stored flags have the opposite sense to the options: decoding 0 sets skip to true, and
  // decoding 1 sets it to false.
  plix_easy_setopt(h_, PLIXOPT_HTTP_TRANSFER_DECODING, 0L);
  EXPECT_TRUE(set().http_te_skip);
  plix_easy_setopt(h_, PLIXOPT_HTTP_CONTENT_DECODING, 1L);
  EXPECT_FALSE(set().http_ce_skip);

  // A null callback restores a default instead of being stored, so code that calls fwrite_func
  // always has a function to call after this. A null error stream likewise goes back to stderr.
  plix_easy_setopt(h_, PLIXOPT_WRITEFUNCTION,
                   static_cast<plix_write_callback>(nullptr));
  plix_write_callback fallback = set().fwrite_func;
  EXPECT_NE(fallback, nullptr);
  plix_easy_setopt(h_, PLIXOPT_STDERR, static_cast<FILE*>(nullptr));
  EXPECT_EQ(set().err, stderr);

  plix_easy_setopt(h_, PLIXOPT_NOPROGRESS, 0L);
  EXPECT_FALSE(data()->progress.flags & PGRS_HIDE);
  // The unary plus turns the lambda into a plain function pointer, which is the form a callback
  // option expects.
  plix_easy_setopt(h_, PLIXOPT_PROGRESSFUNCTION,
                   +[](void*, double, double, double, double) { return 0; });
  EXPECT_TRUE(data()->progress.flags & PGRS_CALLBACK);

  plix_easy_setopt(h_, PLIXOPT_RESUME_FROM_LONG, -1L);
  EXPECT_EQ(set().set_resume_from, -1);
  // This value needs more than 32 bits, so the check fails if the size is narrowed anywhere on its
  // way to the field.
  plix_easy_setopt(h_, PLIXOPT_INFILESIZE_LARGE, plix_off_t{1} << 40);
  EXPECT_EQ(set().infilesize, plix_off_t{1} << 40);
}

TEST_F(SetoptTest, CookieFilesAreListed) {
  plix_easy_setopt(h_, PLIXOPT_COOKIEFILE, "a.txt");
  // The null between the two names neither empties the list nor adds an entry, so exactly two
  // nodes remain, in the order they were set.
  plix_easy_setopt(h_, PLIXOPT_COOKIEFILE, static_cast<char*>(nullptr));
  plix_easy_setopt(h_, PLIXOPT_COOKIEFILE, "b.txt");
  ASSERT_NE(data()->cookie_files, nullptr);
  EXPECT_STREQ(data()->cookie_files->data, "a.txt");
  ASSERT_NE(data()->cookie_files->next, nullptr);
  EXPECT_STREQ(data()->cookie_files->next->data, "b.txt");
  EXPECT_EQ(data()->cookie_files->next->next, nullptr);
}

TEST_F(SetoptTest, ConnectionCacheSizeResizesAtOnce) {
  ASSERT_EQ(plix_easy_setopt(h_, PLIXOPT_CONNECTION_CACHE_SIZE, 3L), PLIXE_OK);
  ASSERT_NE(data()->connc, nullptr);
  EXPECT_EQ(data()->connc->count, 3);
  // The cache never shrinks to nothing: a size of 0 is raised to 1. The count is read without any
  // transfer, which shows that the resize happens inside the setopt call.
  plix_easy_setopt(h_, PLIXOPT_CONNECTION_CACHE_SIZE, 0L);
  EXPECT_EQ(data()->connc->count, 1);
}

// ---- information ----

TEST_F(SetoptTest, InformationOfANewHandle) {
  // The outputs start with values that can't be the right answer, so a getinfo call that returns
  // success without writing anything is caught.
  const char* text = reinterpret_cast<const char*>(1);
  ASSERT_EQ(plix_easy_getinfo(h_, PLIXINFO_URL_EFFECTIVE, &text), PLIXE_OK);
  EXPECT_STREQ(text, "");
  long number = 99;
  // Before any transfer there is no socket and no known length, and both are reported as -1, since
  // 0 could be a real value.
  ASSERT_EQ(plix_easy_getinfo(h_, PLIXINFO_LAST_SOCKET, &number), PLIXE_OK);
  EXPECT_EQ(number, -1);
  double real = 0;
  ASSERT_EQ(plix_easy_getinfo(h_, PLIXINFO_CONTENT_LENGTH_DOWNLOAD, &real),
            PLIXE_OK);
  EXPECT_EQ(real, -1);
  void* user = nullptr;
  int marker;
  plix_easy_setopt(h_, PLIXOPT_USER_POINTER, &marker);
  ASSERT_EQ(plix_easy_getinfo(h_, PLIXINFO_USER_POINTER, &user), PLIXE_OK);
  EXPECT_EQ(user, &marker);
}

TEST_F(SetoptTest, InformationErrors) {
  long number;
  // Four ways to fail share one code: a null handle, a null destination, an unknown number within
  // the long ids, and an id whose high part is 0x500000.
  EXPECT_EQ(plix_easy_getinfo(nullptr, PLIXINFO_HTTP_CODE, &number),
            PLIXE_BAD_ARGUMENT);
  EXPECT_EQ(plix_easy_getinfo(h_, PLIXINFO_HTTP_CODE, static_cast<long*>(nullptr)),
            PLIXE_BAD_ARGUMENT);
  EXPECT_EQ(plix_easy_getinfo(h_, static_cast<PLIXINFO>(PLIXINFO_LONG + 99),
                              &number),
            PLIXE_BAD_ARGUMENT);
  EXPECT_EQ(plix_easy_getinfo(h_, static_cast<PLIXINFO>(0x500000 + 2), &number),
            PLIXE_BAD_ARGUMENT);
}

TEST(Version, TextAndRecord) {
  const char* text = plix_version();
  // The 23 characters end at the slash after OpenSSL, so the OpenSSL version itself is left open
  // here.
  EXPECT_EQ(std::strncmp(text, "divavad/7.19.6 OpenSSL/", 23), 0) << text;
  plix_version_info_data* info = plix_version_info(PLIXVERSION_NOW);
  EXPECT_EQ(info->age, 3);
  EXPECT_STREQ(info->version, "7.19.6");
  // The number packs the version with one byte per part: 7.19.6 is 0x071306, which is 463622.
  EXPECT_EQ(info->version_num, 463622u);
  // IPv6, SSL, NTLM, Largefile, and the decoder libraries built in.
  int codecs = 0;
  std::string versions;
#ifdef PLIX_HAVE_ZLIB
  codecs |= PLIX_VERSION_LIBZ;
  versions += std::string(" zlib/") + zlibVersion();
#endif
#ifdef PLIX_HAVE_BROTLI
  codecs |= PLIX_VERSION_BROTLI;
  versions += " brotli/";
#endif
#ifdef PLIX_HAVE_ZSTD
  codecs |= PLIX_VERSION_ZSTD;
  versions += std::string(" zstd/") + ZSTD_versionString();
#endif
#ifdef PLIX_USE_CARES
  // HTTP/2 is masked out because it depends on a separate build switch and is checked on its own
  // further down. The constant 0x215 has four bits set, one for each fixed feature named above.
  EXPECT_EQ(info->features & ~PLIX_VERSION_HTTP2, 0x215 | PLIX_VERSION_ASYNCHDNS | codecs);
  ASSERT_NE(info->ares, nullptr);
  EXPECT_EQ(std::strncmp(info->ares, "1.", 2), 0) << info->ares;
  EXPECT_GE(info->ares_num, 0x010000);
#else
  EXPECT_EQ(info->features & ~PLIX_VERSION_HTTP2, 0x215 | codecs);
  EXPECT_EQ(info->ares, nullptr);
#endif
#ifdef PLIX_HAVE_ZLIB
  EXPECT_STREQ(info->libz_version, zlibVersion());
#else
  EXPECT_EQ(info->libz_version, nullptr);
#endif
  // The version text ends with the decoder libraries, in this order.
  std::string full = text;
  // The search position only moves forward, so a library listed out of order is not found and the
  // test fails. A library that isn't built in must not appear anywhere in the text.
  std::size_t at = 0;
  for (const char* part : {" zlib/", " brotli/", " zstd/"}) {
    if (versions.find(part) == std::string::npos) {
      EXPECT_EQ(full.find(part), std::string::npos) << full;
      continue;
    }
    std::size_t found = full.find(part, at);
    ASSERT_NE(found, std::string::npos) << full;
    // One past the match start is enough to keep the next search from finding the same entry
    // again.
    at = found + 1;
  }
#ifdef PLIX_HAVE_ZLIB
  EXPECT_NE(full.find(std::string(" zlib/") + zlibVersion()), std::string::npos) << full;
#endif
#ifdef PLIX_WITH_NGHTTP2
  EXPECT_EQ(info->features & PLIX_VERSION_HTTP2, PLIX_VERSION_HTTP2);
  EXPECT_NE(std::strstr(text, " nghttp2/1."), nullptr) << text;
#endif
  EXPECT_EQ(std::strncmp(info->ssl_version, "OpenSSL/3.", 10), 0);
  const char* const expected[] = {"tftp", "ftp",   "telnet", "dict",
                                  "http", "file",  "https",  "ftps"};
  for (int i = 0; i < 8; ++i) EXPECT_STREQ(info->protocols[i], expected[i]);
  // The list ends with a null entry, which is how a caller walking it knows where to stop.
  EXPECT_EQ(info->protocols[8], nullptr);
}

}  // namespace
