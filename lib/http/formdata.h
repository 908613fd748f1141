#ifndef PLIX_LIB_HTTP_FORMDATA_H
#define PLIX_LIB_HTTP_FORMDATA_H
// Multipart form bodies: plix_formadd builds the application's part list
// (struct plix_httppost), and for each request http/http.cc turns it into
// a chain of body items with its size (Plix_getFormData), takes the
// Content-Type line off the front (Plix_formpostheader) and streams the
// rest through Plix_FormReader. The chain owns its generated text and
// copied values; file and stream items point into the application's parts.

#include <cstddef>
#include <cstdio>

#include "plix/plix.h"

// What a FormItem's data is.
enum FormItemKind {
  kFormText = 0,     // generated text (owned copy)
  kFormContent = 1,  // value bytes (owned copy)
  kFormStream = 2,   // the user pointer of a stream part
  kFormFile = 3,     // a file name; the file is read when sent
};

// One piece of a built form body.
struct FormItem {
  FormItem* next;
  FormItemKind kind;
  char* data;
  std::size_t length;
};

// The body reader: where it stands in the item chain.
struct FormReaderState {
  FormItem* data;                // current item
  std::size_t sent;              // bytes of it already delivered
  FILE* fp;                      // file of a file item, while open
  plix_read_callback fread_func; // the application's reader for streams
};

// Builds the item chain of the form whose first part is parts (a
// struct plix_httppost; a custom Content-Type header line may replace the
// built one) and the size of everything after the Content-Type line. No
// parts: success with no items. PLIXE_READ_FAILED when an upload file
// cannot be opened, PLIXE_NO_MEMORY; no chain is left on failure.
PLIXcode Plix_getFormData(FormItem** items, const void* parts,
                          const char* custom_content_type, plix_off_t* size);

// Starts the reader on the chain; 0, or 1 when there is no item.
int Plix_FormInit(FormReaderState* state, FormItem* items);

// The read callback that streams the body; userdata is a FormReaderState.
// Returns (size_t)-1 when an upload file cannot be opened.
std::size_t Plix_FormReader(char* buffer, std::size_t size, std::size_t count,
                            void* userdata);

// The text of the reader's current item (the Content-Type line) and its
// length, moving the reader on; null at the end.
const char* Plix_formpostheader(FormReaderState* state, std::size_t* length);

// Frees the item chain and clears the reference.
void Plix_formclean(FormItem** items);

// A new multipart boundary of 40 characters (Plix_cfree); null without
// memory.
char* Plix_FormBoundary();

#endif  // PLIX_LIB_HTTP_FORMDATA_H
