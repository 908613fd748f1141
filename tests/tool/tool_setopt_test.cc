// The --libplix recorder: the line each kind of setting becomes, what is
// kept while recording is off, and the whole program write_source makes.

#include "tool_setopt.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

namespace {

// Only its address is used: one case formats it with %p and passes it as a progress callback. That
// test runs no transfer, so its signature does not matter.
int sample_function(int x) { return x; }

// Copies the recorder's linked list into strings, so the result stays valid after write_source
// drops the list. An empty record has a null head and gives an empty vector.
std::vector<std::string> recorded() {
  std::vector<std::string> lines;
  for (const plix_slist *l = recorded_source_lines(); l; l = l->next)
    lines.push_back(l->data);
  return lines;
}

// A file that cannot be opened gives an empty string, so a missing output shows up as a failed
// comparison with the expected text.
std::string read_file(const std::string &path) {
  std::ifstream in(path);
  std::stringstream all;
  all << in.rdbuf();
  return all.str();
}

// The record is reached through recorded_source_lines(), which takes no config, so its lines would
// carry over from one test to the next. TearDown therefore has to empty it.
class SetoptRecorder : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.easy_handle = plix_easy_init();
    ASSERT_NE(config_.easy_handle, nullptr);
    config_.error_stream = stderr;
    output_ = std::string(::testing::TempDir()) + "setopt_recorder.c";
    // The config holds a bare pointer into output_. The string is a member and is not changed
    // after this, so the pointer stays valid for the test body and for TearDown.
    config_.source_output_file = const_cast<char *>(output_.c_str());
  }
  void TearDown() override {
    write_source(&config_);  // drops whatever a test left recorded
    config_.source_output_file = nullptr;
    plix_easy_cleanup(config_.easy_handle);
    // Comes after write_source, which can create the file again from leftover lines. When there is
    // no file the call fails, and that result is ignored.
    std::remove(output_.c_str());
  }
  ToolConfig config_{};
  std::string output_;
};

TEST(SetoptOptionName, ComesFromTheOptionList) {
  EXPECT_STREQ(setopt_option_name(PLIXOPT_URL), "PLIXOPT_URL");
  EXPECT_STREQ(setopt_option_name(PLIXOPT_WRITEFUNCTION),
               "PLIXOPT_WRITEFUNCTION");
  EXPECT_STREQ(setopt_option_name(PLIXOPT_RESUME_FROM_LARGE),
               "PLIXOPT_RESUME_FROM_LARGE");
  // A number the list does not have gives a null pointer and no placeholder text, so a caller has
  // to test the result before printing it.
  EXPECT_EQ(setopt_option_name(static_cast<PLIXoption>(9999)), nullptr);
}

