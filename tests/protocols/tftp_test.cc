// tftp: URLs through the easy interface against scripted UDP servers on
// 127.0.0.1 that answer from a transfer port of their own, as real servers
// do, and record every datagram they receive: the exact request, option
// acknowledgements and their rejection, duplicated and stale blocks,
// strangers' datagrams, error packets, retries and time-outs, block number
// wraparound in both directions.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "plix/plix.h"

namespace {

using Bytes = std::string;

// High byte first, the network order: u16(512) gives the bytes 2 and 0.
Bytes u16(unsigned v) {
  return Bytes{static_cast<char>((v >> 8) & 0xff), static_cast<char>(v & 0xff)};
}
// The block number is cut to 16 bits, so callers may keep counting past 65535: 65536 goes out as
// 0.
Bytes data_packet(unsigned block, const Bytes& payload) {
  return u16(3) + u16(block & 0xffff) + payload;
}
Bytes ack_packet(unsigned block) { return u16(4) + u16(block & 0xffff); }
// The closing zero is built as a one-character string, since appending the literal "\0" would add
// nothing.
Bytes error_packet(unsigned code, const Bytes& text) {
  return u16(5) + u16(code) + text + Bytes(1, '\0');
}
// Options keep the order and the letter case given, so a test controls every byte of the packet.
Bytes oack_packet(const std::vector<std::pair<Bytes, Bytes>>& options) {
  Bytes p = u16(6);
  for (const auto& [name, value] : options)
    p += name + Bytes(1, '\0') + value + Bytes(1, '\0');
  return p;
}
// A packet too short for an opcode yields 0, which matches none of the opcodes tested for here.
// The casts to unsigned char keep bytes of 0x80 and above from being sign-extended.
unsigned opcode(const Bytes& p) {
  return p.size() < 2 ? 0u
                      : (static_cast<unsigned char>(p[0]) << 8) |
                            static_cast<unsigned char>(p[1]);
}
// A packet without a block number also yields 0, the same as a real block 0, so check the opcode
// as well.
unsigned block_of(const Bytes& p) {
  return p.size() < 4 ? 0u
                      : (static_cast<unsigned char>(p[2]) << 8) |
                            static_cast<unsigned char>(p[3]);
}

// Deterministic test content.
Bytes content(std::size_t size) {
  Bytes b(size, '\0');
  for (std::size_t i = 0; i < size; ++i)
    b[i] = static_cast<char>((i * 131 + i / 251) & 0xff);
  return b;
}

// A UDP socket on 127.0.0.1 with an ephemeral port.
class Udp {
 public:
  Udp() {
    fd_ = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
  }
  // The object owns its descriptor, which is why copying is disabled: a copy would close it a
  // second time.
  ~Udp() { close(fd_); }
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  int port() const { return port_; }
  // Waits up to ms for one datagram.
  bool recv(Bytes* out, sockaddr_in* from, int ms = 4000) {
    pollfd p{fd_, POLLIN, 0};
    // A time-out and a poll error both come back as false.
    if (poll(&p, 1, ms) != 1) return false;
    // Larger than any UDP datagram, so nothing is cut off and the recorded sizes are exact.
    char buf[70000];
    socklen_t len = sizeof *from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0,
                         reinterpret_cast<sockaddr*>(from), &len);
    if (n < 0) return false;
    out->assign(buf, static_cast<std::size_t>(n));
    return true;
  }
  void send(const Bytes& packet, const sockaddr_in& to) {
    (void)sendto(fd_, packet.data(), packet.size(), 0,
                 reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A server whose behaviour is a function run on its own thread. It gets
// the listening socket, the first request and the client's address, and
// answers from a socket of its own (the transfer port).
class Server {
 public:
  using Script = std::function<void(Server&, const Bytes& request)>;
  // The thread starts in the constructor body, when all sockets and the log exist. Whatever the
  // script captures by reference must outlive this object, or at least its join().
  explicit Server(Script script) : script_(std::move(script)) {
    thread_ = std::thread([this] {
      Bytes request;
      // Without a request in 5 seconds the script never runs and the log stays empty. The address
      // stored here is the destination of all later replies.
      if (!listen_.recv(&request, &client_, 5000)) return;
      log_.push_back(request);
      script_(*this, request);
    });
  }
  // Joining first keeps the sockets open while the script runs; destroying a thread that is still
  // joinable would terminate the process.
  ~Server() { join(); }
  void join() {
    // The check makes repeated calls harmless: log(), the destructor and a test may each join.
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return listen_.port(); }
  std::string url(const std::string& path) const {
    return "tftp://127.0.0.1:" + std::to_string(port()) + path;
  }
  // Sends from the transfer port.
  void send(const Bytes& packet) { transfer_.send(packet, client_); }
  // Sends from yet another port (a stranger to the transfer).
  void send_foreign(const Bytes& packet) { foreign_.send(packet, client_); }
  // The next datagram to the transfer port, recorded; false on time out.
  bool next(Bytes* packet, int ms = 4000) {
    // The sender's address is dropped: replies keep going to the client of the first request.
    sockaddr_in from{};
    if (!transfer_.recv(packet, &from, ms)) return false;
    log_.push_back(*packet);
    return true;
  }
  // Another request to the listening port (a retry of the first).
  bool next_request(Bytes* packet, int ms) {
    sockaddr_in from{};
    if (!listen_.recv(packet, &from, ms)) return false;
    log_.push_back(*packet);
    return true;
  }
  // What the stranger's socket was told.
  bool foreign_reply(Bytes* packet, int ms = 2000) {
    // Not recorded, so the log covers only the listening and transfer ports.
    sockaddr_in from{};
    return foreign_.recv(packet, &from, ms);
  }
  // Every datagram received, the first request first.
  const std::vector<Bytes>& log() {
    // The server thread appends to the log without a lock, so it is read only after that thread
    // has ended. The call therefore blocks until the script is finished.
    join();
    return log_;
  }

  // Serves `body` as a download in blocks of `blksize`, waiting for each
  // ACK (resending on silence, at most 5 times).
  void serve_download(const Bytes& body, std::size_t blksize,
                      unsigned first_block = 1) {
    unsigned block = first_block;
    std::size_t offset = 0;
    for (;;) {
      // When the body is a multiple of blksize, the last round has n = 0 and sends the empty block
      // that marks the end: 1000 bytes in blocks of 100 make ten full blocks and an empty
      // eleventh.
      std::size_t n = std::min(blksize, body.size() - offset);
      Bytes packet = data_packet(block, body.substr(offset, n));
      Bytes ack;
      int tries = 0;
      // Anything other than the ACK of this very block, including silence, uses up a try and sends
      // the block again.
      do {
        send(packet);
      } while (!(next(&ack, 2000) && opcode(ack) == 4 &&
                 block_of(ack) == (block & 0xffff)) &&
               ++tries < 5);
      // Success on the fifth sending leaves tries at 4, so 5 means that all of them failed.
      if (tries == 5) return;
      offset += n;
      ++block;
      if (n < blksize) return;
    }
  }

  // Receives an upload after its first reply was sent: collects DATA
  // blocks of up to blksize bytes and acknowledges each.
  Bytes take_upload(std::size_t blksize) {
    Bytes body;
    // Counts on past 65535 and is masked for comparison, so the 65536th block is expected under
    // number 0.
    unsigned expected = 1;
    for (;;) {
      Bytes packet;
      // A client that falls silent ends the upload with what has arrived, so the test fails on the
      // comparison instead of hanging.
      if (!next(&packet, 3000)) return body;
      if (opcode(packet) != 3) continue;
      // A block with another number is neither stored nor acknowledged, though next() has already
      // logged it.
      if (block_of(packet) == (expected & 0xffff)) {
        body += packet.substr(4);
        send(ack_packet(expected));
        ++expected;
        // Without the 4 header bytes, a payload shorter than blksize, possibly empty, is the last
        // one.
        if (packet.size() - 4 < blksize) return body;
      }
    }
  }

 private:
  Script script_;
  Udp listen_;
  Udp transfer_;
  Udp foreign_;
  // Written once by the server thread when the first request arrives; both send functions rely on
  // it.
  sockaddr_in client_{};
  std::vector<Bytes> log_;
  std::thread thread_;
};

// What one transfer left behind.
struct Outcome {
  PLIXcode code = PLIXE_OK;
  Bytes body;
  std::string error;   // the error buffer
  std::string info;    // verbose text
  // Wall time of plix_easy_perform alone, without setup and cleanup.
  double seconds = 0;
};

size_t collect(char* ptr, size_t size, size_t count, void* user) {
  // Appended by length, because test bodies contain zero bytes.
  static_cast<Bytes*>(user)->append(ptr, size * count);
  return size * count;
}

int debug_text(PLIX*, plix_debugkind kind, char* text, size_t size,
               void* user) {
  // Other kinds of debug data are skipped, so searches in `info` see only the library's messages.
  if (kind == PLIXDEBUG_TEXT)
    static_cast<std::string*>(user)->append(text, size);
  return 0;
}

struct Source {
  Bytes data;
  // Advanced by feed(), so after a transfer it tells how much was read; 0 means that nothing was
  // taken.
  std::size_t pos = 0;
  std::size_t max_read = 0;  // 0: as much as asked
};

size_t feed(char* buffer, size_t size, size_t count, void* user) {
  auto* src = static_cast<Source*>(user);
  // Once the data is used up this is 0, which signals the end of the input.
  std::size_t n = std::min(size * count, src->data.size() - src->pos);
  if (src->max_read && n > src->max_read) n = src->max_read;
  std::memcpy(buffer, src->data.data() + src->pos, n);
  src->pos += n;
  return n;
}

Outcome perform(const std::string& url,
                const std::function<void(PLIX*)>& configure = {}) {
  Outcome out;
  char errbuf[256] = "";
  PLIX* h = plix_easy_init();
  plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &out.body);
  plix_easy_setopt(h, PLIXOPT_VERBOSE, 1L);
  plix_easy_setopt(h, PLIXOPT_DEBUGFUNCTION, debug_text);
  plix_easy_setopt(h, PLIXOPT_DEBUGDATA, &out.info);
  plix_easy_setopt(h, PLIXOPT_ERRORBUFFER, errbuf);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT, 20L);
  // Runs after the defaults above, so a test can replace any of them, such as the time limit or
  // the verbose flag.
  if (configure) configure(h);
  auto begin = std::chrono::steady_clock::now();
  out.code = plix_easy_perform(h);
  out.seconds = std::chrono::duration<double>(
                    std::chrono::steady_clock::now() - begin)
                    .count();
  // Copied because the buffer is local to this function.
  out.error = errbuf;
  plix_easy_cleanup(h);
  return out;
}

// Only the pointer is captured, so the Source must outlive the transfer. With size_known false no
// size is set, and the request then announces a tsize of 0.
std::function<void(PLIX*)> upload_from(Source* src, bool size_known = true) {
  return [src, size_known](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_UPLOAD, 1L);
    plix_easy_setopt(h, PLIXOPT_READFUNCTION, feed);
    plix_easy_setopt(h, PLIXOPT_READDATA, src);
    if (size_known)
      plix_easy_setopt(h, PLIXOPT_INFILESIZE_LARGE,
                       static_cast<plix_off_t>(src->data.size()));
  };
}

