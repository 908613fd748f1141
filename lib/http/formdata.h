#ifndef PLIX_LIB_HTTP_FORMDATA_H
#define PLIX_LIB_HTTP_FORMDATA_H
// Multipart form bodies as the HTTP request composition uses them: build
// the chain of body items and its size from the application's form parts,
// hand out the Content-Type line, and stream the body through a read
// callback. Called by http/http.cc for PLIXOPT_HTTPPOST requests. Not
// written yet: building a form fails (PLIXE_MISSING_FUNCTION), so a
// multipart post stops before anything is sent.

#include <cstddef>
#include <cstdio>

#include "plix/plix.h"

// One piece of a built form body; defined with the form builder.
struct FormItem;

// The body reader: where it stands in the item chain.
struct FormReaderState {
  FormItem* data;                // current item
  std::size_t sent;              // bytes of it already delivered
  FILE* fp;                      // file of a file item, while open
  plix_read_callback fread_func; // the application's reader for streams
};

// Builds the item chain of the form whose first part is parts (a custom
// Content-Type header line may replace the built one) and its total size.
// No parts: success with no items.
PLIXcode Plix_getFormData(FormItem** items, const void* parts,
                          const char* custom_content_type, plix_off_t* size);

// Starts the reader on the chain; 0, or 1 when there is no item.
int Plix_FormInit(FormReaderState* state, FormItem* items);

// The read callback that streams the body; userdata is a FormReaderState.
std::size_t Plix_FormReader(char* buffer, std::size_t size, std::size_t count,
                            void* userdata);

// The text of the reader's current item (the Content-Type line) and its
// length, moving the reader on; null at the end.
const char* Plix_formpostheader(FormReaderState* state, std::size_t* length);

// Frees the item chain and clears the reference.
void Plix_formclean(FormItem** items);

#endif  // PLIX_LIB_HTTP_FORMDATA_H
