// The effect of every option on the settings record, the checks and
// conversions of their arguments, the warnings they give and the error
// each kind of bad use returns. Words go through parse_option the way the
// driver hands them over; the record starts with the driver's defaults.

#include <gtest/gtest.h>
#include <sys/time.h>
#include <unistd.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "capture.h"
#include "tool_config.h"
#include "parser_input.h"
#include "tool_getparam.h"

namespace {

// The state the driver gives the record before parsing.
void driver_defaults(ToolConfig *config, FILE *errors) {
  *config = ToolConfig{};
  // Set after the record is replaced as a whole, which would wipe it. The replacement also drops
  // the pointers the record held, so run_table calls end_config first.
  config->error_stream = errors;
  config->post_field_size = -1;
  config->show_error = true;
  config->max_redirs = 50;
}

// Copies a linked list into a vector in list order, so that a check can compare content and order
// at once. A null list gives an empty vector.
std::vector<std::string> list_items(const struct plix_slist *list) {
  std::vector<std::string> items;
  for (; list; list = list->next) items.push_back(list->data);
  return items;
}

// One table row: run() gets the words on a fresh record and must return expected, then check looks
// at the record. A null check means the result alone matters.
struct Case {
  const char *name;
  std::vector<std::string> words;
  OptionError expected;
  std::function<void(const ToolConfig &)> check;
  const char *warning;  // the whole error-stream text; null: anything
};

// Holds the settings record of one test. Table tests go through run_table, which renews the record
// for each row; the others drive the parser and look at config_ themselves.
class Options : public ::testing::Test {
 protected:
  void TearDown() override { plixtest::end_config(&config_); }

  // Parses the words in order, stopping at the first error.
  OptionError run(const std::vector<std::string> &words) {
    OptionError result = OPTERR_OK;
    for (size_t i = 0; i < words.size(); i++) {
      // The last word passes null, which is how {"--cookie"} reaches OPTERR_NEEDS_ARGUMENT. An
      // empty following word is passed as "", not null, so -T "" counts as a given argument.
      const char *next = i + 1 < words.size() ? words[i + 1].c_str() : nullptr;
      bool used = false;
      result = parse_option(words[i].c_str(), next, &used, &config_);
      // What earlier words set stays in the record: --capa x --ver ends with OPTERR_AMBIGUOUS, yet
      // ca_path is x.
      if (result != OPTERR_OK) break;
      // The next word was taken as the argument and must not be parsed as an option. For {"-m",
      // "1.5", "-m", "3"} the loop visits indexes 0 and 2.
      if (used) i++;
    }
    return result;
  }

  void run_table(const std::vector<Case> &cases) {
    for (const Case &c : cases) {
      SCOPED_TRACE(c.name);
      plixtest::end_config(&config_);
      Capture errors;
      driver_defaults(&config_, errors.stream());
      // A mismatch here does not end the row, so check still runs. Rows that expect an error use
      // it to show that a field kept its old value.
      EXPECT_EQ(run(c.words), c.expected);
      if (c.check) c.check(config_);
      if (c.warning) {
        // Expected texts are written in one piece, while warn() starts a new prefixed line after
        // at most 70 characters. Both sides go through unwrap so that the place of the breaks does
        // not matter. An empty expected text demands silence.
        EXPECT_EQ(plixtest::unwrap(errors.text()), plixtest::unwrap(c.warning));
      }
      // errors goes out of scope with this row, but config_ lives on until the next end_config, so
      // it must not keep a pointer to that stream.
      config_.error_stream = nullptr;
    }
  }