std::function<void(PLIX*)> blksize(long size) {
  return [size](PLIX* h) { plix_easy_setopt(h, PLIXOPT_TFTP_BLOCK_SIZE, size); };
}

// The exact bytes of a request, with the options in the order the client sends them. `op` is 1 for
// a download and 2 for an upload; `interval` is the retry time in seconds.
Bytes request(unsigned op, const Bytes& name, const Bytes& mode,
              const Bytes& tsize, const Bytes& blk, const Bytes& interval) {
  Bytes z(1, '\0');
  return u16(op) + name + z + mode + z + "tsize" + z + tsize + z + "blksize" +
         z + blk + z + "interval" + z + interval + z;
}

// The ACK block numbers in a log (the request excluded).
std::vector<unsigned> acks(const std::vector<Bytes>& log) {
  std::vector<unsigned> out;
  // Starts at 1 because entry 0 is the request.
  for (std::size_t i = 1; i < log.size(); ++i)
    if (opcode(log[i]) == 4) out.push_back(block_of(log[i]));
  return out;
}

TEST(Tftp, DownloadWithoutOptionsEndsAfterEmptyBlock) {
  const Bytes body = content(512);
  // The server sends block 1 straight away, without an option acknowledgement, so the client must
  // fall back to plain 512-byte blocks. The body fills exactly one, hence the empty second block
  // and two ACKs.
  Server server([&](Server& s, const Bytes&) { s.serve_download(body, 512); });
  Outcome out = perform(server.url("/dir/a%20b.bin"));
  ASSERT_EQ(out.code, PLIXE_OK) << out.error << out.info;
  EXPECT_EQ(out.body, body);
  const auto& log = server.log();
  // Timeouts of the request with a 20 s limit: 20 / 5 = 4 tries, 5 s each.
  EXPECT_EQ(log[0], request(1, "dir/a b.bin", "octet", "0", "512", "5"));
  EXPECT_EQ(acks(log), (std::vector<unsigned>{1, 2}));
}

