// libFuzzer target for the HTTP/2 receive path: after a good SETTINGS
// exchange, arbitrary server bytes go into the session of a GET over a
// socketpair connection and through the transfer step. The first input
// byte picks the size of the pieces the server writes. The application
// may never see more body bytes than the server sent, and every run must
// end in a result.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "../core/transfer_harness.h"
#include "core/sendf.h"
#include "http/http2.h"

namespace {

// An empty SETTINGS frame and the acknowledgement of the client's.
const char kServerPreface[] =
    "\x00\x00\x00\x04\x00\x00\x00\x00\x00"
    "\x00\x00\x00\x04\x01\x00\x00\x00\x00";
const char kHead[] = "GET /f HTTP/2\r\nHost: fuzz.test\r\nAccept: */*\r\n\r\n";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size == 0) return 0;
  const std::size_t piece_size = static_cast<std::size_t>(bytes[0]) * 8 + 1;
  const std::string input(reinterpret_cast<const char*>(bytes + 1), size - 1);

  plixtest::TransferHarness t;
  if (!t.ok()) return 0;
  t.begin();
  plix_easy_setopt(t.handle(), PLIXOPT_VERBOSE, 0L);
  t.data()->set.httpversion = PLIX_HTTP_VERSION_2_PRIOR_KNOWLEDGE;
  if (Plix_h2_setup(t.conn()) != PLIXE_OK) return 0;
  ssize_t written = 0;
  if (Plix_write(t.conn(), t.conn()->sockets[FIRSTSOCKET], kHead, sizeof kHead - 1,
                 &written) == PLIXE_OK) {
    t.receive();
    std::vector<std::string> pieces{std::string(kServerPreface, sizeof kServerPreface - 1)};
    for (std::size_t at = 0; at < input.size(); at += piece_size)
      pieces.push_back(input.substr(at, piece_size));
    plixtest::Outcome o = t.run(pieces, true);
    if (!o.done && o.result == PLIXE_OK) std::abort();
    if (o.body.size() > input.size()) std::abort();
    if (o.bytecount < 0) std::abort();
  }
  Plix_h2_free(t.conn());
  return 0;
}
