// plix_getenv: a copy of an environment variable.

#include <cstdlib>

#include "plix/plix.h"
#include "support/memory.h"

extern "C" PLIX_EXTERN char* plix_getenv(const char* name) {
  if (!name) return nullptr;
  const char* value = std::getenv(name);
  if (!value || !*value) return nullptr;
  return Plix_cstrdup(value);
}