TEST(Tftp, ModeSuffixSelectsTheTransferMode) {
  struct Case {
    const char* path;
    const char* name;
    const char* mode;
  } cases[] = {
      {"/f.txt;mode=netascii", "f.txt", "netascii"},
      {"/f.txt;mode=octet", "f.txt", "octet"},
      {"/f.txt;mode=Ascii", "f.txt", "netascii"},
  };
  for (const Case& c : cases) {
    Server server([](Server& s, const Bytes&) { s.serve_download("x", 512); });
    Outcome out = perform(server.url(c.path));
    ASSERT_EQ(out.code, PLIXE_OK) << c.path << out.error;
    EXPECT_EQ(out.body, "x");
    const auto& log = server.log();
    // Only the start is compared, since the options follow the mode.
    Bytes expected = u16(1) + c.name + Bytes(1, '\0') + c.mode + Bytes(1, '\0');
    EXPECT_EQ(log[0].compare(0, expected.size(), expected), 0) << c.path;
  }
}

TEST(Tftp, OptionAcknowledgementSetsTheBlockSize) {
  const Bytes body = content(1000);
  Server server([&](Server& s, const Bytes&) {
    // The upper-case name checks that option names match regardless of case. The server may lower
    // the size: 100 against the 1024 asked for.
    s.send(oack_packet({{"tsize", "1000"}, {"BLKSIZE", "100"}}));
    Bytes ack;
    // The client must confirm the options with ACK 0 before any data is sent; otherwise the script
    // stops and the download fails.
    if (!s.next(&ack) || ack != ack_packet(0)) return;
    s.serve_download(body, 100);
  });
  Outcome out = perform(server.url("/f"), blksize(1024));
  ASSERT_EQ(out.code, PLIXE_OK) << out.error << out.info;
  EXPECT_EQ(out.body, body);
  const auto& log = server.log();
  EXPECT_EQ(log[0], request(1, "f", "octet", "0", "1024", "5"));
  // 0 for the OACK, then ten full blocks and the empty eleventh.
  std::vector<unsigned> expected;
  for (unsigned i = 0; i <= 11; ++i) expected.push_back(i);
  EXPECT_EQ(acks(log), expected);
  EXPECT_NE(out.info.find("blksize parsed from OACK (100) requested (1024)"),
            std::string::npos);
}