  ToolConfig config_{};
};

// Options that set one field from their argument or flip one flag.
TEST_F(Options, SimpleFieldsAndToggles) {
  // The no- prefix does not act alike everywhere. --no-epsv and --no-eprt set a disable_ field,
  // --no-disable-eprt clears one, and --no-sessionid and --no-keepalive set a field that the plain
  // form clears. --no-create-dirs, --no-crlf and --no-get are taken like the plain form, so the
  // flag ends up set. Rows that undo an option give both words, since the flag starts out false.
  run_table({
      {"random-file", {"--random-file", "r"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.random_file, "r"); }, ""},
      {"egd-file", {"--egd-file", "e"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.egd_file, "e"); }, ""},
      {"ciphers", {"--ciphers", "HIGH"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.cipher_list, "HIGH"); }, ""},
      {"disable-epsv then epsv", {"--disable-epsv"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.disable_epsv); }, ""},
      {"epsv undoes it", {"--disable-epsv", "--epsv"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_FALSE(c.disable_epsv); }, ""},
      {"no-epsv disables", {"--no-epsv"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.disable_epsv); }, ""},
      {"no-eprt disables", {"--no-eprt"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.disable_eprt); }, ""},
      {"disable-eprt", {"--disable-eprt", "--no-disable-eprt"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_FALSE(c.disable_eprt); }, ""},
      {"compressed", {"--compressed"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.compressed); }, ""},
      {"ftp-create-dirs", {"--ftp-create-dirs"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.ftp_create_dirs); }, ""},
      {"no-create-dirs still creates", {"--no-create-dirs"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.create_dirs); }, ""},
      {"no-crlf still converts", {"--no-crlf"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.crlf); }, ""},
      {"interface", {"--interface", "lo"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.interface_name, "lo"); }, ""},
      {"ftp-ssl family",
       {"--ftp-ssl", "--ftp-ssl-reqd", "--ftp-ssl-control"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // --ftp-ssl is also the start of the two longer names; its exact match has to win, or the
         // first word would be ambiguous.
         EXPECT_TRUE(c.ftp_ssl);
         EXPECT_TRUE(c.ftp_ssl_required);
         EXPECT_TRUE(c.ftp_ssl_control);
       },
       ""},
      {"ftp-pasv drops the active address", {"-P", "-", "--ftp-pasv"},
       OPTERR_OK, [](const ToolConfig &c) { EXPECT_EQ(c.ftp_port, nullptr); },
       ""},
      {"ftp-port and ftpport", {"--ftp-port", "a", "--ftpport", "b"},
       OPTERR_OK, [](const ToolConfig &c) { EXPECT_STREQ(c.ftp_port, "b"); },
       ""},
      {"tcp-nodelay", {"--tcp-nodelay"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.tcp_nodelay); }, ""},
      {"proxy auth flags", {"--proxy-digest", "--proxy-basic",
                            "--proxy-anyauth"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.proxy_digest);
         EXPECT_TRUE(c.proxy_basic);
         EXPECT_TRUE(c.proxy_anyauth);
       },
       ""},
      {"proxy-ntlm (the library has NTLM)", {"--proxy-ntlm"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.proxy_ntlm); }, ""},
      {"ftp-account", {"--ftp-account", "acct"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.ftp_account, "acct"); }, ""},
      {"trace-time", {"--trace-time"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.trace_time); }, ""},
      {"ignore-content-length", {"--ignore-content-length"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.ignore_content_length); }, ""},
      {"ftp-skip-pasv-ip", {"--ftp-skip-pasv-ip"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.ftp_skip_pasv_ip); }, ""},
      {"ftp-alternative-to-user", {"--ftp-alternative-to-user", "SITE x"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_STREQ(c.ftp_alternative_to_user, "SITE x");
       },
       ""},
      {"no-sessionid", {"--no-sessionid"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.disable_sessionid); }, ""},
      {"sessionid again", {"--no-sessionid", "--sessionid"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_FALSE(c.disable_sessionid); }, ""},
      {"libplix", {"--libplix", "prog.c"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.source_output_file, "prog.c"); },
       ""},
      {"raw, post301, post302", {"--raw", "--post301", "--post302"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.raw);
         EXPECT_TRUE(c.post301);
         EXPECT_TRUE(c.post302);
       },
       ""},
      {"no-keepalive", {"--no-keepalive"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.no_keepalive); }, ""},
      {"keepalive again", {"--no-keepalive", "--keepalive"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_FALSE(c.no_keepalive); }, ""},
      {"noproxy", {"--noproxy", "localhost"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.no_proxy, "localhost"); }, ""},
      {"proxy1.0 then proxy", {"--proxy1.0", "p:1"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_STREQ(c.proxy, "p:1");
         EXPECT_EQ(c.proxy_type, 1);
       },
       ""},
      {"proxy resets the type", {"--proxy1.0", "p:1", "-x", "q:2"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         // --proxy1.0 stores an address and type 1. A later -x has to put the type back to 0 along
         // with the new address, or q:2 would be used with the type meant for p:1.
         EXPECT_STREQ(c.proxy, "q:2");
         EXPECT_EQ(c.proxy_type, 0);
       },
       ""},
      {"http1.0, tlsv1, ipv6", {"-0", "-1", "-6"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // These are the tool's own codes, not protocol versions: -0 gives 1, --http1.1 gives 2,
         // --http2 gives 3 and --http2-prior-knowledge gives 5. ip_version does hold the plain 4
         // or 6.
         EXPECT_EQ(c.http_version, 1);
         EXPECT_EQ(c.ssl_version, 1);
         EXPECT_EQ(c.ip_version, 6);
       },
       ""},
      {"http2 is not taken for its longer sibling", {"--http2"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.http_version, 3); }, ""},
      {"http2-prior-knowledge", {"--http2-prior-knowledge"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.http_version, 5); }, ""},
      {"the last version option wins", {"--http2", "--http1.1"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.http_version, 2); }, ""},
      {"sslv2, sslv3, ipv4 as a cluster", {"-234"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // The letters of a cluster act from left to right: 2 sets ssl_version, 3 replaces it, and
         // 4 goes to ip_version.
         EXPECT_EQ(c.ssl_version, 3);
         EXPECT_EQ(c.ip_version, 4);
       },
       ""},
      {"append, use-ascii, fail", {"-aBf"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.ftp_append);
         EXPECT_TRUE(c.use_ascii);
         EXPECT_TRUE(c.fail_on_error);
       },
       ""},
      {"user-agent", {"-A", "agent/1"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.user_agent, "agent/1"); }, ""},
      {"cookie with = is a header value", {"-b", "a=1; b=2"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // An = in the argument makes it a cookie value, kept whole, and the file field stays
         // null.
         EXPECT_STREQ(c.cookie, "a=1; b=2");
         EXPECT_EQ(c.cookie_file, nullptr);
       },
       ""},
      {"cookie without = is a file", {"-b", "jar.txt"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // With no = the argument names a file. A leading @ also selects the file, is removed from
         // the name and beats the = rule: "@a=b.txt" gives the file a=b.txt.
         EXPECT_STREQ(c.cookie_file, "jar.txt");
         EXPECT_EQ(c.cookie, nullptr);
       },
       ""},
      {"cookie with @ is a file even with =", {"-b", "@a=b.txt"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.cookie_file, "a=b.txt"); },
       ""},
      {"cookie-jar", {"-c", "out.jar"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.cookie_jar, "out.jar"); }, ""},
      {"dump-header", {"-D", "-"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.header_file, "-"); }, ""},
      {"referer", {"-e", "http://a/"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_STREQ(c.referer, "http://a/");
         EXPECT_FALSE(c.auto_referer);
       },
       ""},
      {"referer with ;auto", {"-e", "http://a/;auto"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // The suffix ;auto is cut off before the rest is stored, and turns on auto_referer.
         EXPECT_STREQ(c.referer, "http://a/");
         EXPECT_TRUE(c.auto_referer);
       },
       ""},
      {"cacert, capath, cert-type, key, key-type, pubkey",
       {"--cacert", "ca", "--capath", "dir", "--cert-type", "DER", "--key",
        "k", "--key-type", "PEM", "--pubkey", "pub"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_STREQ(c.ca_cert, "ca");
         EXPECT_STREQ(c.ca_path, "dir");
         EXPECT_STREQ(c.cert_type, "DER");
         EXPECT_STREQ(c.key, "k");
         EXPECT_STREQ(c.key_type, "PEM");
         EXPECT_STREQ(c.public_key, "pub");
       },
       ""},
      {"cert with password", {"-E", "c.pem:secret:more"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // The cut is at the first colon, and later colons belong to the password:
         // "c.pem:secret:more" gives c.pem and secret:more.
         EXPECT_STREQ(c.cert, "c.pem");
         EXPECT_STREQ(c.key_password, "secret:more");
       },
       ""},
      {"cert without password", {"--cert", "c.pem"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_STREQ(c.cert, "c.pem");
         EXPECT_EQ(c.key_password, nullptr);
       },
       ""},
      {"pass", {"--pass", "phrase"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.key_password, "phrase"); },
       ""},
      {"engine", {"--engine", "dynamic"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_STREQ(c.engine, "dynamic");
         EXPECT_FALSE(c.list_engines);
       },
       ""},
      {"engine LIST", {"--engine", "LIST"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.list_engines); }, ""},
      {"hostpubmd5 of 32", {"--hostpubmd5", std::string(32, 'a')}, OPTERR_OK,
       [](const ToolConfig &c) {
         // The length is checked: 32 characters are stored whole, while 31 give OPTERR_BAD_USE and
         // leave the field null.
         EXPECT_EQ(std::string(c.host_public_md5), std::string(32, 'a'));
       },
       ""},
      {"hostpubmd5 of 31", {"--hostpubmd5", std::string(31, 'a')},
       OPTERR_BAD_USE,
       [](const ToolConfig &c) { EXPECT_EQ(c.host_public_md5, nullptr); }, ""},
      {"globoff, get, include", {"-gGi"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.glob_off);
         EXPECT_TRUE(c.use_http_get);
         EXPECT_TRUE(c.include_headers);
       },
       ""},
      {"no-get still gets", {"--no-get"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.use_http_get); }, ""},
      {"junk-session-cookies, insecure, list-only", {"-jkl"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.cookie_session);
         EXPECT_TRUE(c.insecure);
         EXPECT_TRUE(c.list_only);
       },
       ""},
      {"location", {"-L"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // Plain -L must leave unrestricted_auth off; --location-trusted is the form that sets
         // both fields.
         EXPECT_TRUE(c.follow_location);
         EXPECT_FALSE(c.unrestricted_auth);
       },
       ""},
      {"location-trusted", {"--location-trusted"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.follow_location);
         EXPECT_TRUE(c.unrestricted_auth);
       },
       ""},
      {"netrc and netrc-optional", {"-n", "--netrc-optional"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.netrc);
         EXPECT_TRUE(c.netrc_optional);
       },
       ""},
      {"short -N turns buffering off", {"-N"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.no_buffer); }, ""},
      {"no-buffer", {"--no-buffer"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_TRUE(c.no_buffer); }, ""},
      {"buffer turns it on again", {"-N", "--buffer"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_FALSE(c.no_buffer); }, ""},
      {"proxytunnel, remote-time", {"-pR"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.proxy_tunnel);
         EXPECT_TRUE(c.remote_time);
       },
       ""},
      {"request and http-request", {"-X", "PUT", "--http-request", "DELETE"},
       OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.custom_request, "DELETE"); },
       ""},
      {"progress-bar", {"-#"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.progress_mode, 1); }, ""},
      {"no-progress-bar", {"-#", "--no-progress-bar"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.progress_mode, 0); }, ""},
      {"disable does nothing by itself", {"--disable"}, OPTERR_OK, nullptr,
       ""},
  });
}