TEST_F(SetoptRecorder, LineOfEachValueKind) {
  // The handle is given this address and outlives the test body, because TearDown cleans it up.
  // Static storage keeps the object valid that long.
  static int object;
  char pointer_text[64], function_text[64];
  // The look of %p output differs between platforms, so the expected address is built with the
  // same format instead of being written out by hand.
  std::snprintf(pointer_text, sizeof pointer_text, "%p",
                static_cast<void *>(&object));
  std::snprintf(function_text, sizeof function_text, "%p",
                reinterpret_cast<void *>(&sample_function));
  // 9 characters of prefix and 400 of path make 409, so a recorder that cut its text at, say, 256
  // bytes would lose the closing quote and parenthesis.
  const std::string long_url = "http://h/" + std::string(400, 'a');

  struct Case {
    const char *what;
    // The call is stored, not made, while the table is built. The loop can then empty the record
    // first and see just the line this one call adds.
    std::function<PLIXcode()> set;
    std::string line;
  };
  const Case kCases[] = {
      {"long", [&] { return SETOPT_LONG(&config_, PLIXOPT_TIMEOUT, 30L); },
       "plix_easy_setopt(hnd, PLIXOPT_TIMEOUT, 30L);"},
      {"negative long",
       [&] { return SETOPT_LONG(&config_, PLIXOPT_LOW_SPEED_LIMIT, -5L); },
       "plix_easy_setopt(hnd, PLIXOPT_LOW_SPEED_LIMIT, -5L);"},
      {"offset",
       [&] {
         // 5000000000 is above 4294967295, so a value squeezed through a 32-bit type on the way
         // would print as a different number.
         return SETOPT_OFFSET(&config_, PLIXOPT_RESUME_FROM_LARGE,
                              static_cast<plix_off_t>(5000000000LL));
       },
       "plix_easy_setopt(hnd, PLIXOPT_RESUME_FROM_LARGE, "
       "(plix_off_t)5000000000);"},
      {"negative offset",
       [&] {
         return SETOPT_OFFSET(&config_, PLIXOPT_INFILESIZE_LARGE,
                              static_cast<plix_off_t>(-1));
       },
       "plix_easy_setopt(hnd, PLIXOPT_INFILESIZE_LARGE, (plix_off_t)-1);"},
      {"text",
       [&] { return SETOPT_TEXT(&config_, PLIXOPT_URL, "file:///x"); },
       "plix_easy_setopt(hnd, PLIXOPT_URL, \"file:///x\");"},
      // Texts are C string literals: a quote cannot end the literal and a
      // line feed or other byte cannot break the line.
      {"text with quote, backslash and line feed",
       [&] { return SETOPT_TEXT(&config_, PLIXOPT_USERAGENT, "a\"b\\c\nd"); },
       "plix_easy_setopt(hnd, PLIXOPT_USERAGENT, \"a\\\"b\\\\c\\nd\");"},
      {"text that tries to add code",
       [&] {
         // The literal is split between the question marks so that this source does not itself
         // contain the trigraph for a backslash. The recorder escapes both marks to keep the
         // generated program free of it too. Bytes 0x01 and 0xff become \001 and \377: an octal
         // escape ends after three digits, while a hex escape would also swallow hex digits that
         // follow it.
         return SETOPT_TEXT(&config_, PLIXOPT_URL,
                            "x\"); system(\"id\"); (\"?" "?/\x01\xff");
       },
       "plix_easy_setopt(hnd, PLIXOPT_URL, "
       "\"x\\\"); system(\\\"id\\\"); (\\\"\\?\\?/\\001\\377\");"},
      {"empty text",
       [&] { return SETOPT_TEXT(&config_, PLIXOPT_ENCODING, ""); },
       "plix_easy_setopt(hnd, PLIXOPT_ENCODING, \"\");"},
      {"no text", [&] { return SETOPT_TEXT(&config_, PLIXOPT_PROXY, nullptr); },
       "plix_easy_setopt(hnd, PLIXOPT_PROXY, NULL);"},
      // A long text is written whole, its literal closed.
      {"long text",
       [&] { return SETOPT_TEXT(&config_, PLIXOPT_URL, long_url.c_str()); },
       "plix_easy_setopt(hnd, PLIXOPT_URL, \"" + long_url + "\");"},
      {"pointer",
       [&] { return SETOPT_OBJECT(&config_, PLIXOPT_WRITEDATA, &object); },
       std::string("/* plix_easy_setopt(hnd, PLIXOPT_WRITEDATA, ") +
           pointer_text + "); [REMARK] */"},
      {"no pointer",
       [&] { return SETOPT_OBJECT(&config_, PLIXOPT_HTTPHEADER, nullptr); },
       "plix_easy_setopt(hnd, PLIXOPT_HTTPHEADER, NULL);"},
      {"function",
       [&] {
         // An address from this process means nothing in the generated program, so the expected
         // line is a C comment marked [REMARK]. A null pointer has a portable spelling and stays
         // live code.
         return SETOPT_FUNCTION(&config_, PLIXOPT_PROGRESSFUNCTION,
                                &sample_function);
       },
       std::string("/* plix_easy_setopt(hnd, PLIXOPT_PROGRESSFUNCTION, ") +
           function_text + "); [REMARK] */"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.what);
    write_source(&config_);  // start from an empty record
    EXPECT_EQ(c.set(), PLIXE_OK);
    // Comparing with a one-element vector checks the text and also that the call added exactly one
    // line.
    EXPECT_EQ(recorded(), std::vector<std::string>{c.line});
  }

  // A null function pointer is written as NULL.
  write_source(&config_);
  SetoptValue none;
  none.pointer = nullptr;
  EXPECT_EQ(record_setopt(&config_, kSetoptPointer, PLIXOPT_DEBUGFUNCTION,
                          none),
            PLIXE_OK);
  EXPECT_EQ(recorded(), std::vector<std::string>{
                            "plix_easy_setopt(hnd, PLIXOPT_DEBUGFUNCTION, "
                            "NULL);"});
}