TEST(Tftp, SmallRequestedBlockSizeStillTakesFullBlocks) {
  // The server ignores the options: blocks stay 512 bytes even though 8
  // were asked for, and must fit the client's buffers.
  const Bytes body = content(1300);
  Server server([&](Server& s, const Bytes&) { s.serve_download(body, 512); });
  Outcome out = perform(server.url("/f"), blksize(8));
  ASSERT_EQ(out.code, PLIXE_OK) << out.error;
  EXPECT_EQ(out.body, body);
}

TEST(Tftp, BadOptionAcknowledgementsAreRejected) {
  // 2048 is within the supported range but above the 1024 requested, so it has a message of its
  // own. The last two packets are cut short: one lacks the zero after the value, the other the
  // zero after the name.
  struct Case {
    Bytes oack;
    const char* message;
  } cases[] = {
      {oack_packet({{"blksize", "2048"}}),
       "server requested blksize larger than allocated (2048)"},
      {oack_packet({{"blksize", "0"}}), "invalid blocksize value in OACK packet"},
      {oack_packet({{"blksize", "12x"}}),
       "invalid blocksize value in OACK packet"},
      {oack_packet({{"blksize", "70000"}}),
       "blksize is larger than max supported (65464)"},
      {oack_packet({{"blksize", "4"}}),
       "blksize is smaller than min supported (8)"},
      {oack_packet({{"tsize", "many"}}), "invalid tsize value in OACK packet"},
      {u16(6) + Bytes("blksize\0" "512", 11), "Malformed ACK packet, rejecting"},
      {u16(6) + Bytes("blksize", 7), "Malformed ACK packet, rejecting"},
  };
  for (const Case& c : cases) {
    Server server([&](Server& s, const Bytes&) { s.send(c.oack); });
    Outcome out = perform(server.url("/f"), blksize(1024));
    EXPECT_EQ(out.code, PLIXE_TFTP_BAD_OPERATION) << c.message;
    EXPECT_EQ(out.error, c.message);
    EXPECT_EQ(out.body, "");
  }
}

