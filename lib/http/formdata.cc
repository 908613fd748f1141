// Placeholders for the multipart form builder: a form cannot be built
// yet, so the other operations are never reached with a real chain.

#include "http/formdata.h"

PLIXcode Plix_getFormData(FormItem** items, const void* /*parts*/,
                          const char* /*custom_content_type*/,
                          plix_off_t* size) {
  *items = nullptr;
  *size = 0;
  return PLIXE_MISSING_FUNCTION;
}

int Plix_FormInit(FormReaderState* state, FormItem* items) {
  state->data = items;
  state->sent = 0;
  state->fp = nullptr;
  return items ? 0 : 1;
}

std::size_t Plix_FormReader(char* /*buffer*/, std::size_t /*size*/,
                            std::size_t /*count*/, void* /*userdata*/) {
  return 0;
}

const char* Plix_formpostheader(FormReaderState* /*state*/,
                                std::size_t* length) {
  *length = 0;
  return nullptr;
}

void Plix_formclean(FormItem** items) { *items = nullptr; }
