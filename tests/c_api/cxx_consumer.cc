// The public headers used from C++: they must compile cleanly with the
// C++ compiler's warnings as errors, and their functions must have C
// linkage, which the link against the library proves for each header.

#include <plix/plix.h>
#include <plix/multi.h>
#include <plix/mprintf.h>

#include <cstdio>
#include <cstring>
#include <type_traits>

static_assert(sizeof(plix_off_t) == 8);
static_assert(std::is_enum_v<PLIXcode> && std::is_enum_v<PLIXMcode> &&
              std::is_enum_v<PLIXSHcode>);
static_assert(PLIXOPT_URL == 10002 && PLIXE_NO_MEMORY == 27);

int main() {
  char buffer[16];
  int failures = 0;
  if (std::strcmp(plix_easy_strerror(PLIXE_NO_MEMORY), "Out of memory") != 0)
    ++failures;
  if (std::strcmp(plix_multi_strerror(PLIXM_INVALID_MULTI),
                  "Invalid multi handle") != 0)
    ++failures;
  if (plix_msnprintf(buffer, sizeof buffer, "%d-%s", 7, "x") != 3 ||
      std::strcmp(buffer, "7-x") != 0)
    ++failures;
  if (failures != 0) std::fprintf(stderr, "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