TEST(Tftp, EmptyFileWithZeroSizeOption) {
  Server server([](Server& s, const Bytes&) {
    // A size of 0 is valid and does not end the transfer by itself: the client still confirms the
    // options and waits for the empty block 1.
    s.send(oack_packet({{"tsize", "0"}}));
    Bytes ack;
    if (!s.next(&ack) || ack != ack_packet(0)) return;
    s.serve_download("", 512);
  });
  Outcome out = perform(server.url("/empty"));
  ASSERT_EQ(out.code, PLIXE_OK) << out.error;
  EXPECT_EQ(out.body, "");
  EXPECT_EQ(acks(server.log()), (std::vector<unsigned>{0, 1}));
}

TEST(Tftp, DuplicateAndStaleBlocksAreAcknowledgedNotDelivered) {
  const Bytes a = content(512), b = Bytes(512, 'b'), c = "tail";
  Server server([&](Server& s, const Bytes&) {
    Bytes ack;
    s.send(data_packet(1, a));
    s.next(&ack);
    s.send(data_packet(1, a));  // our ACK "was lost"
    s.next(&ack);
    s.send(data_packet(2, b));
    s.next(&ack);
    // Three packets go out before a single wait. If the client acknowledged the stale block 1 or
    // block 5, that ACK would be read first and recorded in place of the final 3.
    s.send(data_packet(1, a));  // a stale block from long ago
    s.send(data_packet(5, Bytes(512, 'z')));  // a block from nowhere
    s.send(data_packet(3, c));
    s.next(&ack);
  });
  Outcome out = perform(server.url("/f"));
  ASSERT_EQ(out.code, PLIXE_OK) << out.error << out.info;
  EXPECT_EQ(out.body, a + b + c);
  // The repeat of the current block is acknowledged again; the stale and
  // the unknown ones change nothing.
  EXPECT_EQ(acks(server.log()), (std::vector<unsigned>{1, 1, 2, 3}));
}

TEST(Tftp, StrangersCannotInjectData) {
  const Bytes a = content(512), b = "end";
  Bytes told;
  Server server([&](Server& s, const Bytes&) {
    Bytes ack;
    s.send(data_packet(1, a));
    s.next(&ack);
    // Block 2 is just the number the client expects next, so only the sending port tells this
    // packet from the real one.
    s.send_foreign(data_packet(2, "INJECTED"));
    // Waiting for the reply makes sure the foreign packet has been handled before the real block 2
    // is sent.
    s.foreign_reply(&told);
    s.send(data_packet(2, b));
    s.next(&ack);
  });
  Outcome out = perform(server.url("/f"));
  ASSERT_EQ(out.code, PLIXE_OK) << out.error;
  EXPECT_EQ(out.body, a + b);
  EXPECT_EQ(acks(server.log()), (std::vector<unsigned>{1, 2}));
  // `told` is written by the server thread, so it may be read only after the join.
  server.join();
  EXPECT_EQ(told, error_packet(5, "Unknown transfer ID"));
}

