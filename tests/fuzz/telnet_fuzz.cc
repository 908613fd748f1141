// libFuzzer target for the TELNET command parser: any bytes from a server,
// cut into pieces at the points the input names, are taken apart without
// reading or writing outside the buffers; answers go to a socketpair that
// is drained after every piece.

#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/connection.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "protocols/telnet.h"

namespace {

std::size_t discard(char*, std::size_t size, std::size_t count, void*) {
  return size * count;
}

void drain(int fd) {
  char buf[4096];
  while (recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* bytes, std::size_t size) {
  if (size < 1) return 0;
  PLIX* handle = plix_easy_init();
  if (!handle) return 0;
  plix_easy_setopt(handle, PLIXOPT_WRITEFUNCTION, discard);
  struct plix_slist* options = plix_slist_append(nullptr, "TTYPE=xterm");
  options = plix_slist_append(options, "XDISPLOC=host:0");
  options = plix_slist_append(options, "NEW_ENV=HOME,/home/u");
  plix_easy_setopt(handle, PLIXOPT_TELNETOPTIONS, options);

  int pair[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) {
    plix_easy_cleanup(handle);
    plix_slist_free_all(options);
    return 0;
  }
  Connection conn;
  std::memset(&conn, 0, sizeof conn);
  conn.owner = easy_from(handle);
  conn.sockets[FIRSTSOCKET] = pair[0];
  conn.sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
  conn.read_socket = conn.write_socket = PLIX_SOCKET_BAD;
  conn.handler = &Plix_handler_telnet;

  if (Plix_telnet_start(&conn) == PLIXE_OK) {
    // The first byte is the length of the pieces (at least 1).
    const std::size_t piece = static_cast<std::size_t>(bytes[0] % 64) + 1;
    for (std::size_t at = 1; at < size; at += piece) {
      const std::size_t n = size - at < piece ? size - at : piece;
      if (Plix_telnet_receive(&conn, bytes + at, n) != PLIXE_OK) break;
      drain(pair[1]);
    }
    Plix_handler_telnet.done(&conn, PLIXE_OK, false);
  }
  close(pair[0]);
  close(pair[1]);
  plix_easy_cleanup(handle);
  plix_slist_free_all(options);
  return 0;
}
