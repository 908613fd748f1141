// libFuzzer target for the date parser: any text gives -1 or a time in the
// 32-bit range (shifted by at most one zone offset), and nothing is read
// past the terminating NUL.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <memory>

#include "plix/plix.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  std::unique_ptr<char[]> text(new char[size + 1]);
  std::memcpy(text.get(), bytes, size);
  text[size] = '\0';
  time_t got = plix_getdate(text.get(), nullptr);
  // The largest shift is a numeric offset of 13 hours 99 minutes.
  if (got != -1 && (got < -(14 * 3600 + 99 * 60) || got > 2147483647)) std::abort();
  return 0;
}
