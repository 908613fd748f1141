// Multipart forms: plix_formadd's answers to each option and its errors,
// the exact body of small forms (fixed random seed), file, buffer and
// stream parts, several files under one name, content-type guessing, the
// reader's block boundaries and plix_formget.

#include "http/formdata.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "plix/plix.h"
#include "support/rand.h"

namespace {

// Expected bodies depend on this seed: a test seeds, draws the boundaries it expects, and the
// builder is then seeded again, so it draws the same ones in the same order.
constexpr std::time_t kSeed = 1234567;

// The boundaries the builder will use after seeding with kSeed.
std::string next_boundary() {
  // The boundary comes back as a block the caller must release with plix_free, so the text is
  // copied out first. Each call also uses up random numbers: the first draw after seeding is the
  // form's own boundary, the second the inner one of a part with several files.
  char* b = Plix_FormBoundary();
  std::string text = b;
  plix_free(b);
  return text;
}

// When the build fails, header and body stay empty and size is what Plix_getFormData left there.
struct Built {
  PLIXcode result;
  std::string header;  // the Content-Type line
  std::string body;
  plix_off_t size;
};

// Builds the form and streams it through the reader in blocks of block
// bytes.
Built build(plix_httppost* form, std::size_t block = 16384,
            const char* custom = nullptr) {
  // Seeding on every call gives repeated builds of one form the same boundary, whatever the test
  // drew before. Without it only the first build could match a precomputed body.
  Plix_srand_with(kSeed);
  Built out{};
  FormItem* items = nullptr;
  out.result = Plix_getFormData(&items, form, custom, &out.size);
  // A failed build has to leave items null, which is why this path returns without cleaning
  // anything up.
  if (out.result != PLIXE_OK) {
    EXPECT_EQ(items, nullptr);
    return out;
  }
  FormReaderState state{};
  if (Plix_FormInit(&state, items) == 0) {
    std::size_t length = 0;
    // The Content-Type line is taken before the first read, so the loop below collects only the
    // body. It is assigned by length, not up to a terminating NUL.
    const char* line = Plix_formpostheader(&state, &length);
    out.header.assign(line, length);
    std::string buffer(block, '\0');
    // The count only stops a reader that never reports the end. With block 1 each byte can cost
    // one call, so a body read that way has to stay well below 100000 bytes.
    for (int guard = 0; guard < 100000; guard++) {
      std::size_t n = Plix_FormReader(buffer.data(), 1, block, &state);
      if (n == 0) break;
      EXPECT_LE(n, block);
      out.body.append(buffer.data(), n);
    }
  }
  // Once the reader has returned 0 it must no longer hold an upload file open.
  EXPECT_EQ(state.fp, nullptr);
  Plix_formclean(&items);
  EXPECT_EQ(items, nullptr);
  return out;
}

// Creates a file in the test's temporary directory and removes it on destruction. It must outlive
// each build and read of a form that names it, because adding a part records only the path. The
// name given here is also the base name that appears in filename="...".
class TempFile {
 public:
  TempFile(const char* name, const std::string& data)
      : path_(std::string(::testing::TempDir()) + name) {
    FILE* fp = std::fopen(path_.c_str(), "wb");
    std::fwrite(data.data(), 1, data.size(), fp);
    std::fclose(fp);
  }
  ~TempFile() { std::remove(path_.c_str()); }
  // Points into path_, so it is valid only while this object lives.
  const char* path() const { return path_.c_str(); }

