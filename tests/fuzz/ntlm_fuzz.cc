// libFuzzer target for NTLM challenges: any header text is read without
// reading past the decoded message, and an accepted challenge always gives
// a type-3 message that fits its buffer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/connection.h"
#include "easy_handle.h"
#include "http/ntlm.h"
#include "plix/plix.h"
#include "support/base64.h"
#include "support/memory.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  PLIX* handle = plix_easy_init();
  if (!handle) return 0;
  Connection conn;
  std::memset(&conn, 0, sizeof conn);
  conn.owner = easy_from(handle);
  const bool proxy = bytes[0] & 1;
  // Half of the inputs are given as raw Base64 after "NTLM ", the other
  // half as text of their own.
  std::string header;
  if (bytes[0] & 2) {
    header.assign(reinterpret_cast<const char*>(bytes + 1), size - 1);
  } else {
    char* encoded = nullptr;
    header = "NTLM ";
    if (size > 1) {
      std::size_t length = Plix_base64_encode(
          nullptr, reinterpret_cast<const char*>(bytes + 1), size - 1, &encoded);
      if (encoded) header.append(encoded, length);
      Plix_cfree(encoded);
    }
  }
  NtlmState* side = proxy ? &conn.proxyntlm : &conn.ntlm;
  if (Plix_input_ntlm(&conn, proxy, header.c_str()) == NTLM_RESULT_FINE &&
      side->state == NTLM_TYPE2) {
    unsigned char out[NTLM_BUFSIZE];
    std::size_t length = 0;
    static const unsigned char client[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    if (ntlm_build_type3(easy_from(handle), side, "DOMAIN\\user", "password",
                         "workstation", client, out, &length) == PLIXE_OK &&
        length > NTLM_BUFSIZE)
      std::abort();
  }
  Plix_ntlm_cleanup(&conn);
  plix_easy_cleanup(handle);
  return 0;
}
