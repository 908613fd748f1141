// The write-out formatter, fed from a fake information source: variables
// and their formats, escapes, unknown variables, and the "%" or backslash
// that ends the format.

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>

#include "capture.h"
#include "tool_writeout.h"

namespace {

// Answers information queries from fixed values; ids in `failing` fail.
struct FakeInfo {
  // An id without an entry in its map is still answered with success, as a null text, 0 or 0.0.
  // That is a different case from an id in failing.
  std::map<PLIXINFO, const char *> texts;
  std::map<PLIXINFO, long> longs;
  std::map<PLIXINFO, double> doubles;
  // Checked before the maps, so an id listed here fails even when a map has a value for it.
  std::set<PLIXINFO> failing;
  // Counts failed queries too, since it goes up before any check.
  int queries = 0;
};

// Stands in for the library's query function; context carries the FakeInfo. On an error nothing is
// written to value, so a caller must not read it then.
PLIXcode fake_reader(void *context, PLIXINFO info, void *value) {
  FakeInfo *fake = static_cast<FakeInfo *>(context);
  fake->queries++;
  if (fake->failing.count(info)) return PLIXE_BAD_ARGUMENT;
  // The type bits of the id decide whether value points to a const char *, a long or a double. A
  // store through the wrong type could write the wrong number of bytes.
  switch (info & PLIXINFO_TYPEMASK) {
    case PLIXINFO_STRING: {
      auto it = fake->texts.find(info);
      *static_cast<const char **>(value) =
          it == fake->texts.end() ? nullptr : it->second;
      return PLIXE_OK;
    }
    case PLIXINFO_LONG: {
      auto it = fake->longs.find(info);
      *static_cast<long *>(value) = it == fake->longs.end() ? 0 : it->second;
      return PLIXE_OK;
    }
    case PLIXINFO_DOUBLE: {
      auto it = fake->doubles.find(info);
      *static_cast<double *>(value) =
          it == fake->doubles.end() ? 0.0 : it->second;
      return PLIXE_OK;
    }
  }
  return PLIXE_BAD_ARGUMENT;
}

// Returns a separate object each time, so a test can erase or fail entries without touching
// another test.
FakeInfo sample_transfer() {
  FakeInfo fake;
  fake.texts[PLIXINFO_URL_EFFECTIVE] = "http://127.0.0.1/x";
  fake.texts[PLIXINFO_CONTENT_TYPE] = "text/plain";
  fake.texts[PLIXINFO_REDIRECT_URL] = "http://127.0.0.1/y";
  fake.texts[PLIXINFO_FTP_ENTRY_PATH] = "/home/ftp";
  fake.longs[PLIXINFO_HTTP_CODE] = 200;
  // A single digit, so that padding to three shows: the expected text is "007".
  fake.longs[PLIXINFO_HTTP_CONNECT] = 7;
  fake.longs[PLIXINFO_SIZE_HEADER] = 123;
  fake.longs[PLIXINFO_SIZE_REQUEST] = 45;
  fake.longs[PLIXINFO_NUM_CONNECTS] = 1;
  fake.longs[PLIXINFO_NUM_REDIRECTS] = 2;
  fake.longs[PLIXINFO_SSL_VERIFY_RESULT] = 19;
  fake.doubles[PLIXINFO_TIME_TOTAL] = 1.23456;
  // These times show rounding to three decimals: 0.0004 prints as 0.000, 0.0126 as 0.013 and
  // 0.9999 as 1.000.
  fake.doubles[PLIXINFO_TIME_NAMELOOKUP] = 0.0004;
  fake.doubles[PLIXINFO_TIME_CONNECT] = 0.0126;
  fake.doubles[PLIXINFO_TIME_APPCONNECT] = 0.5;
  fake.doubles[PLIXINFO_TIME_PRETRANSFER] = 0.9999;
  fake.doubles[PLIXINFO_TIME_STARTTRANSFER] = 1.0;
  fake.doubles[PLIXINFO_TIME_REDIRECT] = 0.25;
  fake.doubles[PLIXINFO_SIZE_DOWNLOAD] = 1048576.0;
  // Sizes print without decimals and are rounded, not cut: 10.6 becomes "11".
  fake.doubles[PLIXINFO_SIZE_UPLOAD] = 10.6;
  fake.doubles[PLIXINFO_SPEED_DOWNLOAD] = 2048.5;
  fake.doubles[PLIXINFO_SPEED_UPLOAD] = 0.0;
  return fake;
}

struct FormatCase {
  const char *format;
  const char *out;
  const char *errors;
};

// In "%%{http_code}" the first two characters make one percent sign, and the rest is then plain
// text. The row of two backslashes and an n comes out unchanged: the first two are copied as a
// pair, so the second does not start a line feed escape.
const FormatCase kFormats[] = {
    // Every variable in its own format.
    {"%{url_effective}", "http://127.0.0.1/x", ""},
    {"%{http_code}", "200", ""},
    {"%{response_code}", "200", ""},
    {"%{http_connect}", "007", ""},
    {"%{time_total}", "1.235", ""},
    {"%{time_namelookup}", "0.000", ""},
    {"%{time_connect}", "0.013", ""},
    {"%{time_appconnect}", "0.500", ""},
    {"%{time_pretransfer}", "1.000", ""},
    {"%{time_starttransfer}", "1.000", ""},
    {"%{size_header}", "123", ""},
    {"%{size_request}", "45", ""},
    {"%{size_download}", "1048576", ""},
    {"%{size_upload}", "11", ""},
    {"%{speed_download}", "2048.500", ""},
    {"%{speed_upload}", "0.000", ""},
    {"%{content_type}", "text/plain", ""},
    {"%{num_connects}", "1", ""},
    {"%{time_redirect}", "0.250", ""},
    {"%{num_redirects}", "2", ""},
    {"%{ftp_entry_path}", "/home/ftp", ""},
    {"%{redirect_url}", "http://127.0.0.1/y", ""},
    {"%{ssl_verify_result}", "19", ""},
    // Names ignore case.
    {"%{HTTP_CODE} %{Size_Download}", "200 1048576", ""},
    {"code=%{http_code}\n", "code=200\n", ""},
    // Unknown names print nothing but a message.
    {"a%{nosuch}b", "ab", "plix: unknown --write-out variable: 'nosuch'\n"},
    {"%{}", "", "plix: unknown --write-out variable: ''\n"},
    {"%{http_code }", "",
     "plix: unknown --write-out variable: 'http_code '\n"},
    {"%{http_codex}", "",
     "plix: unknown --write-out variable: 'http_codex'\n"},
    // "%" forms.
    {"100%%", "100%", ""},
    {"50%x", "50%x", ""},
    {"%{http_code", "%{http_code", ""},
    {"%{", "%{", ""},
    {"%%{http_code}", "%{http_code}", ""},
    {"%", "%", ""},
    {"x%", "x%", ""},
    // Backslash forms.
    {"a\\qb", "a\\qb", ""},
    {"\\r\\n\\t", "\r\n\t", ""},
    {"\\\\n", "\\\\n", ""},
    {"x\\", "x\\", ""},
    {"\\", "\\", ""},
    {"", "", ""},
};

TEST(WriteOut, FormatsFromTheInformation) {
  for (const auto &c : kFormats) {
    // A new source and new captures for each row keep one row's output out of the next.
    FakeInfo fake = sample_transfer();
    Capture out, errors;
    write_out_report(c.format, fake_reader, &fake, out.stream(),
                     errors.stream());
    EXPECT_EQ(out.text(), c.out) << c.format;
    EXPECT_EQ(errors.text(), c.errors) << c.format;
  }
}

TEST(WriteOut, MissingValuesPrintNothing) {
  FakeInfo fake = sample_transfer();
  fake.texts.erase(PLIXINFO_CONTENT_TYPE);  // no Content-Type: none
  // The erased text is answered with success and null, these three ids with an error. Both print
  // nothing, not even 0.000 for the time, and the final [1] shows that formatting carries on.
  fake.failing.insert(PLIXINFO_HTTP_CODE);
  fake.failing.insert(PLIXINFO_TIME_TOTAL);
  fake.failing.insert(PLIXINFO_URL_EFFECTIVE);
  Capture out, errors;
  write_out_report("[%{content_type}][%{http_code}][%{time_total}]"
                   "[%{url_effective}][%{num_connects}]",
                   fake_reader, &fake, out.stream(), errors.stream());
  EXPECT_EQ(out.text(), "[][][][][1]");
  EXPECT_EQ(errors.text(), "");
}

TEST(WriteOut, FileTransferCodeIsZeroPadded) {
  // With no entry the code is reported as 0 with success, which the three-digit format prints as
  // "000". A failed query would print nothing.
  FakeInfo fake;  // a FILE transfer has no response code
  Capture out, errors;
  write_out_report("%{http_code}\n", fake_reader, &fake, out.stream(),
                   errors.stream());
  EXPECT_EQ(out.text(), "000\n");
}

TEST(WriteOut, OnlyKnownNamesAreQueried) {
  FakeInfo fake = sample_transfer();
  Capture out, errors;
  write_out_report("%{nosuch}%%{http_code}%{size_download}", fake_reader,
                   &fake, out.stream(), errors.stream());
  // The unknown name is refused before any query, and "%%" leaves {http_code} as plain text, so
  // only size_download reaches the reader.
  EXPECT_EQ(fake.queries, 1);
  EXPECT_EQ(out.text(), "%{http_code}1048576");
}

}  // namespace