// http_auth is one mask. --basic, --digest and --ntlm add their bits to those already there, and
// --no-digest removes its own bit alone, so BASIC survives. --no-anyauth changes nothing; clearing
// its bits would wipe BASIC too. The support check also differs by option: --no-negotiate passes,
// while --no-proxy-negotiate is refused.
TEST_F(Options, AuthenticationBits) {
  run_table({
      {"basic, digest, ntlm", {"--basic", "--digest", "--ntlm"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // Equality rather than a bit test, so a stray extra bit fails the row too.
         EXPECT_EQ(c.http_auth, PLIXAUTH_BASIC | PLIXAUTH_DIGEST | PLIXAUTH_NTLM);
       },
       ""},
      {"no-digest clears its bit", {"--digest", "--basic", "--no-digest"},
       OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.http_auth, PLIXAUTH_BASIC); }, ""},
      {"anyauth is every bit but 16", {"--anyauth"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.http_auth, ~16L); }, ""},
      {"no-anyauth does nothing", {"--basic", "--no-anyauth"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.http_auth, PLIXAUTH_BASIC); }, ""},
      // The library reports no GSS-Negotiate and no krb4 support.
      {"negotiate is refused", {"--negotiate"}, OPTERR_NOT_SUPPORTED,
       [](const ToolConfig &c) { EXPECT_EQ(c.http_auth, 0); }, ""},
      {"no-negotiate needs no support", {"--no-negotiate"}, OPTERR_OK, nullptr,
       ""},
      {"proxy-negotiate is refused in both forms", {"--no-proxy-negotiate"},
       OPTERR_NOT_SUPPORTED, nullptr, ""},
      {"krb is refused", {"--krb", "private"}, OPTERR_NOT_SUPPORTED,
       [](const ToolConfig &c) { EXPECT_EQ(c.krb_level, nullptr); }, ""},
      {"krb4 is the same", {"--krb4", "private"}, OPTERR_NOT_SUPPORTED,
       nullptr, ""},
  });
}