 private:
  std::string path_;
};

// Array entries carry every value as a const char*, so a number travels as a pointer with that
// numeric value: as_value(3) is the address 3 and must never be dereferenced.
const char* as_value(long number) {
  return reinterpret_cast<const char*>(static_cast<std::intptr_t>(number));
}

// Runs each option list through PLIXFORM_ARRAY. No file needs to exist, since plix_formadd answers
// from the options alone.
TEST(FormAdd, OptionResults) {
  // Holds only the end marker, so the nested case is refused for being an array within an array
  // and not for anything inside it.
  static const plix_forms kNested[] = {{PLIXFORM_END, nullptr}};
  int stream_user = 0;
  // Any non-null pointer will do as the stream's user value, because nothing is read from it.
  const char* user = reinterpret_cast<const char*>(&stream_user);
  const struct {
    const char* what;
    // Six entries leave spare room, and the unused ones are zero-filled. Each row therefore
    // carries its own PLIXFORM_END as the explicit stop.
    plix_forms forms[6];
    PLIXFORMcode expected;
  } kCases[] = {
      {"name and value",
       {{PLIXFORM_NAME, "n"}, {PLIXFORM_CONTENTS, "v"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_OK},
      {"two files",
       {{PLIXFORM_NAME, "n"}, {PLIXFORM_FILE, "a"}, {PLIXFORM_FILE, "b"},
        {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_OK},
      {"name twice",
       {{PLIXFORM_NAME, "n"}, {PLIXFORM_NAME, "m"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_TWICE},
      {"null name", {{PLIXFORM_NAME, nullptr}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_NULL_VALUE},
      {"file content after name pointer",
       {{PLIXFORM_NAME_PTR, "n"}, {PLIXFORM_FILE_CONTENT, "f"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_TWICE},
      {"contents twice",
       {{PLIXFORM_CONTENTS, "a"}, {PLIXFORM_CONTENTS_PTR, "b"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_TWICE},
      {"file after a value",
       {{PLIXFORM_NAME, "n"}, {PLIXFORM_CONTENTS, "a"}, {PLIXFORM_FILE, "f"},
        {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_TWICE},
      {"type twice on a value",
       {{PLIXFORM_CONTENTS, "a"}, {PLIXFORM_CONTENT_TYPE, "a/b"},
        {PLIXFORM_CONTENT_TYPE, "c/d"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_TWICE},
      {"shown name twice",
       {{PLIXFORM_FILENAME, "a"}, {PLIXFORM_FILENAME, "b"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_TWICE},
      {"buffer pointer twice",
       {{PLIXFORM_BUFFER_PTR, "a"}, {PLIXFORM_BUFFER_PTR, "b"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_TWICE},
      {"name length twice",
       {{PLIXFORM_NAME_LENGTH, as_value(1)}, {PLIXFORM_NAME_LENGTH, as_value(2)},
        {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_TWICE},
      {"stream twice",
       {{PLIXFORM_STREAM, user}, {PLIXFORM_STREAM, user}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_TWICE},
      {"null stream", {{PLIXFORM_STREAM, nullptr}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_NULL_VALUE},
      {"null file", {{PLIXFORM_FILE, nullptr}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_NULL_VALUE},
      {"name without value", {{PLIXFORM_NAME, "n"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_INCOMPLETE},
      {"value without name", {{PLIXFORM_CONTENTS, "v"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_INCOMPLETE},
      {"contents length with a file",
       {{PLIXFORM_NAME, "n"}, {PLIXFORM_FILE, "f"},
        {PLIXFORM_CONTENTS_LENGTH, as_value(3)}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_INCOMPLETE},
      {"file content lent",
       {{PLIXFORM_NAME, "n"}, {PLIXFORM_FILE_CONTENT, "f"},
        {PLIXFORM_CONTENTS_PTR, "x"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_TWICE},
      {"nested array",
       {{PLIXFORM_NAME, "n"}, {PLIXFORM_ARRAY, reinterpret_cast<const char*>(kNested)},
        {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_NESTED_ARRAY},
      {"identifier 9",
       {{PLIXFORM_NAME, "n"}, {static_cast<PLIXformoption>(9), "x"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_UNKNOWN},
      {"identifier 18",
       {{static_cast<PLIXformoption>(18), "x"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_UNKNOWN},
      {"identifier 20",
       {{static_cast<PLIXformoption>(20), "x"}, {PLIXFORM_END, nullptr}},
       PLIX_FORMADD_UNKNOWN},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    plix_httppost* first = nullptr;
    plix_httppost* last = nullptr;
    // Two end markers are at work: the one in c.forms ends the array, and the one here ends the
    // call's own argument list.
    EXPECT_EQ(plix_formadd(&first, &last, PLIXFORM_ARRAY, c.forms, PLIXFORM_END),
              c.expected);
    if (c.expected == PLIX_FORMADD_OK) {
      EXPECT_NE(first, nullptr);
      // One successful call adds one list entry, even for "two files", where the second file does
      // not become a list entry of its own.
      EXPECT_EQ(first, last);
    } else {
      // A refused call must not leave a half-built part on the list. plix_formfree below is then
      // given null and has to accept it.
      EXPECT_EQ(first, nullptr);
    }
    plix_formfree(first);
  }
}

// The call's own list: lengths are longs, unknown identifiers stop it, and
// a part appends after the last one.
TEST(FormAdd, CallListAndAppending) {
  // Both pointers must start as null to mean an empty list. plix_formadd updates the pair, and
  // later calls must be given the same two.
  plix_httppost* first = nullptr;
  plix_httppost* last = nullptr;
  char name[] = "abcdef";
  // The name length cuts "abcdef" to "abc", and the contents length carries "x\0y" past its
  // embedded NUL. The L suffixes matter: variadic arguments are not converted to the type the
  // callee reads, so a plain 3 would be passed as an int.
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, name, PLIXFORM_NAME_LENGTH,
                         3L, PLIXFORM_CONTENTS, "x\0y", PLIXFORM_CONTENTS_LENGTH,
                         3L, PLIXFORM_END),
            PLIX_FORMADD_OK);
  name[0] = 'Z';  // the name was copied
  ASSERT_NE(first, nullptr);
  // Reading the name as a C string also shows that the three copied bytes were given a terminator
  // of their own.
  EXPECT_EQ(std::string(first->name), "abc");
  EXPECT_EQ(std::string(first->contents, 3), std::string("x\0y", 3));
  EXPECT_EQ(first->flags, 0);

  static char lent[] = "lent";
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME_PTR, lent,
                         PLIXFORM_CONTENTS_PTR, lent, PLIXFORM_END),
            PLIX_FORMADD_OK);
  EXPECT_EQ(first->next, last);
  // On char pointers EXPECT_EQ compares addresses, not text, so these two checks prove that the
  // caller's own storage is referenced and not copied.
  EXPECT_EQ(last->name, lent);
  EXPECT_EQ(last->contents, lent);
  // These flags mark the texts as borrowed.
  EXPECT_EQ(last->flags, PLIXPART_NAME_PTR | PLIXPART_CONTENTS_PTR);

  // The name before the unknown identifier is valid, yet the whole call must fail and leave the
  // two existing parts and the last pointer as they were.
  EXPECT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "n", 9, "x", PLIXFORM_END),
            PLIX_FORMADD_UNKNOWN);
  EXPECT_EQ(first->next, last);
  EXPECT_EQ(last->next, nullptr);
  plix_formfree(first);  // must leave the lent texts alone
  EXPECT_STREQ(lent, "lent");
}

// The guess goes by the end of the path, ignoring case and needing the dot: "photo.JPG" matches,
// plain "jpg" does not, and "dir.txt/page.html" is HTML. A file without a known extension takes
// the type of the file before it, so "notes" after "photo.JPG" is image/jpeg, while "blob" alone
// falls back to application/octet-stream.
TEST(FormAdd, ContentTypeGuess) {
  const struct {
    const char* first;
    const char* second;  // null: one file
    const char* first_type;
    const char* second_type;
  } kCases[] = {
      {"photo.JPG", "notes", "image/jpeg", "image/jpeg"},
      {"blob", nullptr, "application/octet-stream", nullptr},
      {"a.gif", "b.Jpeg", "image/gif", "image/jpeg"},
      {"dir.txt/page.html", "x.XML", "text/html", "application/xml"},
      {"jpg", nullptr, "application/octet-stream", nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.first);
    plix_httppost* first = nullptr;
    plix_httppost* last = nullptr;
    PLIXFORMcode r =
        c.second ? plix_formadd(&first, &last, PLIXFORM_NAME, "f", PLIXFORM_FILE,
                                c.first, PLIXFORM_FILE, c.second, PLIXFORM_END)
                 : plix_formadd(&first, &last, PLIXFORM_NAME, "f", PLIXFORM_FILE,
                                c.first, PLIXFORM_END);
    ASSERT_EQ(r, PLIX_FORMADD_OK);
    EXPECT_STREQ(first->contenttype, c.first_type);
    if (c.second) {
      // Further files under one name hang off the part's more pointer, while next links separate
      // parts.
      ASSERT_NE(first->more, nullptr);
      EXPECT_STREQ(first->more->contents, c.second);
      EXPECT_EQ(first->more->flags, PLIXPART_FILE);
      EXPECT_STREQ(first->more->contenttype, c.second_type);
    } else {
      EXPECT_EQ(first->more, nullptr);
    }
    plix_formfree(first);
  }
}

// The shape is 28 dashes followed by 12 lower-case hex digits, 40 characters in all. The search
// starts at index 28, so npos means that the whole tail is hex.
TEST(FormBody, BoundaryShape) {
  Plix_srand_with(kSeed);
  const std::string b = next_boundary();
  ASSERT_EQ(b.size(), 40u);
  EXPECT_EQ(b.substr(0, 28), std::string(28, '-'));
  EXPECT_EQ(b.find_first_not_of("0123456789abcdef", 28), std::string::npos);
  EXPECT_NE(next_boundary(), b);
}

TEST(FormBody, NoPartsNoBody) {
  // Both outputs start with junk, so a builder that returned early without writing them would be
  // caught. The fake pointer is never followed.
  FormItem* items = reinterpret_cast<FormItem*>(1);
  plix_off_t size = 5;
  EXPECT_EQ(Plix_getFormData(&items, nullptr, nullptr, &size), PLIXE_OK);
  EXPECT_EQ(items, nullptr);
  EXPECT_EQ(size, 0);
}

// Two text fields, one with binary contents and an extra header line,
// compared byte for byte; the size is the body's length without the
// Content-Type line, for every reader block size.
TEST(FormBody, ExactTextBody) {
  plix_httppost* first = nullptr;
  plix_httppost* last = nullptr;
  // The test keeps ownership of this list. It stays alive through every build and is released
  // after the form.
  plix_slist* headers = plix_slist_append(nullptr, "X-Extra: 1");
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "a", PLIXFORM_CONTENTS, "b",
                         PLIXFORM_END),
            PLIX_FORMADD_OK);
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "bin", PLIXFORM_CONTENTS,
                         "x\0y", PLIXFORM_CONTENTS_LENGTH, 3L,
                         PLIXFORM_CONTENT_TYPE, "application/x-b",
                         PLIXFORM_CONTENT_HEADER, headers, PLIXFORM_END),
            PLIX_FORMADD_OK);
  Plix_srand_with(kSeed);
  const std::string b = next_boundary();
  // The CR LF after a part's data belongs to the delimiter that follows, so each value is followed
  // by one that is not part of it. Part "a" takes 91 bytes, and part "bin" with the closing
  // boundary 184, which makes 275 for body and size alike.
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nb\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"bin\"\r\n"
      "Content-Type: application/x-b\r\nX-Extra: 1\r\n\r\n" +
      std::string("x\0y", 3) + "\r\n--" + b + "--\r\n";
  // Block 1 splits every delimiter, 7 and 40 cut the text at shifting places, and 16384 exceeds
  // the whole 275-byte body. The joined result must not depend on where the cuts fall.
  for (std::size_t block : {1u, 7u, 40u, 16384u}) {
    SCOPED_TRACE(block);
    Built out = build(first, block);
    ASSERT_EQ(out.result, PLIXE_OK);
    EXPECT_EQ(out.header, "Content-Type: multipart/form-data; boundary=" + b + "\r\n");
    EXPECT_EQ(out.body, expected);
    EXPECT_EQ(out.size, static_cast<plix_off_t>(expected.size()));
  }
  // The caller's line is given without a boundary or a line end; the builder appends both.
  Built custom = build(first, 16384, "Content-Type: multipart/related");
  EXPECT_EQ(custom.header, "Content-Type: multipart/related; boundary=" + b + "\r\n");
  plix_formfree(first);
  plix_slist_free_all(headers);
}

// A file part, shown under another name, and a file whose data is the
// value: file data is read when sent, counted with its size, and comes
// out of the reader on its own.
TEST(FormBody, FileParts) {
  TempFile upload("form_upload.txt", "hello\n");
  TempFile value("form_value", "inline");
  plix_httppost* first = nullptr;
  plix_httppost* last = nullptr;
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "up", PLIXFORM_FILE,
                         upload.path(), PLIXFORM_END),
            PLIX_FORMADD_OK);
  // FILENAME changes only the name that is sent. The type is still guessed from the real path, so
  // "other.bin" goes out as text/plain because the upload ends in .txt.
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "shown", PLIXFORM_FILE,
                         upload.path(), PLIXFORM_FILENAME, "other.bin", PLIXFORM_END),
            PLIX_FORMADD_OK);
  // FILE_CONTENT sends the file's bytes as an ordinary field value, so the expected part has
  // neither a filename nor a Content-Type line.
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "v", PLIXFORM_FILE_CONTENT,
                         value.path(), PLIXFORM_END),
            PLIX_FORMADD_OK);
  Plix_srand_with(kSeed);
  const std::string b = next_boundary();
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"up\"; "
      "filename=\"form_upload.txt\"\r\nContent-Type: text/plain\r\n\r\nhello\n\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"shown\"; "
      "filename=\"other.bin\"\r\nContent-Type: text/plain\r\n\r\nhello\n\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"v\"\r\n\r\ninline"
      "\r\n--" + b + "--\r\n";
  Built out = build(first);
  ASSERT_EQ(out.result, PLIXE_OK);
  EXPECT_EQ(out.body, expected);
  EXPECT_EQ(out.size, static_cast<plix_off_t>(expected.size()));

  // One read call per run of text, one per file.
  Plix_srand_with(kSeed);
  FormItem* items = nullptr;
  plix_off_t size = 0;
  ASSERT_EQ(Plix_getFormData(&items, first, nullptr, &size), PLIXE_OK);
  FormReaderState state{};
  ASSERT_EQ(Plix_FormInit(&state, items), 0);
  std::size_t length = 0;
  Plix_formpostheader(&state, &length);
  // The buffer is larger than the whole body, so a read that stops early does so at the border
  // between text and file and not for lack of room.
  char buffer[16384];
  std::size_t n = Plix_FormReader(buffer, 1, sizeof buffer, &state);
  // The first run of text ends with the blank line that closes the file part's headers.
  EXPECT_EQ(std::string(buffer, n).substr(n - 4), "\r\n\r\n");
  n = Plix_FormReader(buffer, 1, sizeof buffer, &state);
  EXPECT_EQ(std::string(buffer, n), "hello\n");
  n = Plix_FormReader(buffer, 1, sizeof buffer, &state);
  // Text resumes with the CR LF that ends the file's data. Only these two bytes are compared, as
  // the rest of the run is covered by the full body above.
  EXPECT_EQ(std::string(buffer, 2), "\r\n");
  Plix_formclean(&items);
  plix_formfree(first);
}

TEST(FormBody, SeveralFilesUnderOneName) {
  TempFile one("form_one.JPG", "111");
  TempFile two("form_two", "2222");
  plix_httppost* first = nullptr;
  plix_httppost* last = nullptr;
  // CONTENT_TYPE applies to the file named just before it. The first file keeps its guess from
  // .JPG, while the second gets text/x-two.
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "files", PLIXFORM_FILE,
                         one.path(), PLIXFORM_FILE, two.path(),
                         PLIXFORM_CONTENT_TYPE, "text/x-two", PLIXFORM_END),
            PLIX_FORMADD_OK);
  Plix_srand_with(kSeed);
  // The order of these two draws matters: the builder takes the outer boundary first, then the one
  // that separates the files.
  const std::string b = next_boundary();
  const std::string f = next_boundary();
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"files\"\r\n"
      "Content-Type: multipart/mixed, boundary=" + f + "\r\n"
      "\r\n--" + f + "\r\nContent-Disposition: attachment; filename=\"form_one.JPG\""
      "\r\nContent-Type: image/jpeg\r\n\r\n111"
      "\r\n--" + f + "\r\nContent-Disposition: attachment; filename=\"form_two\""
      "\r\nContent-Type: text/x-two\r\n\r\n2222"
      "\r\n--" + f + "--"
      "\r\n--" + b + "--\r\n";
  // A block of 5 bytes is shorter than any delimiter, so both kinds of boundary are split across
  // reads.
  Built out = build(first, 5);
  ASSERT_EQ(out.result, PLIXE_OK);
  EXPECT_EQ(out.body, expected);
  EXPECT_EQ(out.size, static_cast<plix_off_t>(expected.size()));
  plix_formfree(first);
}

// Names and file names from the caller are quoted parameters: a quote or
// backslash is escaped, CR and LF are sent as %0D and %0A, so no value
// ends the parameter or adds a header line; long names are not cut.
TEST(FormBody, QuotedParametersCannotBreakTheHeader) {
  // The quote and the backslash are part of the name on disk, so the file system has to accept
  // them.
  TempFile odd("form_o\"dd\\.txt", "x");
  const std::string long_name(5000, 'n');
  const char data[] = "d";
  const struct {
    const char* what;
    const char* name;
    const char* file;       // upload file, or none for a buffer part
    const char* shown;      // FILENAME, or none
    const char* expected;   // the Content-Disposition line
  } cases[] = {
      {"quote in the name", "a\"; x=\"y", nullptr, "b.bin",
       "form-data; name=\"a\\\"; x=\\\"y\"; filename=\"b.bin\""},
      {"CR LF in the name", "a\r\nX-Injected: 1", nullptr, "b.bin",
       "form-data; name=\"a%0D%0AX-Injected: 1\"; filename=\"b.bin\""},
      {"quote and backslash in the shown name", "f", nullptr, "q\"\\.bin",
       "form-data; name=\"f\"; filename=\"q\\\"\\\\.bin\""},
      {"line break in the shown name", "f", nullptr, "x\r\n\r\nbody",
       "form-data; name=\"f\"; filename=\"x%0D%0A%0D%0Abody\""},
      {"quote in the real file's name", "f", odd.path(), nullptr,
       "form-data; name=\"f\"; filename=\"form_o\\\"dd\\\\.txt\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    plix_httppost* first = nullptr;
    plix_httppost* last = nullptr;
    // File parts have their name copied and buffer parts lend it through NAME_PTR, so escaping is
    // exercised for both ways of holding a name. For a buffer part, c.shown is passed as the
    // BUFFER name.
    PLIXFORMcode added =
        c.file ? (c.shown ? plix_formadd(&first, &last, PLIXFORM_NAME, c.name,
                                         PLIXFORM_FILE, c.file, PLIXFORM_FILENAME,
                                         c.shown, PLIXFORM_END)
                          : plix_formadd(&first, &last, PLIXFORM_NAME, c.name,
                                         PLIXFORM_FILE, c.file, PLIXFORM_END))
               : plix_formadd(&first, &last, PLIXFORM_NAME_PTR, c.name,
                              PLIXFORM_BUFFER, c.shown, PLIXFORM_BUFFER_PTR, data,
                              PLIXFORM_BUFFER_LENGTH, 1L, PLIXFORM_END);
    ASSERT_EQ(added, PLIX_FORMADD_OK);
    Built out = build(first);
    ASSERT_EQ(out.result, PLIXE_OK);
    const std::string line = std::string("Content-Disposition: ") + c.expected + "\r\n";
    // The line is searched for with its CR LF, which proves that the header ends right after the
    // closing quote.
    EXPECT_NE(out.body.find(line), std::string::npos) << out.body;
    // The size must count the escaped text. In the CR LF case the name grows from 16 bytes to 20,
    // since each of the two characters becomes three.
    EXPECT_EQ(out.size, static_cast<plix_off_t>(out.body.size()));
    plix_formfree(first);
  }

  // Several files: each attachment's name is escaped too, and a name far
  // longer than the text buffer arrives whole with its closing quote.
  plix_httppost* first = nullptr;
  plix_httppost* last = nullptr;
  // FILENAME follows the second FILE and renames only that one; the first attachment still shows
  // its real name, escaped.
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "files", PLIXFORM_FILE,
                         odd.path(), PLIXFORM_FILE, odd.path(), PLIXFORM_FILENAME,
                         long_name.c_str(), PLIXFORM_END),
            PLIX_FORMADD_OK);
  Built out = build(first);
  ASSERT_EQ(out.result, PLIXE_OK);
  EXPECT_NE(out.body.find("Content-Disposition: attachment; "
                          "filename=\"form_o\\\"dd\\\\.txt\"\r\n"),
            std::string::npos)
      << out.body;
  EXPECT_NE(out.body.find("Content-Disposition: attachment; filename=\"" + long_name +
                          "\"\r\n"),
            std::string::npos);
  EXPECT_EQ(out.size, static_cast<plix_off_t>(out.body.size()));
  plix_formfree(first);
}

TEST(FormBody, MissingUploadFile) {
  plix_httppost* first = nullptr;
  plix_httppost* last = nullptr;
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "a", PLIXFORM_CONTENTS, "b",
                         PLIXFORM_END),
            PLIX_FORMADD_OK);
  // Adding the part succeeds because the path is not opened yet. The failure appears only when the
  // form is built, and the size is then 0 although the part before it was fine.
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "f", PLIXFORM_FILE,
                         "/nonexistent/form/file", PLIXFORM_END),
            PLIX_FORMADD_OK);
  Built out = build(first);
  EXPECT_EQ(out.result, PLIXE_READ_FAILED);
  EXPECT_EQ(out.size, 0);
  plix_formfree(first);
}

// Works like fread on a string: it hands out up to size * count bytes and erases them from the
// source, so the string is its own read position. Asked for 3 bytes at a time, "streamed" goes out
// as "str", "eam", "ed", and then 0 signals the end.
std::size_t stream_read(char* buffer, std::size_t size, std::size_t count,
                        void* user) {
  auto* source = static_cast<std::string*>(user);
  const std::size_t n = std::min(size * count, source->size());
  std::memcpy(buffer, source->data(), n);
  source->erase(0, n);
  return n;
}

// A buffer sent as a file, and a stream read through the application's
// callback and counted with its declared length.
TEST(FormBody, BufferAndStreamParts) {
  // Reading consumes this string, so the form can be streamed only once.
  std::string source = "streamed";
  const char data[] = "<x/>";
  plix_httppost* first = nullptr;
  plix_httppost* last = nullptr;
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "buf", PLIXFORM_BUFFER,
                         "doc.xml", PLIXFORM_BUFFER_PTR, data,
                         PLIXFORM_BUFFER_LENGTH, 4L, PLIXFORM_END),
            PLIX_FORMADD_OK);
  // A stream cannot be measured beforehand, so the 8 declared here is what the total size counts,
  // and it has to equal the length of "streamed".
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "s", PLIXFORM_STREAM, &source,
                         PLIXFORM_CONTENTS_LENGTH, 8L, PLIXFORM_FILENAME, "s.bin",
                         PLIXFORM_END),
            PLIX_FORMADD_OK);
  Plix_srand_with(kSeed);
  const std::string b = next_boundary();
  const std::string expected =
      "--" + b + "\r\nContent-Disposition: form-data; name=\"buf\"; "
      "filename=\"doc.xml\"\r\nContent-Type: application/xml\r\n\r\n<x/>\r\n"
      "--" + b + "\r\nContent-Disposition: form-data; name=\"s\"; "
      "filename=\"s.bin\"\r\n\r\nstreamed\r\n--" + b + "--\r\n";

  // next_boundary() above used up the first draw, so the generator is seeded again before the
  // builder takes its own.
  Plix_srand_with(kSeed);
  FormItem* items = nullptr;
  plix_off_t size = 0;
  ASSERT_EQ(Plix_getFormData(&items, first, nullptr, &size), PLIXE_OK);
  EXPECT_EQ(size, static_cast<plix_off_t>(expected.size()));
  FormReaderState state{};
  ASSERT_EQ(Plix_FormInit(&state, items), 0);
  // The callback is set between Plix_FormInit and the first read. build() offers no place for this
  // step, so the test drives the reader itself.
  state.fread_func = stream_read;
  std::size_t length = 0;
  Plix_formpostheader(&state, &length);
  std::string body;
  char buffer[3];
  for (int guard = 0; guard < 1000; guard++) {
    std::size_t n = Plix_FormReader(buffer, 1, sizeof buffer, &state);
    if (n == 0) break;
    body.append(buffer, n);
  }
  EXPECT_EQ(body, expected);
  Plix_formclean(&items);
  plix_formfree(first);
}

// Returning the full length tells plix_formget that the data was accepted.
std::size_t append_to(void* arg, const char* data, std::size_t length) {
  static_cast<std::string*>(arg)->append(data, length);
  return length;
}

// Reports one byte fewer than it was given, which plix_formget must treat as a refusal and answer
// with -1.
std::size_t refuse(void*, const char*, std::size_t length) { return length - 1; }

TEST(FormGet, SerialisesTheWholeForm) {
  // 20000 bytes exceed the 16384-byte block that build() uses by default, so the file needs at
  // least two reads there.
  TempFile upload("form_get.txt", std::string(20000, 'z'));
  plix_httppost* first = nullptr;
  plix_httppost* last = nullptr;
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "a", PLIXFORM_CONTENTS, "b",
                         PLIXFORM_END),
            PLIX_FORMADD_OK);
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "f", PLIXFORM_FILE,
                         upload.path(), PLIXFORM_END),
            PLIX_FORMADD_OK);
  Built built = build(first);
  ASSERT_EQ(built.result, PLIXE_OK);
  std::string out;
  // build() seeded the generator for its own run; seeding again gives plix_formget the same
  // boundary, so the two outputs can be compared.
  Plix_srand_with(kSeed);
  EXPECT_EQ(plix_formget(first, &out, append_to), 0);
  // Unlike the reader loop in build(), plix_formget passes on the Content-Type line ahead of the
  // body.
  EXPECT_EQ(out, built.header + built.body);
  EXPECT_EQ(plix_formget(first, nullptr, refuse), -1);
  plix_formfree(first);

  // The list was just freed, so both pointers are reset before a new form is started with them.
  first = last = nullptr;
  ASSERT_EQ(plix_formadd(&first, &last, PLIXFORM_NAME, "f", PLIXFORM_FILE,
                         "/nonexistent/form/file", PLIXFORM_END),
            PLIX_FORMADD_OK);
  // A build failure comes back as its own error code, distinct from the -1 for a refusing
  // callback.
  EXPECT_EQ(plix_formget(first, &out, append_to), PLIXE_READ_FAILED);
  plix_formfree(first);
}

}  // namespace