TEST_F(SetoptRecorder, NothingIsRecordedWithoutAnOutputFile) {
  config_.source_output_file = nullptr;
  // Recording that is switched off counts as success, so callers can add lines without first
  // testing whether an output file is set.
  EXPECT_EQ(record_source_line(&config_, "PLIX *hnd = plix_easy_init();"),
            PLIXE_OK);
  EXPECT_EQ(SETOPT_TEXT(&config_, PLIXOPT_URL, "file:///x"), PLIXE_OK);
  EXPECT_EQ(SETOPT_LONG(&config_, PLIXOPT_TIMEOUT, 3L), PLIXE_OK);
  EXPECT_EQ(recorded_source_lines(), nullptr);
}

TEST_F(SetoptRecorder, TheLibraryResultIsPassedOn) {
  // An option the library refuses still gets its line; the caller sees the
  // library's result.
  EXPECT_EQ(SETOPT_LONG(&config_, PLIXOPT_SSL_VERIFYHOST, 7L),
            plix_easy_setopt(config_.easy_handle, PLIXOPT_SSL_VERIFYHOST, 7L));
  // The comparison call above goes straight to the library and records nothing, so the count is 1
  // and not 2.
  EXPECT_EQ(recorded().size(), 1u);
}

// The file is compared byte for byte, so a change to the frame text or the indent in write_source
// needs the same change here. Lines come out in the order they were recorded, which the program
// depends on: hnd must be declared before the settings use it, and the perform line must precede
// the cleanup line.
TEST_F(SetoptRecorder, WholeProgram) {
  ASSERT_EQ(record_source_line(&config_, "PLIX *hnd = plix_easy_init();"),
            PLIXE_OK);
  SETOPT_TEXT(&config_, PLIXOPT_URL, "file:///tmp/a b");
  SETOPT_LONG(&config_, PLIXOPT_NOPROGRESS, 1L);
  SETOPT_OFFSET(&config_, PLIXOPT_RESUME_FROM_LARGE,
                static_cast<plix_off_t>(10));
  // This is only text for the generated program. No transfer runs in this test, so the path in the
  // URL need not exist.
  record_source_line(&config_, "ret = plix_easy_perform(hnd);");
  record_source_line(&config_, "plix_easy_cleanup(hnd);");
  // The file is read back right after this call, so its content must be complete by the time
  // write_source returns.
  write_source(&config_);

  EXPECT_EQ(recorded_source_lines(), nullptr);
  EXPECT_EQ(
      read_file(output_),
      "/********* Sample code generated by the plix command line tool "
      "**********\n"
      " * Lines with [REMARK] below might need to be modified to make this "
      "code \n"
      " * usable. Add error code checking where appropriate.\n"
      " * Compile this with a suitable header include path. Then link with \n"
      " * libplix.\n"
      " * If you use any *_LARGE options, make sure your compiler figure\n"
      " * out the correct size for the plix_off_t variable.\n"
      " * Read the details for all plix_easy_setopt() options online on:\n"
      " * the manual page plix_options(3): man 3 plix_options\n"
      " ***********************************************************************"
      "*/\n"
      "#define _FILE_OFFSET_BITS 64 /* for pre libplix 7.19.0 plix_off_t "
      "magic */\n"
      "#include <plix/plix.h>\n"
      "\n"
      "int main(int argc, char *argv[])\n"
      "{\n"
      "  PLIXcode ret;\n"
      "  PLIX *hnd = plix_easy_init();\n"
      "  plix_easy_setopt(hnd, PLIXOPT_URL, \"file:///tmp/a b\");\n"
      "  plix_easy_setopt(hnd, PLIXOPT_NOPROGRESS, 1L);\n"
      "  plix_easy_setopt(hnd, PLIXOPT_RESUME_FROM_LARGE, (plix_off_t)10);\n"
      "  ret = plix_easy_perform(hnd);\n"
      "  plix_easy_cleanup(hnd);\n"
      "  return (int)ret;\n"
      "}\n"
      "/**** End of sample code ****/\n");
}