// The plain number options want a digit first, which refuses "", " 3", ".5" and "-1" alike. Text
// after the digits is dropped, so "12abc" is 12. Overflow has two outcomes: a whole number that is
// too large gives OPTERR_BAD_NUMBER, while a time with a fraction is capped at LONG_MAX
// milliseconds and accepted.
TEST_F(Options, Numbers) {
  run_table({
      {"connect-timeout", {"--connect-timeout", "15"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.connect_timeout, 15); }, ""},
      {"leading value of a number", {"-m", "12abc"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.max_time, 12); }, ""},
      // Seconds with a fraction become milliseconds; whole ones stay
      // seconds, and a later whole value replaces an earlier fraction.
      {"fractional connect-timeout", {"--connect-timeout", "0.5"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.connect_timeout, 0);
         EXPECT_EQ(c.connect_timeout_ms, 500);
       }, ""},
      {"fractional max-time", {"-m", "2.0456s"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.max_time, 2);
         // The milliseconds field holds the full time: 2 * 1000 plus the first three decimals,
         // 045, makes 2045. The fourth decimal is cut off, not rounded, and the s is ignored.
         EXPECT_EQ(c.max_time_ms, 2045);
       }, ""},
      {"whole after fraction", {"-m", "1.5", "-m", "3"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.max_time, 3);
         // The 1500 from the first -m must be gone, or it would remain beside the new value of 3
         // seconds.
         EXPECT_EQ(c.max_time_ms, 0);
       }, ""},
      {"fraction saturates", {"-m", "99999999999999999999.5"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.max_time_ms, LONG_MAX); }, ""},
      {"fraction needs a leading digit", {"-m", ".5"}, OPTERR_BAD_NUMBER,
       nullptr, ""},
      {"max-redirs -1 is refused", {"--max-redirs", "-1"}, OPTERR_BAD_NUMBER,
       [](const ToolConfig &c) { EXPECT_EQ(c.max_redirs, 50); }, ""},
      {"a number must start with a digit", {"--retry", " 3"},
       OPTERR_BAD_NUMBER, nullptr, ""},
      {"empty number", {"--retry-delay", ""}, OPTERR_BAD_NUMBER, nullptr, ""},
      {"number beyond a long", {"--retry-max-time", "99999999999999999999"},
       OPTERR_BAD_NUMBER, nullptr, ""},
      {"retry family", {"--retry", "3", "--retry-delay", "5",
                        "--retry-max-time", "60"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.retry_count, 3);
         EXPECT_EQ(c.retry_delay, 5);
         EXPECT_EQ(c.retry_max_time, 60);
       },
       ""},
      {"keepalive-time", {"--keepalive-time", "7"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.keepalive_time, 7); }, ""},
      {"speed-limit alone sets speed-time 30", {"-Y", "100"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // One speed option given alone brings a default for the other: 30 for the time, 1 for the
         // limit.
         EXPECT_EQ(c.low_speed_limit, 100);
         EXPECT_EQ(c.low_speed_time, 30);
       },
       ""},
      {"speed-time alone sets speed-limit 1", {"-y", "20"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.low_speed_time, 20);
         EXPECT_EQ(c.low_speed_limit, 1);
       },
       ""},
      {"both speed options keep their values", {"-y", "20", "-Y", "100"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         // A default must not replace a given value. -y 20 leaves the limit at 1, then -Y 100
         // replaces that 1 and keeps the time at 20 instead of setting 30.
         EXPECT_EQ(c.low_speed_time, 20);
         EXPECT_EQ(c.low_speed_limit, 100);
       },
       ""},
      {"max-filesize in hexadecimal", {"--max-filesize", "0x10"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.max_filesize, 16); }, ""},
      {"max-filesize in octal", {"--max-filesize", "010"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.max_filesize, 8); }, ""},
      {"max-filesize overflow", {"--max-filesize", "9223372036854775808"},
       OPTERR_BAD_NUMBER, nullptr, ""},
      {"max-filesize largest", {"--max-filesize", "9223372036854775807"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         // This is 2^63 - 1, the largest signed 64-bit value; one more is refused. The prefix
         // picks the base: 0x10 is 16 and 010 is 8, so a leading zero changes the value.
         EXPECT_EQ(c.max_filesize, 9223372036854775807LL);
       },
       ""},
      {"continue-at offset", {"-C", "1000"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.use_resume);
         EXPECT_FALSE(c.resume_from_current);
         EXPECT_EQ(c.resume_from, 1000);
       },
       ""},
      {"continue-at dash", {"-C", "1000", "-C", "-"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // "-" puts the offset back to 0, so the 1000 given before does not linger. In the
         // overflow row use_resume is still false: a refused number must not switch resuming on.
         EXPECT_TRUE(c.use_resume);
         EXPECT_TRUE(c.resume_from_current);
         EXPECT_EQ(c.resume_from, 0);
       },
       ""},
      {"continue-at overflow", {"-C", "0xffffffffffffffffff"},
       OPTERR_BAD_NUMBER,
       [](const ToolConfig &c) { EXPECT_FALSE(c.use_resume); }, ""},
  });
}

