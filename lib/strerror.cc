// Texts of the easy, multi and share result codes, generated from the
// code lists of the public headers.

#include "plix/multi.h"
#include "plix/plix.h"

extern "C" {

PLIX_EXTERN const char* plix_easy_strerror(PLIXcode code) {
  switch (code) {
#define PLIX_RESULT_TEXT_(name, number, text) \
  case PLIXE_##name:                          \
    return text;
    PLIX_RESULT_LIST(PLIX_RESULT_TEXT_)
#undef PLIX_RESULT_TEXT_
    default:
      return "Unknown error";
  }
}

PLIX_EXTERN const char* plix_multi_strerror(PLIXMcode code) {
  switch (code) {
#define PLIX_MULTI_TEXT_(name, number, text) \
  case PLIXM_##name:                         \
    return text;
    PLIX_MULTI_RESULT_LIST(PLIX_MULTI_TEXT_)
#undef PLIX_MULTI_TEXT_
    default:
      return "Unknown error";
  }
}

PLIX_EXTERN const char* plix_share_strerror(PLIXSHcode code) {
  switch (code) {
#define PLIX_SHARE_TEXT_(name, number, text) \
  case PLIXSH_##name:                        \
    return text;
    PLIX_SHARE_RESULT_LIST(PLIX_SHARE_TEXT_)
#undef PLIX_SHARE_TEXT_
    default:
      return "PLIXSHcode unknown";
  }
}

}  // extern "C"
