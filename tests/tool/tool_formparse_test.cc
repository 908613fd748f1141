// -F / --form-string parsing into FormFields: names, values, "<" files,
// "@" file lists with their modifiers, the literal form, the errors, and
// the parts the option hands to the library's form builder.

#include "tool_formparse.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "capture.h"
#include "tool_config.h"
#include "tool_getparam.h"

namespace {

// Checks parse_form_spec directly, then through parse_option. The fixture holds one FormField that
// parse() empties and refills, so pointers read from it last only until the next parse. File lists
// are compared through expect_files with rows of this struct, where a null type or shown name
// means the parsed one must be null as well. OptionAnswers leaves field_ alone: it reads the part
// chain that the option stores in config_ and frees it after each row, because TearDown releases
// only field_.
struct File {
  std::string path;
  const char *type;
  const char *shown;
};

std::string text_or_null(const char *text) {
  return text ? text : "<null>";
}

class FormParse : public ::testing::Test {
 protected:
  void SetUp() override { config_.error_stream = errors_.stream(); }
  void TearDown() override { release_form_field(&field_); }

  int parse(const char *text, bool literal = false) {
    // Frees the result of the previous parse, which lets one test call this many times. On the
    // first call field_ is still all null and zero.
    release_form_field(&field_);
    return parse_form_spec(&config_, text, literal, &field_);
  }

  void expect_files(const std::vector<File> &files) {
    // Must come before the loop, which indexes field_.files by the expected count. A failed ASSERT
    // returns from this helper only, and the calling test goes on.
    ASSERT_EQ(field_.file_count, files.size());
    for (size_t i = 0; i < files.size(); i++) {
      SCOPED_TRACE(i);
      EXPECT_EQ(std::string(field_.files[i].path), files[i].path);
      EXPECT_EQ(text_or_null(field_.files[i].content_type),
                text_or_null(files[i].type));
      EXPECT_EQ(text_or_null(field_.files[i].shown_name),
                text_or_null(files[i].shown));
    }
  }

  Capture errors_;
  ToolConfig config_{};
  FormField field_{};
};

TEST_F(FormParse, Values) {
  const struct {
    const char *text;
    bool literal;
    const char *name;
    const char *value;
    bool from_file;
    const char *type;
  } kCases[] = {
      {"name=value", false, "name", "value", false, nullptr},
      {"n=", false, "n", "", false, nullptr},
      {"n=a=b", false, "n", "a=b", false, nullptr},
      {"n=text;type=text/html", false, "n", "text", false, "text/html"},
      {"n=<data.txt", false, "n", "data.txt", true, nullptr},
      {"n=<data.txt;type=a/b", false, "n", "data.txt", true, "a/b"},
      // --form-string takes everything literally.
      {"n=@file", true, "n", "@file", false, nullptr},
      {"n=<file;type=a/b", true, "n", "<file;type=a/b", false, nullptr},
  };
  // The rows show that the name ends at the first "=", so "n=a=b" gives the value "a=b". A
  // ";type=" suffix is cut off the value unless the literal form is asked for.
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    ASSERT_EQ(parse(c.text, c.literal), kFormOk);
    EXPECT_STREQ(field_.name, c.name);
    EXPECT_STREQ(field_.value, c.value);
    EXPECT_EQ(field_.value_from_file, c.from_file);
    EXPECT_EQ(text_or_null(field_.content_type), text_or_null(c.type));
    EXPECT_EQ(field_.file_count, 0u);
  }
  EXPECT_EQ(errors_.text(), "");
}

TEST_F(FormParse, FileLists) {
  ASSERT_EQ(parse("files=@a.txt,b.txt"), kFormOk);
  EXPECT_STREQ(field_.name, "files");
  // A file list fills files and leaves value null, whereas the value forms keep file_count at 0.
  EXPECT_EQ(field_.value, nullptr);
  expect_files({{"a.txt", nullptr, nullptr}, {"b.txt", nullptr, nullptr}});

  ASSERT_EQ(parse("doc=@a.txt;type=text/plain;filename=shown.txt"), kFormOk);
  expect_files({{"a.txt", "text/plain", "shown.txt"}});

  // The blank after ";" is skipped, but the one after "x/y" stays in the type. The comma ends the
  // shown name "s" and starts file "b", whose own modifiers come in the opposite order.
  ASSERT_EQ(parse("doc=@a; type=x/y ;filename=s,b;filename=t;type=p/q"),
            kFormOk);
  expect_files({{"a", "x/y ", "s"}, {"b", "p/q", "t"}});

  // An unknown modifier ends that file's modifiers; the next file still
  // follows the comma.
  ASSERT_EQ(parse("d=@a;size=3;type=x/y,b"), kFormOk);
  expect_files({{"a", nullptr, nullptr}, {"b", nullptr, nullptr}});

  // An empty path still counts as one file, and the parser raises no error for it.
  ASSERT_EQ(parse("d=@"), kFormOk);
  expect_files({{"", nullptr, nullptr}});
  EXPECT_EQ(errors_.text(), "");
}

