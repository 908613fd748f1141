// libFuzzer target for the response side of the transfer step: random
// bytes go through the header parser and, once a response says so, the
// chunk decoder, over a socketpair connection. The first input byte picks
// the options (follow redirects, resume offset, fail on error, headers
// in the body stream) and the size of the pieces the server writes. The
// application may never see more bytes than the server sent, and every
// run must end in a result.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "../core/transfer_harness.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t options = bytes[0];
  const std::size_t piece_size = static_cast<std::size_t>(options >> 4) * 4 + 1;
  const std::string input(reinterpret_cast<const char*>(bytes + 1), size - 1);

  plixtest::TransferHarness t;
  if (!t.ok()) return 0;
  t.begin();
  plix_easy_setopt(t.handle(), PLIXOPT_VERBOSE, 0L);
  if (options & 1) plix_easy_setopt(t.handle(), PLIXOPT_FOLLOWLOCATION, 1L);
  if (options & 2) t.data()->resume_from = 5;
  if (options & 4) plix_easy_setopt(t.handle(), PLIXOPT_FAILONERROR, 1L);
  const bool include_header = options & 8;
  if (include_header) plix_easy_setopt(t.handle(), PLIXOPT_HEADER, 1L);
  t.data()->set.httpreq = REQUEST_GET;

  std::vector<std::string> pieces;
  for (std::size_t at = 0; at < input.size(); at += piece_size)
    pieces.push_back(input.substr(at, piece_size));
  plixtest::Outcome o = t.run(pieces, true);

  if (!o.done && o.result == PLIXE_OK) std::abort();
  if (o.headers.size() > input.size()) std::abort();
  if (!include_header && o.body.size() > input.size()) std::abort();
  if (o.bytecount < 0) std::abort();
  return 0;
}
