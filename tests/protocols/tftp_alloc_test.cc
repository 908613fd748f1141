// Every allocation of the TFTP connect and do operations (the state
// record, both packet buffers, the decoded file name) can fail: each
// failure must end the transfer with PLIXE_NO_MEMORY and leave no block
// behind. The operations run on a hand-made connection with a UDP socket;
// the server answers one request with an option acknowledgement and two
// data blocks.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>

#include "alloc_fault.h"
#include "core/connection.h"
#include "core/hostip.h"
#include "core/progress.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "protocols/tftp.h"
#include "support/memory.h"

namespace {

using Bytes = std::string;

// The zeroed address asks for port 0, so bind picks a free port and getsockname reads it back. The
// caller must close the returned descriptor.
int udp_socket(int* port) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  *port = ntohs(addr.sin_port);
  return fd;
}

// The wait is bounded so that the server thread ends even when the client fails before it sends
// anything. `from` receives the sender's address, to which the replies go.
bool receive(int fd, Bytes* out, sockaddr_in* from, int ms) {
  pollfd p{fd, POLLIN, 0};
  if (poll(&p, 1, ms) != 1) return false;
  char buf[2048];
  socklen_t len = sizeof *from;
  ssize_t n = recvfrom(fd, buf, sizeof buf, 0,
                       reinterpret_cast<sockaddr*>(from), &len);
  if (n < 0) return false;
  out->assign(buf, static_cast<std::size_t>(n));
  return true;
}

void send_to(int fd, const Bytes& packet, const sockaddr_in& to) {
  (void)sendto(fd, packet.data(), packet.size(), 0,
               reinterpret_cast<const sockaddr*>(&to), sizeof to);
}

// 515 bytes: one full block of 512 and a short one of 3, which ends the transfer.
const Bytes kBody = Bytes(512, 'a') + "bcd";

// One download; false when it failed (which must be for lack of memory).
bool download() {
  int port = 0;
  int transfer_port = 0;
  int listener = udp_socket(&port);
  int transfer = udp_socket(&transfer_port);
  std::thread server([&] {
    Bytes packet;
    sockaddr_in client{};
    if (!receive(listener, &packet, &client, 300)) return;
    // The length is given because the packet holds zero bytes: 2 + 7 + 1 + 3 + 1 = 14. The literal
    // is split since "\0512" would be read as the octal escape \051 followed by a 2.
    send_to(transfer, Bytes("\0\6blksize\0" "512\0", 14), client);
    const Bytes blocks[] = {Bytes("\0\3\0\1", 4) + kBody.substr(0, 512),
                            Bytes("\0\3\0\2", 4) + kBody.substr(512)};
    if (!receive(transfer, &packet, &client, 1000)) return;  // ACK 0
    for (const Bytes& block : blocks) {
      send_to(transfer, block, client);
      if (!receive(transfer, &packet, &client, 1000)) return;
    }
  });

  Bytes body;
  // Stands when the handle or the path cannot be allocated and the operations are skipped, so
  // those failures count as lack of memory too.
  PLIXcode result = PLIXE_NO_MEMORY;
  PLIX* h = plix_easy_init();
  EasyHandle* data = h ? easy_from(h) : nullptr;
  if (data) data->path = plix::dup_text("/a%20file");
  if (data && data->path) {
    plix_easy_setopt(
        h, PLIXOPT_WRITEFUNCTION,
        +[](char* p, size_t size, size_t count, void* user) -> size_t {
          static_cast<Bytes*>(user)->append(p, size * count);
          return size * count;
        });
    plix_easy_setopt(h, PLIXOPT_WRITEDATA, &body);
    plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
    Plix_pgrsTime(data, TIMER_STARTSINGLE);

    sockaddr_in server_addr{};
    server_addr.sin_family = AF_INET;
    server_addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    server_addr.sin_port = htons(static_cast<uint16_t>(port));
    AddressInfo address{};
    address.family = AF_INET;
    address.socktype = SOCK_DGRAM;
    address.addrlen = sizeof server_addr;
    address.addr = reinterpret_cast<sockaddr*>(&server_addr);

    Connection conn;
    std::memset(&conn, 0, sizeof conn);
    conn.owner = data;
    conn.sockets[FIRSTSOCKET] = socket(AF_INET, SOCK_DGRAM, 0);
    // After the memset these would be 0, which is a valid descriptor, so unused sockets must be
    // marked explicitly.
    conn.sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
    conn.read_socket = conn.write_socket = PLIX_SOCKET_BAD;
    // The connection only borrows `address` and `server_addr`; both outlive the handler calls
    // below.
    conn.connected_address = &address;
    conn.handler = &Plix_handler_tftp;
    bool done = false;
    result = Plix_handler_tftp.connect_it(&conn, &done);
    if (result == PLIXE_OK) result = Plix_handler_tftp.do_it(&conn, &done);
    // Runs after a failed connect or do as well, because blocks held at that point must not be
    // left behind.
    Plix_handler_tftp.disconnect(&conn);
    close(conn.sockets[FIRSTSOCKET]);
    Plix_cfree(data->path);
    // Cleared so that the handle cleanup below does not meet a pointer to freed memory.
    data->path = nullptr;
  }
  if (h) plix_easy_cleanup(h);
  // The thread uses both sockets and captures locals by reference, so it must end before they are
  // closed or go out of scope.
  server.join();
  close(listener);
  close(transfer);
  if (result != PLIXE_OK) {
    EXPECT_EQ(result, PLIXE_NO_MEMORY);
    return false;
  }
  EXPECT_EQ(body, kBody);
  return true;
}

TEST(TftpAlloc, EveryFailureIsReported) {
  // The allocator has to be in place before the walk starts; without it the test stops here.
  ASSERT_TRUE(plixtest::install_counting_allocator());
  long n = plixtest::walk_allocation_failures(download);
  EXPECT_GT(n, 0);
}

}  // namespace