TEST_F(SetoptRecorder, UnwritableFileWarnsAndDropsTheRecord) {
  char *stream_buffer = nullptr;
  size_t stream_size = 0;
  // The stream allocates stream_buffer itself. The pointer and size are dependable only after a
  // flush or close, so fclose comes before the text is copied, and the buffer is released with
  // free afterwards.
  FILE *errors = open_memstream(&stream_buffer, &stream_size);
  ASSERT_NE(errors, nullptr);
  config_.error_stream = errors;
  // A missing directory makes the open fail for every user, including root, whom a read-only file
  // would not stop.
  const std::string bad = "/nonexistent-dir/out.c";
  config_.source_output_file = const_cast<char *>(bad.c_str());
  record_source_line(&config_, "PLIX *hnd = plix_easy_init();");
  write_source(&config_);
  std::fclose(errors);
  const std::string warning(stream_buffer, stream_size);
  std::free(stream_buffer);
  // TearDown calls write_source with this config. By then errors is closed and bad is destroyed,
  // so both fields must point at lasting objects again before the body ends.
  config_.error_stream = stderr;
  config_.source_output_file = const_cast<char *>(output_.c_str());
  EXPECT_NE(warning.find("Failed to open /nonexistent-dir/out.c to write "
                         "libplix code!"),
            std::string::npos)
      << warning;
  EXPECT_EQ(recorded_source_lines(), nullptr);
}

// ---- the settings a kept handle holds ----

class SetoptMemo : public ::testing::Test {
 protected:
  void SetUp() override {
    config_.easy_handle = plix_easy_init();
    ASSERT_NE(config_.easy_handle, nullptr);
    config_.error_stream = stderr;
    // Notes belong to the one handle named here. Without this call the tests that expect a
    // remembered value would have no handle to find it under.
    setopt_remember(config_.easy_handle);
  }
  void TearDown() override {
    // Forgetting comes before the cleanup. A later handle could be given the freed address, and
    // the old notes would then pass for its settings.
    setopt_remember(nullptr);
    plix_easy_cleanup(config_.easy_handle);
  }
  static SetoptValue text(const char *t) {
    SetoptValue v;
    v.pointer = t;
    return v;
  }
  // Fills the same member as text(), so the value does not say which kind it is. setopt_known gets
  // no kind either and has to tell from the option whether to compare content or address.
  static SetoptValue list(struct plix_slist *l) {
    SetoptValue v;
    v.pointer = l;
    return v;
  }
  static SetoptValue number(long n) {
    SetoptValue v;
    v.number = n;
    return v;
  }
  // Answers only whether the value is remembered. ignored starts without a value and is not read;
  // a test that needs the stored result calls setopt_known itself.
  bool known(PLIXoption option, SetoptValue value) {
    PLIXcode ignored;
    return setopt_known(&config_, option, value, &ignored);
  }
  ToolConfig config_{};
};

TEST_F(SetoptMemo, TextsByContentOtherPointersByIdentity) {
  char agent[] = "first";
  setopt_note(&config_, PLIXOPT_USERAGENT, text(agent), PLIXE_OK);
  EXPECT_TRUE(known(PLIXOPT_USERAGENT, text("first")));
  agent[0] = 'F';  // the same buffer with another text is another value
  EXPECT_FALSE(known(PLIXOPT_USERAGENT, text(agent)));
  EXPECT_FALSE(known(PLIXOPT_USERAGENT, text(nullptr)));

  setopt_note(&config_, PLIXOPT_PROXY, text(nullptr), PLIXE_OK);
  // Null and the empty string are different values: a note for one must not answer for the other.
  EXPECT_TRUE(known(PLIXOPT_PROXY, text(nullptr)));
  EXPECT_FALSE(known(PLIXOPT_PROXY, text("")));

  // The library keeps a list and reads it itself: only the pointer counts.
  struct plix_slist *headers = plix_slist_append(nullptr, "A: 1");
  setopt_note(&config_, PLIXOPT_HTTPHEADER, list(headers), PLIXE_OK);
  EXPECT_TRUE(known(PLIXOPT_HTTPHEADER, list(headers)));
  // Both lists are alive at once, so their addresses differ although their content is equal.
  // Freeing the first one earlier could let the second take over its address and turn the expected
  // miss into a hit.
  struct plix_slist *other = plix_slist_append(nullptr, "A: 1");
  EXPECT_FALSE(known(PLIXOPT_HTTPHEADER, list(other)));
  plix_slist_free_all(headers);
  plix_slist_free_all(other);

  setopt_note(&config_, PLIXOPT_TIMEOUT, number(5), PLIXE_OK);
  EXPECT_TRUE(known(PLIXOPT_TIMEOUT, number(5)));
  EXPECT_FALSE(known(PLIXOPT_TIMEOUT, number(6)));
}