// --limit-rate multiplies by its unit, --local-port splits a range into a start and a distance,
// and -r keeps its text unless the dash is missing. Then "500" becomes "500-", and "500,600"
// becomes "500-" as well, losing the second number; the warning of that row is null and so not
// compared.
TEST_F(Options, RatesPortsRanges) {
  const char *kUnitWarning =
      "Warning: unsupported rate unit. Use G, M, K or B!\n";
  run_table({
      {"rate in bytes", {"--limit-rate", "2000"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.send_rate, 2000);
         EXPECT_EQ(c.recv_rate, 2000);
       },
       ""},
      {"rate 10K", {"--limit-rate", "10K"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // 10 * 1024. M stands for 1048576, G for 1073741824 and B for 1; 3m and 5b show lower
         // case. The product is checked as well as the number: 9000000000 fits in 64 bits, but
         // times 1073741824 it passes 2^63 - 1 and gives OPTERR_BAD_NUMBER.
         EXPECT_EQ(c.send_rate, 10240);
         EXPECT_EQ(c.recv_rate, 10240);
       },
       ""},
      {"rate 3m", {"--limit-rate", "3m"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.recv_rate, 3 * 1048576LL); }, ""},
      {"rate 2G", {"--limit-rate", "2G"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.recv_rate, 2 * 1073741824LL); },
       ""},
      {"rate 5b", {"--limit-rate", "5b"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.recv_rate, 5); }, ""},
      {"rate unit of two letters", {"--limit-rate", "10KB"}, OPTERR_BAD_USE,
       [](const ToolConfig &c) { EXPECT_EQ(c.recv_rate, 0); }, kUnitWarning},
      {"unknown rate unit", {"--limit-rate", "10T"}, OPTERR_BAD_USE, nullptr,
       kUnitWarning},
      {"rate product beyond 64 bits", {"--limit-rate", "9000000000G"},
       OPTERR_BAD_NUMBER, nullptr, ""},
      {"local port range", {"--local-port", "4000-4010"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.local_port, 4000);
         // The field holds last minus first, 4010 - 4000 = 10. The difference has to be above 0,
         // so 4000-4000 is refused with the same warning as a backwards range.
         EXPECT_EQ(c.local_port_range, 10);
       },
       ""},
      {"local port range with blanks", {"--local-port", "4000 - 4002"},
       OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.local_port_range, 2); }, ""},
      {"one local port", {"--local-port", "4000"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.local_port, 4000);
         // A single port gives 1, not a difference of 0. Further down, 4294971296 is 2^32 + 4000:
         // cut to 32 bits it would pass as port 4000, so the size must be checked before the value
         // is narrowed.
         EXPECT_EQ(c.local_port_range, 1);
       },
       ""},
      {"local port without a number", {"--local-port", "x"}, OPTERR_BAD_USE,
       [](const ToolConfig &c) { EXPECT_EQ(c.local_port, 0); }, ""},
      {"local port range backwards", {"--local-port", "4010-4000"},
       OPTERR_BAD_USE,
       [](const ToolConfig &c) { EXPECT_EQ(c.local_port, 0); },
       "Warning: bad range input\n"},
      {"range of one port is empty", {"--local-port", "4000-4000"},
       OPTERR_BAD_USE, nullptr, "Warning: bad range input\n"},
      {"local port beyond an int", {"--local-port", "4294971296"},
       OPTERR_BAD_USE,
       [](const ToolConfig &c) { EXPECT_EQ(c.local_port, 0); }, ""},
      {"local port range ending beyond an int",
       {"--local-port", "4000-99999999999999999999"}, OPTERR_BAD_USE,
       [](const ToolConfig &c) { EXPECT_EQ(c.local_port_range, 0); }, ""},
      {"bare number range gets a dash", {"-r", "500"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.range, "500-"); },
       "Warning: A specified range MUST include at least one dash (-). "
       "Appending one for you!\n"},
      {"digits and commas without dash", {"-r", "500,600"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.range, "500-"); }, nullptr},
      {"proper ranges are kept silently", {"-r", "0-499,1000-"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.range, "0-499,1000-"); }, ""},
      {"suffix range", {"-r", "-500"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.range, "-500"); }, ""},
      {"odd characters warn but are kept", {"-r", "1-2;x"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.range, "1-2;x"); },
       "Warning: Invalid character is found in given range. A specified range "
       "MUST have only digits in 'start'-'stop'. The server's response to "
       "this request is uncertain.\n"},
  });
}