TEST(Tftp, ErrorPacketsMapToResults) {
  const struct {
    unsigned code;
    PLIXcode result;
  } cases[] = {
      {0, PLIXE_TFTP_BAD_OPERATION}, {1, PLIXE_TFTP_NO_FILE},
      {2, PLIXE_TFTP_ACCESS},        {3, PLIXE_DISK_FULL},
      {4, PLIXE_TFTP_BAD_OPERATION}, {5, PLIXE_TFTP_BAD_TRANSFER_ID},
      {6, PLIXE_FILE_EXISTS},        {7, PLIXE_TFTP_NO_USER},
      {8, PLIXE_CALLBACK_ABORT},
  };
  for (const auto& c : cases) {
    Server server([&](Server& s, const Bytes&) {
      s.send(error_packet(c.code, "server says no"));
    });
    Outcome out = perform(server.url("/f"));
    EXPECT_EQ(out.code, c.result) << c.code;
    // The server's text must reach the verbose output for every code; codes 0 and 4 share a result
    // and differ from each other only there.
    EXPECT_NE(out.info.find("server says no\n"), std::string::npos);
  }
}

TEST(Tftp, ErrorTextIsShownWithinItsPacketAsText) {
  // No terminating zero, and control bytes in the text.
  Server server([](Server& s, const Bytes&) {
    s.send(u16(5) + u16(1) + "File\x1b[2J not\tfound");
  });
  Outcome out = perform(server.url("/missing"));
  EXPECT_EQ(out.code, PLIXE_TFTP_NO_FILE);
  // The escape and the tab each become a question mark. The newline right after "found" shows that
  // nothing beyond the end of the packet was taken as text.
  EXPECT_NE(out.info.find("\nFile?[2J not?found\n"), std::string::npos)
      << out.info;
}

TEST(Tftp, UnansweredRequestIsRetriedThenFails) {
  // 3 s to connect: three tries, one second apart.
  Server server([](Server& s, const Bytes&) {
    Bytes again;
    // Reads the retries without answering and stops after 3 seconds of silence.
    while (s.next_request(&again, 3000)) {
    }
  });
  Outcome out = perform(server.url("/f"), [](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_CONNECTTIMEOUT, 3L);
  });
  EXPECT_EQ(out.code, PLIXE_CONNECT_FAILED);
  EXPECT_LT(out.seconds, 6.0);
  const auto& log = server.log();
  // The first request and two retries. They all come to the listening port, since no reply has
  // named a transfer port, and must be identical.
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], log[0]);
  EXPECT_EQ(log[2], log[0]);
}

TEST(Tftp, SilentServerDuringTransferTimesOut) {
  // With 5 s in all, waits are one second and three retries are allowed.
  Server server([](Server& s, const Bytes&) {
    // A full block, so the client has to expect another one.
    s.send(data_packet(1, content(512)));
    Bytes ack;
    while (s.next(&ack, 3000)) {
    }
  });
  Outcome out = perform(server.url("/f"), [](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_TIMEOUT, 5L);
  });
  EXPECT_EQ(out.code, PLIXE_TIMED_OUT);
  EXPECT_LT(out.seconds, 8.0);
  // One ACK for the block itself and three repeats while nothing follows.
  EXPECT_EQ(acks(server.log()), (std::vector<unsigned>{1, 1, 1, 1}));
}