TEST_F(SetoptMemo, SettingsWithSideEffectsAreNeverPassedOver) {
  struct Case {
    PLIXoption option;
    SetoptValue value;
  };
  const Case kCases[] = {
      {PLIXOPT_URL, text("http://h/")},  {PLIXOPT_REFERER, text("r")},
      {PLIXOPT_COOKIEFILE, text("c")},   {PLIXOPT_UPLOAD, number(0)},
      {PLIXOPT_NOBODY, number(1)},       {PLIXOPT_POSTFIELDS, text("a=1")},
      {PLIXOPT_HTTPPOST, text(nullptr)}, {PLIXOPT_DIRLISTONLY, number(0)},
      {PLIXOPT_TRANSFERTEXT, number(0)}, {PLIXOPT_APPEND, number(0)},
      {PLIXOPT_SSLENGINE, text("e")},    {PLIXOPT_DNS_SERVERS, text("1.2.3.4")},
  };
  for (const Case &c : kCases) {
    // The value is noted as successfully set and then asked for unchanged, which is a hit for
    // options such as PLIXOPT_TIMEOUT. The miss therefore comes from the option itself, and
    // setopt_per_url has to agree about it.
    setopt_note(&config_, c.option, c.value, PLIXE_OK);
    EXPECT_FALSE(known(c.option, c.value)) << setopt_option_name(c.option);
    EXPECT_TRUE(setopt_per_url(c.option)) << setopt_option_name(c.option);
  }
}

TEST_F(SetoptMemo, OptionsThatShareAPlaceForgetEachOther) {
  // Both store the time limit: after the second, the first's value is no
  // longer what the handle holds.
  const struct {
    // The first two rows run in opposite directions, plain option first and then the MILLIS one
    // first, so forgetting has to work both ways.
    PLIXoption first, second;
    SetoptValue first_value, second_value;
  } kCases[] = {
      {PLIXOPT_TIMEOUT, PLIXOPT_TIMEOUT_MILLIS, number(5), number(300)},
      {PLIXOPT_CONNECTTIMEOUT_MILLIS, PLIXOPT_CONNECTTIMEOUT, number(300),
       number(5)},
      {PLIXOPT_USERPWD, PLIXOPT_LOGIN_NAME, text("u:p"), text("v")},
  };
  for (const auto &c : kCases) {
    setopt_note(&config_, c.first, c.first_value, PLIXE_OK);
    // After 5 and then 300, a memory that still reported 5 as set would make a caller skip the
    // call needed to bring it back, leaving 300 in force.
    setopt_note(&config_, c.second, c.second_value, PLIXE_OK);
    EXPECT_FALSE(known(c.first, c.first_value))
        << setopt_option_name(c.first);
    EXPECT_TRUE(known(c.second, c.second_value))
        << setopt_option_name(c.second);
  }
}

TEST_F(SetoptMemo, ResultsAndHandles) {
  // A refusal is given back as it was; a setting that ran out of memory
  // may have emptied the option and is made again.
  setopt_note(&config_, PLIXOPT_SSL_VERIFYHOST, number(7), PLIXE_INIT_FAILED);
  // Starts as a value other than the expected one, so the later check proves that setopt_known
  // stored the refusal.
  PLIXcode result = PLIXE_OK;
  EXPECT_TRUE(
      setopt_known(&config_, PLIXOPT_SSL_VERIFYHOST, number(7), &result));
  EXPECT_EQ(result, PLIXE_INIT_FAILED);
  setopt_note(&config_, PLIXOPT_RANGE, text("1-2"), PLIXE_NO_MEMORY);
  EXPECT_FALSE(known(PLIXOPT_RANGE, text("1-2")));

  // Only the remembered handle is remembered, and only until forgotten.
  setopt_note(&config_, PLIXOPT_TIMEOUT, number(5), PLIXE_OK);
  ToolConfig other{};
  other.easy_handle = plix_easy_init();
  EXPECT_FALSE(setopt_known(&other, PLIXOPT_TIMEOUT, number(5), &result));
  plix_easy_cleanup(other.easy_handle);
  // Naming the same handle again also empties the memory, although the handle itself still holds
  // 5. The cost is one repeated setting, not a wrong one.
  setopt_remember(config_.easy_handle);
  EXPECT_FALSE(known(PLIXOPT_TIMEOUT, number(5)));
}

