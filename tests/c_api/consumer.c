/* A C99 program that uses the library only through its public headers, as
 * an application would. Built once against the shared and once against the
 * static library; it exits non-zero and names the check that failed when a
 * result differs from what the interface promises. */

#include <plix/plix.h>
#include <plix/multi.h>
#include <plix/mprintf.h>

#include <stdio.h>
#include <string.h>

/* CHECK adds to this count and lets the run go on, so one run can report several failures; main
   turns a non-zero count into exit status 1. */
static int failures = 0;

/* The do/while (0) wrapper makes the macro a single statement that takes a semicolon, which the
   unbraced loops in check_texts rely on. cond is evaluated once, and #cond prints its source text. */
#define CHECK(cond)                                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, \
              #cond);                                                \
      ++failures;                                                    \
    }                                                                \
  } while (0)

/* Treats a null result as a mismatch instead of handing it to strcmp. Both texts are printed here
   because CHECK itself can show just the expression and its line. */
static int same_text(const char *got, const char *want) {
  if (got != NULL && strcmp(got, want) == 0) return 1;
  fprintf(stderr, "  got \"%s\", want \"%s\"\n", got ? got : "(null)", want);
  return 0;
}

/* The headers' constants and types, checked where the compiler can. */
typedef char off_t_is_64_bits[sizeof(plix_off_t) == 8 ? 1 : -1];
/* A false condition gives the array type a size of -1, which a compiler must reject; C99 has no
   _Static_assert. */
typedef char url_takes_an_object[(PLIXOPT_URL >= PLIXOPTTYPE_OBJECTPOINT &&
                                  PLIXOPT_URL < PLIXOPTTYPE_FUNCTIONPOINT)
                                     ? 1 : -1];
/* The minor and patch numbers take eight bits each: 7.21.3 would pack to 0x071503. */
typedef char version_num_matches[PLIX_VERSION_NUM ==
                                         ((PLIX_VERSION_MAJOR << 16) |
                                          (PLIX_VERSION_MINOR << 8) |
                                          PLIX_VERSION_PATCH)
                                     ? 1 : -1];

/* Has the write callback's signature and claims the whole block as taken. main sets it as an
   option but starts no transfer. */
static size_t discard(char *data, size_t size, size_t count, void *user) {
  (void)data;
  (void)user;
  return size * count;
}

static void check_texts(void) {
  static const struct {
    PLIXcode code;
    const char *text;
  } easy[] = {
      {PLIXE_OK, "No error"},
      {PLIXE_NO_MEMORY, "Out of memory"},
      {PLIXE_BAD_URL, "URL using bad/illegal format or missing URL"},
      {(PLIXcode)4, "Unknown error"},
      {(PLIXcode)87, "Unknown error"},
  };
  static const struct {
    PLIXMcode code;
    const char *text;
  } multi[] = {
      {PLIXM_CALL_AGAIN, "Please call plix_multi_perform() soon"},
      {PLIXM_OK, "No error"},
      {PLIXM_INVALID_EASY, "Invalid easy handle"},
  };
  static const struct {
    PLIXSHcode code;
    const char *text;
  } share[] = {
      {PLIXSH_OK, "No error"},
      {PLIXSH_NO_MEMORY, "Out of memory"},
      {(PLIXSHcode)5, "PLIXSHcode unknown"},
  };
  size_t i;

  /* Compiled applications carry the numbers, not the names, so these values are part of the
     interface. */
  CHECK(PLIXE_NO_MEMORY == 27 && PLIXM_CALL_AGAIN == -1);
  for (i = 0; i < sizeof easy / sizeof easy[0]; ++i)
    CHECK(same_text(plix_easy_strerror(easy[i].code), easy[i].text));
  for (i = 0; i < sizeof multi / sizeof multi[0]; ++i)
    CHECK(same_text(plix_multi_strerror(multi[i].code), multi[i].text));
  for (i = 0; i < sizeof share / sizeof share[0]; ++i)
    CHECK(same_text(plix_share_strerror(share[i].code), share[i].text));
}

static void check_printf(void) {
  char buffer[64];
  char *text;
  plix_off_t big = (plix_off_t)5000000000LL;

  /* The result is the length without the terminator: 1 + 5 + 3 + 4 + 10 characters for the fields
     and 4 bars make 27. The big value exceeds 32 bits, so a conversion that read just an int would
     print another number. */
  CHECK(plix_msnprintf(buffer, sizeof buffer, "%s|%5d|%-3d|%#x|%Od", "a", 42,
                       7, 255, big) == 27);
  CHECK(same_text(buffer, "a|   42|7  |0xff|5000000000"));
  /* A bounded call stops at the size and still terminates the text. */
  CHECK(plix_msnprintf(buffer, 5, "abcdefgh") == 5);
  /* Five bytes hold four characters and the terminator. The call above returned 5, where C99's
     snprintf would return the full length, 8. */
  CHECK(same_text(buffer, "abcd"));

  text = plix_maprintf("%s=%d%%", "rate", 100);
  CHECK(same_text(text, "rate=100%"));
  plix_free(text);
  text = plix_maprintf("%s", "");
  /* Formatting nothing must still allocate an empty string, so that it can be told from a null
     result. */
  CHECK(text != NULL && text[0] == '\0');
  plix_free(text);
}

static void check_slist(void) {
  struct plix_slist *list = NULL;
  struct plix_slist *next;
  char header[] = "X-One: 1";

  next = plix_slist_append(list, header);
  CHECK(next != NULL);
  list = next;
  header[0] = 'Y'; /* the list holds its own copy */
  next = plix_slist_append(list, "X-Two: 2");
  /* Appending to a non-empty list returns the same head, so a pointer kept by the caller stays
     valid. */
  CHECK(next == list);
  CHECK(list != NULL && same_text(list->data, "X-One: 1"));
  CHECK(list != NULL && list->next != NULL &&
        same_text(list->next->data, "X-Two: 2") && list->next->next == NULL);
  plix_slist_free_all(list);
}

int main(void) {
  PLIX *handle;
  const char *version;

  CHECK(plix_global_init(PLIX_GLOBAL_ALL) == PLIXE_OK);

  handle = plix_easy_init();
  CHECK(handle != NULL);
  if (handle != NULL) {
    CHECK(plix_easy_setopt(handle, PLIXOPT_URL, "x") == PLIXE_OK);
    CHECK(plix_easy_setopt(handle, PLIXOPT_VERBOSE, 0L) == PLIXE_OK);
    CHECK(plix_easy_setopt(handle, PLIXOPT_WRITEFUNCTION, discard) ==
          PLIXE_OK);
    plix_easy_cleanup(handle);
  }
  plix_easy_cleanup(NULL);

  version = plix_version();
  /* Adjacent literals join into one prefix, and strncmp stops at its end, so text after the
     version number is allowed. */
  CHECK(version != NULL &&
        strncmp(version, "divavad/" PLIX_VERSION,
                strlen("divavad/" PLIX_VERSION)) == 0);
  if (version != NULL) printf("%s\n", version);

  check_texts();
  check_printf();
  check_slist();

  plix_global_cleanup();

  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  return 0;
}