TEST(Tftp, LostBlockIsRecoveredByTheResentAck) {
  const Bytes a = content(512), b = "rest";
  Server server([&](Server& s, const Bytes&) {
    Bytes ack;
    s.send(data_packet(1, a));
    s.next(&ack);      // block 2 "gets lost": wait for the repeat
    s.next(&ack, 4000);
    s.send(data_packet(2, b));
    s.next(&ack);
  });
  Outcome out = perform(server.url("/f"), [](PLIX* h) {
    // The retry interval depends on the total time limit, and the repeated ACK has to come within
    // the 4000 ms the script waits for it.
    plix_easy_setopt(h, PLIXOPT_TIMEOUT, 10L);
  });
  ASSERT_EQ(out.code, PLIXE_OK) << out.error;
  EXPECT_EQ(out.body, a + b);
  EXPECT_EQ(acks(server.log()), (std::vector<unsigned>{1, 1, 2}));
}

TEST(Tftp, UploadSendsBlocksAndEndsWithEmptyBlock) {
  Source src{content(1024)};
  Bytes received;
  Server server([&](Server& s, const Bytes&) {
    // A plain ACK 0 accepts the upload without options, so blocks are 512 bytes.
    s.send(ack_packet(0));
    received = s.take_upload(512);
  });
  Outcome out = perform(server.url("/up/file"), upload_from(&src));
  ASSERT_EQ(out.code, PLIXE_OK) << out.error << out.info;
  const auto& log = server.log();
  EXPECT_EQ(log[0], request(2, "up/file", "octet", "1024", "512", "5"));
  EXPECT_EQ(received, src.data);
  // The request and three blocks: 1024 bytes fill two, and the third is empty to mark the end.
  ASSERT_EQ(log.size(), 4u);
  EXPECT_EQ(log[3], data_packet(3, ""));
}

TEST(Tftp, UploadFillsBlocksFromShortReads) {
  // The read callback hands out 100 bytes at a time; blocks still go out
  // full, since a short one would end the upload.
  Source src{content(700), 0, 100};
  Bytes received;
  Server server([&](Server& s, const Bytes&) {
    s.send(oack_packet({{"blksize", "256"}, {"tsize", "700"}}));
    received = s.take_upload(256);
  });
  Outcome out =
      perform(server.url("/f"), [&](PLIX* h) {
        // The size is left unknown, so the request below carries a tsize of 0 although 700 bytes
        // follow.
        upload_from(&src, false)(h);
        blksize(256)(h);
      });
  ASSERT_EQ(out.code, PLIXE_OK) << out.error;
  const auto& log = server.log();
  EXPECT_EQ(received, src.data);
  EXPECT_EQ(log[0], request(2, "f", "octet", "0", "256", "5"));
  ASSERT_EQ(log.size(), 4u);
  // Blocks of 256, 256 and 188 bytes, the last with its 4-byte header. A block sent after a single
  // 100-byte read would have looked like the end.
  EXPECT_EQ(log[3].size(), 4u + 700 - 512);
}

TEST(Tftp, DuplicateAckDoesNotResendTheBlock) {
  Source src{content(600)};
  Server server([&](Server& s, const Bytes&) {
    Bytes packet;
    s.send(ack_packet(0));
    s.next(&packet);  // DATA 1
    // If this repeat triggered a resend, a second DATA 1 would appear in the log, which may hold
    // only the request and two blocks.
    s.send(ack_packet(0));  // a repeat of the first answer
    s.send(ack_packet(1));
    s.next(&packet);  // DATA 2
    s.send(ack_packet(2));
    // Anything more would be a resend.
    s.next(&packet, 1500);
  });
  Outcome out = perform(server.url("/f"), upload_from(&src));
  ASSERT_EQ(out.code, PLIXE_OK) << out.error;
  const auto& log = server.log();
  ASSERT_EQ(log.size(), 3u);
  EXPECT_EQ(log[1], data_packet(1, src.data.substr(0, 512)));
  EXPECT_EQ(log[2], data_packet(2, src.data.substr(512)));
}

TEST(Tftp, AcknowledgedReadRequestSendsNoData) {
  // A read callback is installed but the upload option is not set, so the client sends a read
  // request. An ACK is no valid answer to that and must not start an upload.
  Source src{"secret"};
  Server server([](Server& s, const Bytes&) {
    s.send(ack_packet(0));
    Bytes packet;
    s.next(&packet, 1500);
  });
  Outcome out = perform(server.url("/f"), [&](PLIX* h) {
    plix_easy_setopt(h, PLIXOPT_READFUNCTION, feed);
    plix_easy_setopt(h, PLIXOPT_READDATA, &src);
  });
  EXPECT_EQ(out.code, PLIXE_TFTP_BAD_OPERATION);
  // Only the request was logged, so nothing reached the transfer port; the untouched position
  // below shows that the callback never ran.
  EXPECT_EQ(server.log().size(), 1u);
  EXPECT_EQ(src.pos, 0u);
}

