#ifndef PLIX_TOOL_URLGLOB_H
#define PLIX_TOOL_URLGLOB_H
// URL patterns: "{one,two}" sets and "[1-100]", "[001-100:5]", "[a-z:2]"
// ranges in a URL or upload file name, expanded into every combination,
// and the "#n" references of an output-name template filled from the
// current combination. The driver parses each node's URL and upload name
// with glob_url, walks them with glob_next_url and frees them with
// glob_cleanup; a UrlGlob owns all of its texts. Returned texts are malloc
// copies that the caller frees.

#include <cstddef>
#include <cstdint>
#include <cstdio>

constexpr int kGlobMaxPatterns = 9;
constexpr int kGlobMaxPieces = kGlobMaxPatterns + 1;
constexpr size_t kGlobErrorSize = 80;

enum GlobKind : int {
  kGlobSet = 1,
  kGlobLetterRange = 2,
  kGlobNumberRange = 3,
};

// One pattern of a glob with its position in the walk.
struct GlobPattern {
  GlobKind kind;
  struct {
    char **elements;  // owned, each element owned
    uint16_t count;
    uint16_t current;
  } set;
  struct {
    uint8_t first;
    uint8_t last;
    uint8_t current;
    int32_t step;
  } letters;
  struct {
    int32_t first;
    int32_t last;
    int32_t current;
    int32_t step;
    uint16_t padding;  // "%0*d" width; 0 for no padding
  } numbers;
};

// A parsed pattern text: literal pieces and patterns alternate, starting
// and ending with a (possibly empty) piece.
struct UrlGlob {
  char *pieces[kGlobMaxPieces];  // owned
  GlobPattern patterns[kGlobMaxPatterns];
  int piece_count;
  int pattern_count;
  size_t text_length;
  char *buffer;  // text_length + 1 bytes, used while parsing
  bool started;
  bool finished;  // the last expansion was given
  char error[kGlobErrorSize];
};

// Parses text into a new glob. Returns 0 with *glob and *count (the number
// of expansions) set; 3 (bad URL) on a syntax error, with *count 1, *glob
// null and the message "plix: (3) [globbing] ..." written to errors when
// that is not null; 27 when memory runs out.
int glob_url(UrlGlob **glob, const char *text, int *count, FILE *errors);

// Returns the next expansion, or null after the last one (or when memory
// runs out). A text without patterns yields itself once.
char *glob_next_url(UrlGlob *glob);

// Returns the template with every "#n" (1 <= n <= number of patterns)
// replaced by pattern n's current value; null when memory runs out.
char *glob_match_url(const char *filename_template, UrlGlob *glob);

// Frees the glob with everything it owns; null is ignored.
void glob_cleanup(UrlGlob *glob);

#endif  // PLIX_TOOL_URLGLOB_H