// Names match without regard to letter case, as NoCwd and ACTIVE show. An unknown name is no
// error: the file method and the CCC mode both fall back to 1 with a warning and OPTERR_OK.
TEST_F(Options, FtpMethodsAndSocks) {
  run_table({
      {"ftp-method nocwd", {"--ftp-method", "NoCwd"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.ftp_file_method, 2); }, ""},
      {"ftp-method singlecwd", {"--ftp-method", "singlecwd"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.ftp_file_method, 3); }, ""},
      {"ftp-method multicwd", {"--ftp-method", "multicwd"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.ftp_file_method, 1); }, ""},
      {"unknown ftp-method", {"--ftp-method", "odd"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.ftp_file_method, 1); },
       "Warning: unrecognized ftp file method 'odd', using default\n"},
      {"ftp-ssl-ccc defaults to passive", {"--ftp-ssl-ccc"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.ftp_ssl_ccc);
         EXPECT_EQ(c.ftp_ssl_ccc_mode, 1);
       },
       ""},
      {"ccc mode active", {"--ftp-ssl-ccc-mode", "ACTIVE", "--ftp-ssl-ccc"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_TRUE(c.ftp_ssl_ccc);
         // The mode came first, so --ftp-ssl-ccc must keep the 2 it finds instead of setting its
         // default of 1.
         EXPECT_EQ(c.ftp_ssl_ccc_mode, 2);
       },
       ""},
      {"unknown ccc mode", {"--ftp-ssl-ccc-mode", "x"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.ftp_ssl_ccc_mode, 1); },
       "Warning: unrecognized ftp CCC method 'x', using default\n"},
      {"socks4", {"--socks4", "h:1"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_STREQ(c.socks_proxy, "h:1");
         // The type codes are 4 for --socks4, 5 for --socks5 and --socks, 6 for --socks4a and 7
         // for --socks5-hostname. --socks and --socks5 are also the start of longer names and
         // resolve by exact match, while --socks5-h is long enough to be unique.
         EXPECT_EQ(c.socks_type, 4);
       },
       ""},
      {"socks4a", {"--socks4a", "h"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.socks_type, 6); }, ""},
      {"socks5 exact beats the longer names", {"--socks5", "h"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.socks_type, 5); }, ""},
      {"socks alias", {"--socks", "h"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.socks_type, 5); }, ""},
      {"socks5-hostname", {"--socks5-h", "h"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.socks_type, 7); }, ""},
  });
}

TEST_F(Options, ListsAndRequestKinds) {
  run_table({
      {"headers in order", {"-H", "A: 1", "--header", "B: 2"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // New items go to the end, so the order of the words is kept, and the short and long form
         // share one list.
         EXPECT_EQ(list_items(c.headers),
                   (std::vector<std::string>{"A: 1", "B: 2"}));
       },
       ""},
      {"quote lists", {"-Q", "NOOP", "-Q", "-DELE x", "-Q", "+SITE y"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         // The first character picks the list and is then removed: - goes to post_quote and + to
         // pre_quote. A command with neither goes to quote.
         EXPECT_EQ(list_items(c.quote), std::vector<std::string>{"NOOP"});
         EXPECT_EQ(list_items(c.post_quote),
                   std::vector<std::string>{"DELE x"});
         EXPECT_EQ(list_items(c.pre_quote),
                   std::vector<std::string>{"SITE y"});
       },
       ""},
      {"telnet options", {"-t", "TTYPE=vt100", "--telnet-option", "XDISPLOC=x"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(list_items(c.telnet_options),
                   (std::vector<std::string>{"TTYPE=vt100", "XDISPLOC=x"}));
       },
       ""},
      {"head", {"-I"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // -I sets no_body and also records the request kind. Choosing the same kind again is
         // fine, but --no-head asks for kRequestGet, and a different second choice gives the
         // warning and OPTERR_BAD_USE while the first one stays.
         EXPECT_TRUE(c.no_body);
         EXPECT_EQ(c.request_kind, kRequestHead);
       },
       ""},
      {"head twice is the same request", {"-I", "--head"}, OPTERR_OK, nullptr,
       ""},
      {"no-head after head conflicts", {"-I", "--no-head"}, OPTERR_BAD_USE,
       [](const ToolConfig &c) { EXPECT_EQ(c.request_kind, kRequestHead); },
       "Warning: You can only select one HTTP request!\n"},
      {"no-head is a GET", {"--no-head"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.request_kind, kRequestGet); }, ""},
  });
}

// -T and --url may come in either order. Each completes a node that still lacks its part, or
// starts a new one: a.txt meets u1, u2 meets the empty -T, and u3 meets c.txt.
TEST_F(Options, UploadsPairWithUrls) {
  ASSERT_EQ(run({"-T", "a.txt", "--url", "u1", "--url", "u2", "-T", "",
                 "--url", "u3", "-T", "c.txt"}),
            OPTERR_OK);
  const UrlNode *n = config_.url_list;
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->infile, "a.txt");
  EXPECT_EQ(n->flags, kNodeUploadSet | kNodeUrlSet);
  n = n->next;
  ASSERT_NE(n, nullptr);
  // An empty -T marks the node with kNodeNoUpload and stores no file. kNodeUploadSet is set all
  // the same, so the later -T c.txt does not land in this node.
  EXPECT_EQ(n->infile, nullptr);
  EXPECT_EQ(n->flags, kNodeUploadSet | kNodeNoUpload | kNodeUrlSet);
  n = n->next;
  ASSERT_NE(n, nullptr);
  EXPECT_STREQ(n->infile, "c.txt");
  EXPECT_STREQ(n->url, "u3");
  EXPECT_EQ(n->next, nullptr);
}

// --trace, --trace-ascii and -v set the same file and type fields, and the last one wins. The
// warning names the later option and comes when the type changes; a second --trace with a new file
// is silent. In the last row -s stands first, so warnings are already muted when -v is parsed.
TEST_F(Options, TraceOptionsOverrideEachOther) {
  run_table({
      {"trace", {"--trace", "t.out"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_STREQ(c.trace_file, "t.out");
         EXPECT_EQ(c.trace_type, kTraceBinary);
       },
       ""},
      {"trace-ascii over trace", {"--trace", "a", "--trace-ascii", "b"},
       OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_STREQ(c.trace_file, "b");
         EXPECT_EQ(c.trace_type, kTraceAscii);
       },
       "Warning: --trace-ascii overrides an earlier trace/verbose option\n"},
      {"trace over verbose", {"-v", "--trace", "a"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.trace_type, kTraceBinary); },
       "Warning: --trace overrides an earlier trace/verbose option\n"},
      {"verbose over trace-ascii", {"--trace-ascii", "a", "-v"}, OPTERR_OK,
       [](const ToolConfig &c) {
         // -v takes no file name and stores "%" instead; the name given to --trace-ascii must not
         // survive.
         EXPECT_STREQ(c.trace_file, "%");
         EXPECT_EQ(c.trace_type, kTracePlain);
       },
       "Warning: -v/--verbose overrides an earlier trace/verbose option\n"},
      {"the same kind twice is quiet", {"--trace", "a", "--trace", "b"},
       OPTERR_OK, nullptr, ""},
      {"silent mutes the warning", {"-s", "--trace", "a", "-v"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.trace_type, kTracePlain); }, ""},
  });
}