// Each row expects one error code and exactly one warning. The limits show at their edges: a name
// of 256 characters fails while 255 passes below, and 128 characters before the slash of a type
// are too many. A type also needs text on both sides of its slash.
TEST_F(FormParse, Errors) {
  const struct {
    std::string text;
    int error;
    const char *warning;
  } kCases[] = {
      {"novalue", kFormBadField, "Warning: Illegally formatted input field!\n"},
      {"=value", kFormBadField, "Warning: Illegally formatted input field!\n"},
      {std::string(256, 'n') + "=v", kFormBadField,
       "Warning: Illegally formatted input field!\n"},
      {"f=@a;type=plain", kFormBadContentType,
       "Warning: Illegally formatted content-type field!\n"},
      {"f=@a;type=/x", kFormBadContentType,
       "Warning: Illegally formatted content-type field!\n"},
      {"f=@a;type=x/", kFormBadContentType,
       "Warning: Illegally formatted content-type field!\n"},
      {"f=@a;type=" + std::string(128, 'm') + "/x", kFormBadContentType,
       "Warning: Illegally formatted content-type field!\n"},
      // Line breaks would end the part's header lines early.
      {"a\r\nX-Injected: 1=v", kFormBadField,
       "Warning: Illegal line break in form field name!\n"},
      {"a\n=@f", kFormBadField, "Warning: Illegal line break in form field name!\n"},
      {"f=@a;filename=x\r\nX-Injected: 1", kFormBadFileList,
       "Warning: Illegal line break in form filename!\n"},
      {"f=@a,b;filename=x\ny", kFormBadFileList,
       "Warning: Illegal line break in form filename!\n"},
      {"f=@a;type=text\r\nX-Injected: 1/plain", kFormBadContentType,
       "Warning: Illegally formatted content-type field!\n"},
      {"f=@a;type=text/plain\r", kFormBadContentType,
       "Warning: Illegally formatted content-type field!\n"},
      {"f=v;type=text/plain\r\nX-Injected: 1", kFormBadContentType,
       "Warning: Illegally formatted content-type field!\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    // A new capture for each row keeps the warning of one case out of the comparison for the next.
    Capture errors;
    config_.error_stream = errors.stream();
    EXPECT_EQ(parse(c.text.c_str()), c.error);
    EXPECT_EQ(errors.text(), c.warning);
    // The capture ends with this iteration, so the config must not keep its stream.
    config_.error_stream = nullptr;
  }
  // The longest allowed name.
  EXPECT_EQ(parse((std::string(255, 'n') + "=v").c_str()), kFormOk);
}

// Through the option parser: a bad field is badly used and leaves
// nothing behind; a good one becomes one library part (files as extra
// parts under one name) and makes the request a multipart post.
TEST_F(FormParse, OptionAnswers) {
  // Rows that stop early leave the remaining members null or zero. The two bad rows thus have a
  // null name, which selects the branch that expects no part.
  const struct {
    const char *option;
    const char *argument;
    OptionError expected;
    const char *name;      // the part's name; null: no part
    const char *contents;  // first file or value
    long flags;
    const char *type;
    const char *shown;
    const char *more_contents;  // second file, or null
    const char *more_type;
  } kCases[] = {
      {"-F", "bad", OPTERR_BAD_USE},
      {"--form", "f=@a;type=bad", OPTERR_BAD_USE},
      {"-F", "name=value", OPTERR_OK, "name", "value", 0, nullptr, nullptr},
      {"-F", "n=v;type=text/x", OPTERR_OK, "n", "v", 0, "text/x", nullptr},
      {"-F", "n=<in.txt", OPTERR_OK, "n", "in.txt", PLIXPART_READ_FILE,
       nullptr, nullptr},
      {"--form-string", "n=@x;type=a/b", OPTERR_OK, "n", "@x;type=a/b", 0,
       nullptr, nullptr},
      {"-F", "doc=@a.txt;type=text/x;filename=b,c.bin", OPTERR_OK, "doc",
       "a.txt", PLIXPART_FILE, "text/x", "b", "c.bin", "text/x"},
      {"-F", "f=@d/p.GIF", OPTERR_OK, "f", "d/p.GIF", PLIXPART_FILE,
       "image/gif", nullptr},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.argument);
    // Keeps the two bad fields from writing warnings; this test looks only at the answers and the
    // parts.
    config_.mute = true;
    bool used = false;
    EXPECT_EQ(parse_option(c.option, c.argument, &used, &config_), c.expected);
    // The argument counts as consumed even when it is rejected as badly used.
    EXPECT_TRUE(used);
    const plix_httppost *part = config_.form_post;
    if (!c.name) {
      EXPECT_EQ(part, nullptr);
      EXPECT_EQ(config_.request_kind, kRequestNone);
      // Nothing was stored for a rejected field, so the cleanup at the end of the loop can be
      // skipped.
      continue;
    }
    ASSERT_NE(part, nullptr);
    // Head and tail being the same part, with no next, shows that one option added exactly one
    // part. Further files hang off more, not next.
    EXPECT_EQ(config_.form_last, part);
    EXPECT_EQ(part->next, nullptr);
    EXPECT_STREQ(part->name, c.name);
    EXPECT_STREQ(part->contents, c.contents);
    EXPECT_EQ(part->flags, c.flags);
    // "d/p.GIF" names no type and still gets image/gif, so the type comes from the extension
    // regardless of case.
    EXPECT_EQ(text_or_null(part->contenttype), text_or_null(c.type));
    EXPECT_EQ(text_or_null(part->showfilename), text_or_null(c.shown));
    if (c.more_contents) {
      ASSERT_NE(part->more, nullptr);
      EXPECT_STREQ(part->more->contents, c.more_contents);
      // In the "b,c.bin" row the second file gives no type of its own and takes over text/x from
      // the file before it. The shown name "b" is not passed on.
      EXPECT_EQ(text_or_null(part->more->contenttype), text_or_null(c.more_type));
      EXPECT_EQ(part->more->more, nullptr);
    } else {
      EXPECT_EQ(part->more, nullptr);
    }
    EXPECT_EQ(config_.request_kind, kRequestFormPost);
    // Neither TearDown nor parse() frees this chain. Both pointers and the request kind are then
    // reset, so the next row starts without a part.
    plix_formfree(config_.form_post);
    config_.form_post = config_.form_last = nullptr;
    config_.request_kind = kRequestNone;
  }
}

}  // namespace