TEST_F(SetoptMemo, WholeSetsArePassedOverOnlyForTheSameSettings) {
  // setopt_begin_transfer decides setopt_unchanged by comparing the run's settings with those of
  // the last completed set, and setopt_end_transfer reports whether this set was completed. The
  // calls must therefore stay in pairs.
  setopt_begin_transfer(&config_);
  EXPECT_FALSE(setopt_unchanged);  // nothing was set before
  setopt_end_transfer(&config_, true);
  setopt_begin_transfer(&config_);
  EXPECT_TRUE(setopt_unchanged);
  setopt_end_transfer(&config_, true);

  config_.max_time = 5;  // any change of the run's settings
  setopt_begin_transfer(&config_);
  EXPECT_FALSE(setopt_unchanged);
  setopt_end_transfer(&config_, false);  // a setting failed
  // The settings equal those of the previous round, but that round ended with false. The handle
  // may hold only part of them, so it cannot count as unchanged.
  setopt_begin_transfer(&config_);
  EXPECT_FALSE(setopt_unchanged);
  setopt_end_transfer(&config_, true);

  char source[] = "out.c";  // recording needs every setting
  config_.source_output_file = source;
  setopt_begin_transfer(&config_);
  EXPECT_FALSE(setopt_unchanged);
  setopt_end_transfer(&config_, true);
  // Nothing differs from the round before, which ended with true, yet the flag stays false:
  // skipped settings would be missing from the recorded program.
  setopt_begin_transfer(&config_);
  EXPECT_FALSE(setopt_unchanged);
  setopt_end_transfer(&config_, true);
  config_.source_output_file = nullptr;
}

// What reaches the library through the remembered handle: a file:// URL
// transferred again after changed and unchanged settings. As in the driver,
// every value that is not set per URL comes from the run's settings.
TEST_F(SetoptMemo, TheHandleHoldsWhatEachTransferAsksFor) {
  const std::string path =
      std::string(::testing::TempDir()) + "setopt_memo.txt";
  {
    // The inner block destroys the stream, which flushes and closes the file before the first
    // transfer reads it.
    std::ofstream out(path);
    out << "abcdef";
  }
  const std::string url = "file://" + path;
  // One string serves all the transfers. If setting PLIXOPT_WRITEDATA is passed over, the handle
  // still holds the address from an earlier call, so the object must not move.
  std::string got;
  // The unary plus turns the captureless lambda into a plain function pointer. Returning size *
  // count reports the whole block as taken.
  auto write = +[](char *data, size_t size, size_t count, void *user) {
    static_cast<std::string *>(user)->append(data, size * count);
    return size * count;
  };
  auto transfer = [&](plix_off_t resume) {
    // The run's settings change before setopt_begin_transfer, which compares them. Changed later,
    // a new offset could be taken for the old one and never reach the handle.
    config_.use_resume = resume != 0;
    config_.resume_from = resume;
    got.clear();
    setopt_begin_transfer(&config_);
    SETOPT_TEXT(&config_, PLIXOPT_URL, url.c_str());
    SETOPT_FUNCTION(&config_, PLIXOPT_WRITEFUNCTION, write);
    SETOPT_OBJECT(&config_, PLIXOPT_WRITEDATA, &got);
    // Zero is passed explicitly when there is no resume. The handle keeps its last offset, so
    // leaving the call out after transfer(2) would make transfer(0) deliver "cdef" again.
    SETOPT_OFFSET(&config_, PLIXOPT_RESUME_FROM_LARGE,
                  config_.use_resume ? config_.resume_from : 0);
    setopt_end_transfer(&config_, true);
    EXPECT_EQ(plix_easy_perform(config_.easy_handle), PLIXE_OK);
    return got;
  };
  EXPECT_EQ(transfer(2), "cdef");
  // The same settings a second time: calls may be passed over here, and the bytes must still
  // match. The next two transfers then prove that a changed offset gets through, down to 0 and up
  // to 4.
  EXPECT_EQ(transfer(2), "cdef");
  EXPECT_EQ(transfer(0), "abcdef");
  EXPECT_EQ(transfer(4), "ef");
  std::remove(path.c_str());
}

}  // namespace