// The first character picks the condition: none or + gives 1, - gives 2 and = gives 3. The rest is
// a date or the name of a file whose time stamp is used. When it is neither, the option still
// returns OPTERR_OK but clears the condition to 0, even the 2 that an earlier -z had set.
TEST_F(Options, TimeConditions) {
  ScratchDir dir;
  const std::string file = dir.file("stamp");
  FILE *f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // Access time first, then modification time. Both get one fixed second, so the expected value
  // does not depend on when the test runs.
  struct timeval times[2] = {{1000000000, 0}, {1000000000, 0}};
  ASSERT_EQ(utimes(file.c_str(), times), 0);
  const char *kDateWarning =
      "Warning: Illegal date format for -z/--timecond (and not a file name). "
      "Disabling time condition. See plix_getdate(3) for valid date "
      "syntax.\n";

  run_table({
      {"plain date is if-modified-since",
       {"-z", "Sun, 06 Nov 1994 08:49:37 GMT"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.time_condition, 1);
         // The Unix time of that date. The row with the minus sign expects the same value, so the
         // sign must be taken off before the date is read.
         EXPECT_EQ(c.time_value, 784111777);
       },
       ""},
      {"plus sign", {"-z", "+Sun, 06 Nov 1994 08:49:37 GMT"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.time_condition, 1); }, ""},
      {"minus sign is if-unmodified-since",
       {"-z", "-Sun, 06 Nov 1994 08:49:37 GMT"}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.time_condition, 2);
         EXPECT_EQ(c.time_value, 784111777);
       },
       ""},
      {"equals sign with a file name", {"--time-cond", "=" + file}, OPTERR_OK,
       [](const ToolConfig &c) {
         EXPECT_EQ(c.time_condition, 3);
         EXPECT_EQ(c.time_value, 1000000000);
       },
       ""},
      {"neither date nor file clears the condition",
       {"-z", "-Sun, 06 Nov 1994 08:49:37 GMT", "-z", "=no such thing"},
       OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.time_condition, 0); },
       kDateWarning},
  });
}

// Takes one record through four --stderr options: a path that cannot be opened, two files and "-".
// Each step starts from the stream the one before left, so their order matters.
TEST_F(Options, ErrorStream) {
  ScratchDir dir;
  const std::string path = dir.file("errors.txt");
  Capture errors;
  driver_defaults(&config_, errors.stream());

  // The directories in this path do not exist, so opening fails. The warning must then go to the
  // stream still in use, which stays in place.
  EXPECT_EQ(run({"--stderr", dir.file("no/such/dir/x")}), OPTERR_OK);
  EXPECT_EQ(config_.error_stream, errors.stream());
  EXPECT_EQ(errors.text(),
            "Warning: Failed to open " + dir.file("no/such/dir/x") + "!\n");

  EXPECT_EQ(run({"--stderr", path}), OPTERR_OK);
  EXPECT_TRUE(config_.error_stream_fopened);
  FILE *first = config_.error_stream;
  EXPECT_NE(first, errors.stream());
  // The text may still sit in the stdio buffer. Finding it in the file at the end shows that the
  // stream was flushed when it was replaced.
  fputs("first", first);

  // A second file replaces (and closes) the first one.
  EXPECT_EQ(run({"--stderr", dir.file("second.txt")}), OPTERR_OK);
  // The pointers are sure to differ only if the second file is opened before the first is closed;
  // after fclose the C library may hand out the same address again.
  EXPECT_NE(config_.error_stream, first);
  EXPECT_TRUE(path_exists(dir.file("second.txt")));

  EXPECT_EQ(run({"--stderr", "-"}), OPTERR_OK);
  EXPECT_EQ(config_.error_stream, stdout);
  // stdout was not opened by the option, so the flag must go off, or a later cleanup could take it
  // for a file of its own.
  EXPECT_FALSE(config_.error_stream_fopened);
  config_.error_stream = nullptr;

  FILE *check = fopen(path.c_str(), "r");
  ASSERT_NE(check, nullptr);
  char buffer[16] = {};
  EXPECT_EQ(fread(buffer, 1, sizeof(buffer) - 1, check), 5u);
  fclose(check);
  EXPECT_STREQ(buffer, "first");
}

TEST_F(Options, WriteOutFromFile) {
  ScratchDir dir;
  const std::string path = dir.file("format");
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("code %{http_code}\r\n size %{size_download}\n", f);
  fclose(f);
  const std::string empty = dir.file("empty");
  f = fopen(empty.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // Kept in a named string because the row stores just the pointer from c_str(), which must stay
  // valid until run_table returns.
  const std::string empty_warning = "Warning: Failed to read " + empty;

  // Without @ the argument is the format itself, and its backslash and n stay two characters. An
  // empty file stores null and so also removes the "x" given before it.
  run_table({
      {"literal format", {"-w", "%{http_code}\\n"}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_STREQ(c.write_out, "%{http_code}\\n"); },
       ""},
      {"lines of a file joined", {"-w", "@" + path}, OPTERR_OK,
       [](const ToolConfig &c) {
         // The \r and \n are dropped without a replacement; the blank before size is the first
         // character of the file's second line.
         EXPECT_STREQ(c.write_out, "code %{http_code} size %{size_download}");
       },
       ""},
      {"empty file", {"-w", "x", "-w", "@" + empty}, OPTERR_OK,
       [](const ToolConfig &c) { EXPECT_EQ(c.write_out, nullptr); },
       empty_warning.c_str()},
  });
}