TEST(Tftp, BlockNumbersWrapAroundOnDownload) {
  // 8-byte blocks: block 65535 is followed by block 0.
  const std::size_t blocks = 65536 + 3;
  // 65539 full blocks and one of 5 bytes. The last is the 65540th and carries number 65540 - 65536
  // = 4.
  const Bytes body = content(blocks * 8 + 5);
  Server server([&](Server& s, const Bytes&) {
    s.send(oack_packet({{"blksize", "8"}}));
    Bytes ack;
    if (!s.next(&ack) || ack != ack_packet(0)) return;
    s.serve_download(body, 8);
  });
  Outcome out = perform(server.url("/big"), [](PLIX* h) {
    blksize(8)(h);
    plix_easy_setopt(h, PLIXOPT_VERBOSE, 0L);
    plix_easy_setopt(h, PLIXOPT_TIMEOUT, 120L);
  });
  ASSERT_EQ(out.code, PLIXE_OK) << out.error;
  EXPECT_EQ(out.body.size(), body.size());
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of half a megabyte.
  EXPECT_TRUE(out.body == body);
}

TEST(Tftp, BlockNumbersWrapAroundOnUpload) {
  // The last, short block is number 0 after the wrap: its ACK ends the
  // upload without another block.
  Source src{content(65535 * 8 + 3)};
  Bytes received;
  Server server([&](Server& s, const Bytes&) {
    s.send(oack_packet({{"blksize", "8"}}));
    received = s.take_upload(8);
    // After the final ACK the script listens for another second, so that a surplus block would
    // enter the log and break the count below.
    Bytes more;
    s.next(&more, 1000);
  });
  Outcome out = perform(server.url("/big"), [&](PLIX* h) {
    upload_from(&src)(h);
    blksize(8)(h);
    plix_easy_setopt(h, PLIXOPT_VERBOSE, 0L);
    plix_easy_setopt(h, PLIXOPT_TIMEOUT, 120L);
  });
  ASSERT_EQ(out.code, PLIXE_OK) << out.error;
  const auto& log = server.log();
  EXPECT_EQ(received.size(), src.data.size());
  EXPECT_TRUE(received == src.data);
  // The request and 65536 blocks: 65535 full ones and the last with 3 bytes.
  EXPECT_EQ(log.size(), 1u + 65536);
  EXPECT_EQ(log.back(), data_packet(0, src.data.substr(65535 * 8)));
}

TEST(Tftp, RequestsThatCannotBeSentAsAskedAreRefused) {
  // The sizes 7 and 65465 lie just outside the supported range of 8 to 65464.
  struct Case {
    std::string path;
    std::function<void(PLIX*)> configure;
    const char* message;
  } cases[] = {
      {"/a%00b", {}, "TFTP file name contains a zero byte"},
      {"/" + std::string(600, 'n'), {}, "TFTP file name too long"},
      {"/f", blksize(7), "TFTP: Illegal operation"},
      {"/f", blksize(65465), "TFTP: Illegal operation"},
  };
  for (const Case& c : cases) {
    // A bare socket is enough, as no request should arrive. It stays open during the transfer, so
    // a datagram sent by mistake would wait in its queue for the check below.
    Udp server;
    Outcome out = perform(
        "tftp://127.0.0.1:" + std::to_string(server.port()) + c.path,
        c.configure);
    EXPECT_EQ(out.code, PLIXE_TFTP_BAD_OPERATION) << c.message;
    EXPECT_EQ(out.error, c.message);
    Bytes packet;
    sockaddr_in from{};
    EXPECT_FALSE(server.recv(&packet, &from, 200)) << c.message;
  }
}

}  // namespace