// -u, -U, -E and --pass leave blanks where their argument stood; other
// arguments stay as they are.
TEST_F(Options, SecretArgumentsAreBlanked) {
  Capture errors;
  driver_defaults(&config_, errors.stream());
  struct {
    std::vector<std::string> words;
    size_t secret;  // index of the word that must be blanked
  } cases[] = {
      {{"-u", "bob:pw"}, 1},
      {{"--user", "bob:pw"}, 1},
      {{"-ubob:pw"}, 0},
      {{"-U", "proxy:pw"}, 1},
      {{"-E", "c.pem:pw"}, 1},
      {{"--pass", "phrase"}, 1},
  };
  for (auto &c : cases) {
    SCOPED_TRACE(c.words[0]);
    // parse_option_in_place writes into its words, and memory from c_str() must not be changed, so
    // each word gets its own char array, ending zero byte included.
    std::vector<std::vector<char>> storage;
    for (const std::string &w : c.words)
      storage.emplace_back(w.c_str(), w.c_str() + w.size() + 1);
    char *next = storage.size() > 1 ? storage[1].data() : nullptr;
    bool used = false;
    EXPECT_EQ(parse_option_in_place(storage[0].data(), next, &used, &config_),
              OPTERR_OK);
    std::string secret_word(storage[c.secret].data());
    // The argument shares the word with its option: of "-ubob:pw" the -u stays and the six
    // characters of bob:pw become blanks.
    if (c.secret == 0)
      EXPECT_EQ(secret_word, "-u" + std::string(6, ' '));
    else
      EXPECT_EQ(secret_word, std::string(c.words[1].size(), ' '));
  }
  // The words are blanked and their storage is gone by now, so these values show that the record
  // made its own copies before the blanks went in. The key password was pw after -E, until --pass
  // replaced it.
  EXPECT_STREQ(config_.user_password, "bob:pw");
  EXPECT_STREQ(config_.proxy_user_password, "proxy:pw");
  EXPECT_STREQ(config_.key_password, "phrase");

  char word[] = "-o";
  char name[] = "file";
  bool used = false;
  EXPECT_EQ(parse_option_in_place(word, name, &used, &config_), OPTERR_OK);
  EXPECT_STREQ(name, "file");
}

// Without a terminal on standard input nobody is asked for a password.
TEST_F(Options, UserWithoutPasswordAndNoTerminal) {
  // With a terminal the option could stop to ask for the password, and the test would wait for
  // input.
  if (isatty(0)) GTEST_SKIP() << "standard input is a terminal";
  Capture errors;
  driver_defaults(&config_, errors.stream());
  EXPECT_EQ(run({"-u", "bob"}), OPTERR_OK);
  EXPECT_STREQ(config_.user_password, "bob");
}

// Each kind of failure, and the text the driver shows for it.
TEST_F(Options, ErrorKinds) {
  // --kr is ambiguous even though --krb and --krb4 behave the same here: the number of matching
  // names decides, unless one matches exactly. --capa fits one name and is accepted, and its
  // effect stays although the next word fails.
  run_table({
      {"ambiguous", {"--capa", "x", "--ver"}, OPTERR_AMBIGUOUS,
       [](const ToolConfig &c) { EXPECT_STREQ(c.ca_path, "x"); }, ""},
      {"ambiguous prefix of two aliases", {"--kr", "x"}, OPTERR_AMBIGUOUS,
       nullptr, ""},
      {"exact name wins over longer ones", {"--krb", "x"},
       OPTERR_NOT_SUPPORTED, nullptr, ""},
      {"unknown", {"--nosuch"}, OPTERR_UNKNOWN, nullptr, ""},
      {"unknown short letter", {"-W"}, OPTERR_UNKNOWN, nullptr, ""},
      {"requires parameter", {"--cookie"}, OPTERR_NEEDS_ARGUMENT, nullptr, ""},
      {"bad use", {"--local-port", "none"}, OPTERR_BAD_USE, nullptr, ""},
      {"bad number", {"--max-time", "soon"}, OPTERR_BAD_NUMBER, nullptr, ""},
      {"not supported", {"--negotiate"}, OPTERR_NOT_SUPPORTED, nullptr, ""},
  });
}

TEST(OptionTable, HasEveryEntryInOrder) {
  // An entry inserted in the middle shifts the fixed points behind it as well as this count; one
  // added at the end changes the count and leaves index 144 as it is.
  EXPECT_EQ(kOptionTableSize, 145);
  // A few fixed points of the order that short letters and abbreviations
  // depend on.
  EXPECT_STREQ(kOptionTable[0].long_name, "url");
  EXPECT_STREQ(kOptionTable[62].long_name, "proxy1.0");
  EXPECT_STREQ(kOptionTable[81].code, "E");
  EXPECT_STREQ(kOptionTable[81].long_name, "cert");
  EXPECT_STREQ(kOptionTable[115].long_name, "ftpport");
  EXPECT_STREQ(kOptionTable[136].long_name, "progress-bar");
  EXPECT_STREQ(kOptionTable[144].long_name, "http2-prior-knowledge");
}

}  // namespace
