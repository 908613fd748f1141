// Socket connection against listeners the tests open on loopback: address
// order, time limits, the application's socket callbacks, local binding and
// the multi interface's later connect check; and the readiness waits on
// socket pairs and pipes.

#include "core/socket_connect.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "core/connection.h"
#include "core/hash.h"
#include "core/hostip.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "plix/plix.h"

namespace {

// Debug callback for the fixture: user is the std::string to append to, here log_ in ConnectTest.
// Only the informational text kind is kept, so logged() never matches header or body data. The
// text is appended by its length, not as a zero-terminated string.
int capture_text(PLIX*, plix_debugkind kind, char* text, size_t size,
                 void* user) {
  if (kind == PLIXDEBUG_TEXT)
    static_cast<std::string*>(user)->append(text, size);
  return 0;
}

// Takes the port in host order and converts it here, so callers never use htons themselves. Port 0
// makes a later bind() pick an ephemeral port, which local_port() then reads back.
sockaddr_in loopback4(unsigned short port) {
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  sa.sin_port = htons(port);
  return sa;
}

// Asks the kernel which port the socket is bound to and returns it in host order, for either
// address family. The storage starts zeroed, so if getsockname fails the family is not AF_INET6
// and the result is 0; take_ports() relies on that to spot a bind that failed.
unsigned short local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  if (ss.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

// A TCP listener on an ephemeral loopback port.
class Listener {
 public:
  // Binds to port 0 on loopback and listens. Any failure leaves fd_ at -1, which ok() reports and
  // the destructor skips, so a machine without IPv6 loopback gives a listener that is not ok
  // instead of a crash. A backlog of 0 is used by the tests that need further connects to stall.
  explicit Listener(int family = AF_INET, int backlog = 8) {
    fd_ = socket(family, SOCK_STREAM, 0);
    if (fd_ < 0) return;
    int rc;
    if (family == AF_INET6) {
      sockaddr_in6 sa{};
      sa.sin6_family = AF_INET6;
      sa.sin6_addr = in6addr_loopback;
      rc = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    } else {
      sockaddr_in sa = loopback4(0);
      rc = bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    }
    if (rc != 0 || listen(fd_, backlog) != 0) {
      close(fd_);
      fd_ = -1;
      return;
    }
    // Only known after bind(), because the kernel chose the port.
    port_ = local_port(fd_);
  }
  ~Listener() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  int fd() const { return fd_; }
  unsigned short port() const { return port_; }
  // Accepts one pending connection (waiting at most a second); its peer's
  // port, or 0.
  unsigned short accept_peer_port() {
    // The bounded wait turns a connection that never arrives into a result of 0, which the
    // comparison in the test then fails on, instead of a hang in accept().
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 1000) != 1) return 0;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = accept(fd_, reinterpret_cast<sockaddr*>(&peer), &len);
    if (c < 0) return 0;
    // Only the peer's port matters. Tests compare it with the local port of the client socket to
    // prove that both ends belong to the same connection.
    close(c);
    return ntohs(peer.sin_port);
  }

 private:
  int fd_ = -1;
  unsigned short port_ = 0;
};

// A loopback port that nothing listens on.
unsigned short closed_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in sa = loopback4(0);
  bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  unsigned short port = local_port(fd);
  close(fd);
  return port;
}

// A hand-made address list of IPv4 loopback ports, as a DNS entry.
class AddressList {
 public:
  // Links one element per port, in the given order. Both vectors get their final size before any
  // pointer is taken and are never resized, so ai.addr and ai.next stay valid for the life of the
  // object. A copied list would still point into the vectors of the original.
  explicit AddressList(const std::vector<unsigned short>& ports)
      : addrs_(ports.size()), elements_(ports.size()) {
    for (std::size_t i = 0; i < ports.size(); ++i) {
      addrs_[i] = loopback4(ports[i]);
      AddressInfo& ai = elements_[i];
      ai = AddressInfo{};
      ai.family = AF_INET;
      ai.socktype = SOCK_STREAM;
      ai.protocol = IPPROTO_TCP;
      ai.addrlen = sizeof(sockaddr_in);
      ai.addr = reinterpret_cast<sockaddr*>(&addrs_[i]);
      // The last element ends the chain: with two ports, element 0 points to element 1, and at i =
      // 1 the test 2 < 2 fails and gives null.
      ai.next = i + 1 < ports.size() ? &elements_[i + 1] : nullptr;
    }
    // An empty list has no element 0 to take the address of, so the entry then holds a null
    // address.
    entry_.addr = ports.empty() ? nullptr : &elements_[0];
    entry_.inuse = 1;
  }
  const DnsEntry* entry() const { return &entry_; }
  // Gives the element itself, so that a test can compare pointers and tell apart two entries with
  // the same port.
  const AddressInfo* at(std::size_t i) const { return &elements_[i]; }

 private:
  std::vector<sockaddr_in> addrs_;
  std::vector<AddressInfo> elements_;
  DnsEntry entry_{};
};

// Drives the connect functions directly on a hand-built Connection that belongs to a real easy
// handle; no transfer is performed. SetUp() fills in the fields the tests depend on, connect_to()
// stores the resulting socket in slot 0, and log_ gathers the library's messages for logged().
class ConnectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    data_ = easy_from(handle_);
    // No transfer runs here to provide a DNS cache, so the fixture makes one. Plix_resolv uses it,
    // and the interface test later looks up an entry in it by key.
    data_->hostcache = Plix_mk_dnscache();
    ASSERT_NE(data_->hostcache, nullptr);
    data_->hostcache_kind = HCACHE_PRIVATE;
    // The three settings work together: verbose turns the messages on, the callback receives them
    // and debugdata tells it to append to log_.
    data_->set.verbose = true;
    data_->set.fdebug = capture_text;
    data_->set.debugdata = &log_;
    // Time limits count from this stamp. Tests that need an expired deadline move it back by a
    // second instead of sleeping.
    data_->progress.t_startsingle = plixx_tvnow();
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    conn_.socket_type = SOCK_STREAM;
    // After the memset both slots hold 0, which is a valid descriptor. Without this line
    // TearDown() would close descriptor 0 of the test process.
    conn_.sockets[0] = conn_.sockets[1] = PLIX_SOCKET_BAD;
    conn_.created_time = plixx_tvnow();
    // Points into the fixture, so the name lives as long as the connection. It shows up in the
    // message of a failed connect check.
    conn_.target.name = host_;
    conn_.connect_port = 80;
  }
  // Closes whatever is still in the two socket slots. A test that closes a slot itself must set it
  // to PLIX_SOCKET_BAD, or the descriptor would be closed twice.
  void TearDown() override {
    for (int fd : conn_.sockets)
      if (fd != PLIX_SOCKET_BAD) close(fd);
    plix_easy_cleanup(handle_);
  }

  // Connects and keeps the socket in the connection for TearDown.
  PLIXcode connect_to(const DnsEntry* entry, const AddressInfo** used,
                      bool* connected) {
    // A value that is neither a real result nor PLIX_SOCKET_BAD, so the check after a failure
    // proves that the function wrote the output and did not just leave it alone.
    plix_socket_t sock = 12345;
    PLIXcode rc = Plix_connecthost(&conn_, entry, &sock, used, connected);
    // On failure both outputs must be reset. Tests such as ClosedPortFails pass connected as true,
    // so that this check sees it being cleared.
    if (rc != PLIXE_OK) {
      EXPECT_EQ(sock, PLIX_SOCKET_BAD);
      EXPECT_FALSE(*connected);
    } else {
      EXPECT_NE(sock, PLIX_SOCKET_BAD);
    }
    // Overwrites the slot without closing what was there, so a test that connects twice closes the
    // first socket itself.
    if (sock != PLIX_SOCKET_BAD) conn_.sockets[0] = sock;
    return rc;
  }

  // A plain substring search over everything logged so far in the test. Messages of an earlier
  // connect in the same test still match.
  bool logged(const std::string& text) const {
    return log_.find(text) != std::string::npos;
  }

  char host_[16] = "127.0.0.1";
  PLIX* handle_ = nullptr;
  EasyHandle* data_ = nullptr;
  Connection conn_;
  std::string log_;
};

// One row of the time limit table. The limits and the expected rest are in milliseconds; a limit
// of 0 means not set, an expected 0 means no limit applies, and a negative rest means the time is
// already over.
struct TimeleftCase {
  long timeout;
  long connecttimeout;
  bool duringconnect;
  long expected;
};

// Start 1000.500000, now 1003.250000: 3 s * 1000 + (-250000 us) / 1000 =
// 2750 ms have passed.
const TimeleftCase kTimeleftCases[] = {
    {0, 0, false, 0},             // no limit at all
    {0, 0, true, 300000 - 2750},  // connecting: five minutes by default
    {10000, 0, false, 7250},
    {10000, 0, true, 7250},
    {0, 5000, false, 0},  // the connect timeout only while connecting
    {0, 5000, true, 2250},
    {10000, 5000, true, 2250},  // both: the smaller
    {4000, 5000, true, 1250},
    {10000, 5000, false, 7250},
    {2000, 0, false, -750},  // over already
};

TEST_F(ConnectTest, TimeleftTable) {
  // Fixed stamps make the results exact. For limits of 10000 and 5000 while connecting, the
  // smaller one counts: 5000 - 2750 = 2250 ms are left.
  data_->progress.t_startsingle = timeval{1000, 500000};
  const timeval now{1003, 250000};
  for (const TimeleftCase& c : kTimeleftCases) {
    data_->set.timeout = c.timeout;
    data_->set.connecttimeout = c.connecttimeout;
    EXPECT_EQ(Plix_timeleft(&conn_, &now, c.duringconnect), c.expected)
        << c.timeout << " " << c.connecttimeout << " " << c.duringconnect;
  }
  // Without a given time stamp the clock is read.
  data_->progress.t_startsingle = plixx_tvnow();
  data_->set.timeout = 10000;
  // Hardly any time has passed since the stamp, so the rest is just below 10000. The lower bound
  // leaves a full second for a slow machine.
  long left = Plix_timeleft(&conn_, nullptr, false);
  EXPECT_LE(left, 10000);
  EXPECT_GT(left, 9000);
}

// The plain success path: resolve a numeric address, connect, then check everything a connect
// records, namely the address used, the IP texts, the connection counter and the log.
TEST_F(ConnectTest, ConnectsToAListeningSocket) {
  Listener server;
  ASSERT_TRUE(server.ok());
  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "127.0.0.1", server.port(), &entry), 0);

  const AddressInfo* used = nullptr;
  bool connected = false;
  ASSERT_EQ(connect_to(entry, &used, &connected), PLIXE_OK) << log_;
  EXPECT_TRUE(connected);
  // Compares pointers: the function reports the list element it connected to, not a copy.
  EXPECT_EQ(used, entry->addr);
  EXPECT_STREQ(data_->info.ip, "127.0.0.1");
  EXPECT_STREQ(conn_.primary_ip, "127.0.0.1");
  EXPECT_FALSE(conn_.over_ipv6);
  EXPECT_EQ(data_->info.numconnects, 1);
  EXPECT_TRUE(logged("  Trying 127.0.0.1... ")) << log_;
  EXPECT_TRUE(logged("connected\n")) << log_;
  // The socket stays non-blocking after the connect, although the call itself waited for the
  // connection.
  EXPECT_TRUE(fcntl(conn_.sockets[0], F_GETFL) & O_NONBLOCK);
  EXPECT_FALSE(conn_.bound_local_port);
  // The server sees the very socket we hold.
  EXPECT_EQ(server.accept_peer_port(), local_port(conn_.sockets[0]));

  // Empties the slot before the second connect, as connect_to() would otherwise overwrite the open
  // descriptor and leak it. The second success must raise the counter from 1 to 2.
  close(conn_.sockets[0]);
  conn_.sockets[0] = PLIX_SOCKET_BAD;
  ASSERT_EQ(connect_to(entry, &used, &connected), PLIXE_OK);
  EXPECT_EQ(data_->info.numconnects, 2);
  // Gives back the reference that Plix_resolv handed out.
  Plix_resolv_unlock(data_, entry);
}

// Passes null for the used address, which shows that this output is optional. Skipped when the
// machine cannot bind to ::1.
TEST_F(ConnectTest, ConnectsOverIpv6) {
  Listener server(AF_INET6);
  if (!server.ok()) GTEST_SKIP() << "no IPv6 loopback";
  DnsEntry* entry = nullptr;
  ASSERT_EQ(Plix_resolv(&conn_, "::1", server.port(), &entry), 0);
  bool connected = false;
  ASSERT_EQ(connect_to(entry, nullptr, &connected), PLIXE_OK) << log_;
  EXPECT_TRUE(connected);
  EXPECT_STREQ(data_->info.ip, "::1");
  EXPECT_STREQ(conn_.primary_ip, "::1");
  EXPECT_TRUE(conn_.over_ipv6);
  Plix_resolv_unlock(data_, entry);
}

// connected starts as true so that connect_to() can see it cleared. A refused connect must keep
// the system's errno for the application and must not count as a connection.
TEST_F(ConnectTest, ClosedPortFails) {
  AddressList list({closed_port()});
  bool connected = true;
  EXPECT_EQ(connect_to(list.entry(), nullptr, &connected),
            PLIXE_CONNECT_FAILED);
  EXPECT_TRUE(logged("couldn't connect to host")) << log_;
  EXPECT_EQ(data_->info.last_os_errno, ECONNREFUSED);
  EXPECT_EQ(data_->info.numconnects, 0);
}

TEST_F(ConnectTest, NoTimeLeftBeforeConnecting) {
  Listener server;
  AddressList list({server.port()});
  // With the start moved back 1000 ms, a limit of 100 ms leaves about -900 ms. The call must give
  // up before it touches the first address, hence the check that no "Trying" line was logged.
  data_->set.connecttimeout = 100;
  data_->progress.t_startsingle.tv_sec -= 1;
  bool connected = false;
  EXPECT_EQ(connect_to(list.entry(), nullptr, &connected), PLIXE_TIMED_OUT);
  EXPECT_EQ(PLIXE_TIMED_OUT, 28);
  EXPECT_TRUE(logged("Connection time-out")) << log_;
  EXPECT_FALSE(logged("Trying")) << log_;
}

// The first address refuses and the second one listens. The call must report the second list
// element, and the server must see the port of the socket that was returned.
TEST_F(ConnectTest, MovesOnWhenTheFirstAddressRefuses) {
  Listener server;
  AddressList list({closed_port(), server.port()});
  const AddressInfo* used = nullptr;
  bool connected = false;
  ASSERT_EQ(connect_to(list.entry(), &used, &connected), PLIXE_OK) << log_;
  EXPECT_TRUE(connected);
  EXPECT_EQ(used, list.at(1));
  EXPECT_EQ(server.accept_peer_port(), local_port(conn_.sockets[0]));
}

struct SlowOpen {
  int calls = 0;
};

// Stands in for an address that costs time and then fails: it sleeps 300 ms and returns no socket.
// That is longer than the 200 ms limit of the test that uses it.
plix_socket_t slow_failing_open(void* user, plix_sockpurpose, plix_sockaddr*) {
  ++static_cast<SlowOpen*>(user)->calls;
  usleep(300000);
  return PLIX_SOCKET_BAD;
}

TEST_F(ConnectTest, TimeSpentOnAnAddressIsTakenFromTheRest) {
  Listener server;
  AddressList list({server.port(), server.port()});
  SlowOpen slow;
  data_->set.fopensocket = slow_failing_open;
  data_->set.opensocket_client = &slow;
  // After the first address about 200 - 300 = -100 ms are left. The result must then be a timeout
  // and not the plain connect failure, and the callback must not run for the second address.
  data_->set.connecttimeout = 200;
  bool connected = false;
  EXPECT_EQ(connect_to(list.entry(), nullptr, &connected), PLIXE_TIMED_OUT);
  EXPECT_TRUE(logged("connect() timed out!")) << log_;
  EXPECT_EQ(slow.calls, 1);  // the second address had no time left
}

// Fills the listener's accept queue so that further connects stall; false
// when the system accepts them anyway.
bool stall_listener(const Listener& server, std::vector<int>* fillers) {
  // Each round starts one more non-blocking connect and waits up to 150 ms for it to complete. The
  // first one that stays pending shows that the queue is full. If all eight complete, the system
  // does not stall and the caller skips its test.
  for (int i = 0; i < 8; ++i) {
    int c = socket(AF_INET, SOCK_STREAM, 0);
    fcntl(c, F_SETFL, O_NONBLOCK);
    sockaddr_in sa = loopback4(server.port());
    connect(c, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    // Stored before the poll, so the caller gets every descriptor whatever the outcome. They have
    // to stay open during the test, because closing them could make room in the queue again.
    fillers->push_back(c);
    pollfd p{c, POLLOUT, 0};
    if (poll(&p, 1, 150) == 0) return true;
  }
  return false;
}

TEST_F(ConnectTest, EachAddressGetsItsShareOfTheConnectTime) {
  Listener stalled(AF_INET, 0);
  Listener good;
  ASSERT_TRUE(stalled.ok() && good.ok());
  std::vector<int> fillers;
  bool stalls = stall_listener(stalled, &fillers);
  if (stalls) {
    AddressList list({stalled.port(), stalled.port(), good.port()});
    data_->set.connecttimeout = 900;  // 300 ms for each of three addresses
    const timeval start = plixx_tvnow();
    // Filling the queue has already taken at least one 150 ms wait, so the clock is restarted
    // here; otherwise that time would come off the 900 ms to be shared out.
    data_->progress.t_startsingle = start;
    const AddressInfo* used = nullptr;
    bool connected = false;
    EXPECT_EQ(connect_to(list.entry(), &used, &connected), PLIXE_OK) << log_;
    long spent = plixx_tvdiff(plixx_tvnow(), start);
    EXPECT_EQ(used, list.at(2));
    // Two stalled addresses of about 300 ms each; had the first one been
    // given the whole 900 ms, the third would never have been tried.
    EXPECT_GE(spent, 550);
    // A loose upper bound, so that a busy machine does not fail the test.
    EXPECT_LT(spent, 2000);
    std::size_t timeouts = 0;
    // Counts the matches by restarting the search one character after each hit. There must be two,
    // one for each stalled address.
    for (std::size_t at = 0;
         (at = log_.find("Timeout\n", at)) != std::string::npos; ++at)
      ++timeouts;
    EXPECT_EQ(timeouts, 2u) << log_;
  }
  // Comes before the skip, because GTEST_SKIP returns from the test and would leak the
  // descriptors.
  for (int fd : fillers) close(fd);
  if (!stalls) GTEST_SKIP() << "connects to a full listener do not stall here";
}

// What the socket-open callback was given. The defaults differ from every value the test expects,
// so a callback that never ran, or a field that was not passed on, cannot look like a match.
// Setting fail makes the callback refuse.
struct OpenLog {
  int calls = 0;
  plix_sockpurpose purpose = PLIXSOCKTYPE_LAST_;
  int family = 0;
  int socktype = 0;
  int protocol = -1;
  unsigned addrlen = 0;
  unsigned short port = 0;
  bool fail = false;
};

// Records the arguments first and only then decides, so a refused call is counted too. The port is
// read through sockaddr_in, which suits the IPv4 lists these tests use.
plix_socket_t recording_open(void* user, plix_sockpurpose purpose,
                             plix_sockaddr* address) {
  auto* log = static_cast<OpenLog*>(user);
  ++log->calls;
  log->purpose = purpose;
  log->family = address->family;
  log->socktype = address->socktype;
  log->protocol = address->protocol;
  log->addrlen = address->addrlen;
  log->port = ntohs(reinterpret_cast<sockaddr_in*>(&address->addr)->sin_port);
  if (log->fail) return PLIX_SOCKET_BAD;
  return socket(address->family, address->socktype, address->protocol);
}

// The library must take its socket from the application's callback and describe the address to it
// fully. When the callback returns no socket, the connect fails like an address that cannot be
// reached.
TEST_F(ConnectTest, SocketOpenCallbackMakesTheSocket) {
  Listener server;
  AddressList list({server.port()});
  OpenLog opened;
  data_->set.fopensocket = recording_open;
  data_->set.opensocket_client = &opened;
  bool connected = false;
  ASSERT_EQ(connect_to(list.entry(), nullptr, &connected), PLIXE_OK) << log_;
  EXPECT_TRUE(connected);
  EXPECT_EQ(opened.calls, 1);
  EXPECT_EQ(opened.purpose, PLIXSOCKTYPE_IPCXN);
  EXPECT_EQ(opened.family, AF_INET);
  EXPECT_EQ(opened.socktype, SOCK_STREAM);
  EXPECT_EQ(opened.protocol, IPPROTO_TCP);
  EXPECT_EQ(opened.addrlen, sizeof(sockaddr_in));
  EXPECT_EQ(opened.port, server.port());

  close(conn_.sockets[0]);
  conn_.sockets[0] = PLIX_SOCKET_BAD;
  opened.fail = true;
  EXPECT_EQ(connect_to(list.entry(), nullptr, &connected),
            PLIXE_CONNECT_FAILED);
  EXPECT_EQ(opened.calls, 2);
}

struct OptLog {
  int calls = 0;
  plix_socket_t sock = -1;
  plix_sockpurpose purpose = PLIXSOCKTYPE_LAST_;
  int answer = 0;
};

// Remembers the socket it was called with and returns the answer the test has chosen; 0 accepts
// the socket and any other value refuses it.
int recording_sockopt(void* user, plix_socket_t sock,
                      plix_sockpurpose purpose) {
  auto* log = static_cast<OptLog*>(user);
  ++log->calls;
  log->sock = sock;
  log->purpose = purpose;
  return log->answer;
}

// A refusal counts against one address only, so the second address is still tried and the callback
// runs twice before the connect fails as a whole. With the answer set to 0 the same list connects.
TEST_F(ConnectTest, FailingSocketOptionCallbackFailsThatAddress) {
  Listener server;
  AddressList list({server.port(), server.port()});
  OptLog opts;
  opts.answer = 1;
  data_->set.fsockopt = recording_sockopt;
  data_->set.sockopt_client = &opts;
  bool connected = false;
  EXPECT_EQ(connect_to(list.entry(), nullptr, &connected),
            PLIXE_CONNECT_FAILED);
  EXPECT_EQ(opts.calls, 2);  // each address tried, each refused by it
  EXPECT_EQ(opts.purpose, PLIXSOCKTYPE_IPCXN);
  EXPECT_FALSE(logged("connected\n"));

  opts.answer = 0;
  ASSERT_EQ(connect_to(list.entry(), nullptr, &connected), PLIXE_OK);
  EXPECT_EQ(opts.sock, conn_.sockets[0]);  // called with the real socket
}

TEST_F(ConnectTest, TcpNodelayIsSet) {
  Listener server;
  AddressList list({server.port()});
  data_->set.tcp_nodelay = true;
  bool connected = false;
  ASSERT_EQ(connect_to(list.entry(), nullptr, &connected), PLIXE_OK);
  // Read back from the kernel, starting at 0, so that the log line alone is not enough to pass.
  int on = 0;
  socklen_t len = sizeof on;
  getsockopt(conn_.sockets[0], IPPROTO_TCP, TCP_NODELAY, &on, &len);
  EXPECT_NE(on, 0);
  EXPECT_TRUE(logged("TCP_NODELAY set\n")) << log_;
}

// Finds count consecutive free ports and takes the first `taken` of them
// with sockets bound to the wildcard address (closed by the caller).
bool take_ports(int count, int taken, unsigned short* first,
                std::vector<int>* holders) {
  // Lets the kernel choose a base port and then tries to bind the ports right after it. Another
  // process may own one of them, so up to 20 different bases are tried.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int base = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_ANY);
    bind(base, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    unsigned short port = local_port(base);
    std::vector<int> held{base};
    // Port 0 means that the base bind failed. The upper bound keeps port + i from wrapping in 16
    // bits: with count 3, a base of 65534 gives 65537 and is rejected.
    bool ok = port != 0 && port + count <= 65535;
    for (int i = 1; ok && i < count; ++i) {
      int s = socket(AF_INET, SOCK_STREAM, 0);
      sa.sin_port = htons(static_cast<unsigned short>(port + i));
      ok = bind(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
      // Kept even when its bind failed, so that the cleanup below closes it as well.
      held.push_back(s);
    }
    if (ok) {
      // Release the ones that must stay free.
      for (int i = taken; i < count; ++i) close(held[i]);
      // For take_ports(3, 1) this keeps only the socket on the base port; the sockets on the two
      // ports above it have just been closed.
      held.resize(taken);
      *first = port;
      *holders = held;
      return true;
    }
    for (int fd : held) close(fd);
  }
  return false;
}

// The first port of the range is held by the test, so the bind must log the failure and go on to
// first + 1. The peer port seen by the server proves that this port was really used.
TEST_F(ConnectTest, LocalPortRangeMovesPastTakenPorts) {
  Listener server;
  AddressList list({server.port()});
  unsigned short first = 0;
  std::vector<int> holders;
  ASSERT_TRUE(take_ports(3, 1, &first, &holders));
  data_->set.localport = first;
  data_->set.localportrange = 3;
  bool connected = false;
  EXPECT_EQ(connect_to(list.entry(), nullptr, &connected), PLIXE_OK) << log_;
  EXPECT_TRUE(logged("Bind to local port " + std::to_string(first) +
                     " failed, trying next\n"))
      << log_;
  const unsigned short next = static_cast<unsigned short>(first + 1);
  EXPECT_TRUE(logged("Local port: " + std::to_string(next) + "\n")) << log_;
  EXPECT_TRUE(conn_.bound_local_port);
  EXPECT_EQ(server.accept_peer_port(), next);
  for (int fd : holders) close(fd);
}

// Both ports of the range are held. The first failure logs that the next port is tried; the last
// one has no next port and ends with the errno text instead. The bind error must also not be
// covered by the general connect message.
TEST_F(ConnectTest, LocalPortRangeAllTaken) {
  Listener server;
  AddressList list({server.port()});
  unsigned short first = 0;
  std::vector<int> holders;
  ASSERT_TRUE(take_ports(2, 2, &first, &holders));
  data_->set.localport = first;
  data_->set.localportrange = 2;
  bool connected = false;
  EXPECT_EQ(connect_to(list.entry(), nullptr, &connected),
            PLIXE_LOCAL_BIND_FAILED);
  EXPECT_EQ(PLIXE_LOCAL_BIND_FAILED, 45);
  EXPECT_TRUE(logged("Bind to local port " + std::to_string(first) +
                     " failed, trying next\n"))
      << log_;
  EXPECT_FALSE(
      logged("Bind to local port " + std::to_string(first + 1) + " failed"))
      << log_;
  EXPECT_TRUE(logged("bind failed with errno " + std::to_string(EADDRINUSE) +
                     ": " + std::strerror(EADDRINUSE)))
      << log_;
  EXPECT_EQ(data_->info.last_os_errno, EADDRINUSE);
  EXPECT_FALSE(logged("couldn't connect to host")) << log_;
  for (int fd : holders) close(fd);
}

// The interface name is a numeric IPv4 address while the handle prefers IPv6. The lookup has to
// follow the family of the socket being bound, and the handle's own preference must be unchanged
// afterwards.
TEST_F(ConnectTest, InterfaceAddressOfTheSocketsFamilyIsBound) {
  Listener server;
  AddressList list({server.port()});
  ASSERT_EQ(plix_easy_setopt(handle_, PLIXOPT_INTERFACE, "127.0.0.1"),
            PLIXE_OK);
  data_->set.ipver = PLIX_IPRESOLVE_V6;  // forced to the socket's family
  bool connected = false;
  ASSERT_EQ(connect_to(list.entry(), nullptr, &connected), PLIXE_OK) << log_;
  EXPECT_TRUE(logged("Name '127.0.0.1' family " + std::to_string(AF_INET) +
                     " resolved to '127.0.0.1' family " +
                     std::to_string(AF_INET) + "\n"))
      << log_;
  EXPECT_EQ(data_->set.ipver, PLIX_IPRESOLVE_V6);  // restored
  EXPECT_TRUE(conn_.bound_local_port);
  // The interface's entry is cached and released again.
  const char key[] = "127.0.0.1:0";
  // The key is the name and port 0. sizeof includes the terminating zero, so the key length is 11
  // + 1 = 12 bytes; a lookup with 11 would not be the same key.
  auto* entry =
      static_cast<DnsEntry*>(Plix_hash_pick(data_->hostcache, key, sizeof key));
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(entry->inuse, 0);
}

// An IPv6 address cannot be bound to the IPv4 socket this list calls for, so the connect must fail
// as a bind error and not carry on unbound.
TEST_F(ConnectTest, InterfaceAddressOfTheOtherFamilyFails) {
  Listener server;
  AddressList list({server.port()});
  ASSERT_EQ(plix_easy_setopt(handle_, PLIXOPT_INTERFACE, "::1"), PLIXE_OK);
  bool connected = false;
  EXPECT_EQ(connect_to(list.entry(), nullptr, &connected),
            PLIXE_LOCAL_BIND_FAILED);
  EXPECT_TRUE(logged("Couldn't bind to '::1'")) << log_;
  EXPECT_FALSE(logged("connected\n"));
}

// In multi mode the connect call may return success while the connection is still being made. The
// test then plays the application: it waits for the socket to become writable and asks
// Plix_is_connected, for at most 100 rounds of 10 ms.
TEST_F(ConnectTest, MultiInterfaceDoesNotWait) {
  Listener server;
  AddressList list({server.port()});
  data_->interface_mode = MODE_MULTI;
  const AddressInfo* used = nullptr;
  bool connected = false;
  ASSERT_EQ(connect_to(list.entry(), &used, &connected), PLIXE_OK) << log_;
  // connect_to() only reports the address. The later check takes its place in the list from this
  // field, so the test has to store it.
  conn_.connected_address = used;
  for (int i = 0; i < 100 && !connected; ++i) {
    Plix_socket_ready(PLIX_SOCKET_BAD, conn_.sockets[0], 10);
    ASSERT_EQ(Plix_is_connected(&conn_, FIRSTSOCKET, &connected), PLIXE_OK);
  }
  EXPECT_TRUE(connected);
  EXPECT_EQ(data_->info.numconnects, 1);

  // Once TCP is up the check answers at once.
  conn_.tcp_connected = true;
  // Cleared so that the true expected below must come from the shortcut for a connection already
  // marked as up.
  connected = false;
  EXPECT_EQ(Plix_is_connected(&conn_, FIRSTSOCKET, &connected), PLIXE_OK);
  EXPECT_TRUE(connected);
}

// A pending connect is not an error: both the connect call and the later check return OK with
// connected false, and the socket stays in its slot. connected starts as true to show that it is
// cleared.
TEST_F(ConnectTest, MultiInterfaceWaitsOnAStalledConnect) {
  Listener stalled(AF_INET, 0);
  ASSERT_TRUE(stalled.ok());
  std::vector<int> fillers;
  bool stalls = stall_listener(stalled, &fillers);
  if (stalls) {
    AddressList list({stalled.port()});
    data_->interface_mode = MODE_MULTI;
    const AddressInfo* used = nullptr;
    bool connected = true;
    const timeval start = plixx_tvnow();
    ASSERT_EQ(connect_to(list.entry(), &used, &connected), PLIXE_OK);
    EXPECT_LT(plixx_tvdiff(plixx_tvnow(), start), 500);  // did not wait
    EXPECT_FALSE(connected);
    conn_.connected_address = used;
    EXPECT_EQ(Plix_is_connected(&conn_, FIRSTSOCKET, &connected), PLIXE_OK);
    EXPECT_FALSE(connected);
    EXPECT_NE(conn_.sockets[0], PLIX_SOCKET_BAD);  // still trying
  }
  for (int fd : fillers) close(fd);
  if (!stalls) GTEST_SKIP() << "connects to a full listener do not stall here";
}

// A non-blocking connect to a closed port, as a failed attempt in progress.
int refused_attempt() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  fcntl(fd, F_SETFL, O_NONBLOCK);
  sockaddr_in sa = loopback4(closed_port());
  connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  pollfd p{fd, POLLOUT, 0};
  // Waits until the refusal has arrived, so that the next Plix_is_connected call finds a failed
  // attempt and not a pending one. The caller owns the returned descriptor.
  poll(&p, 1, 1000);
  return fd;
}

// Sets up the state after a refused first address by hand. One check must put a new socket for the
// second address into the slot, move connected_address along and still report OK, since the
// connection as a whole is not lost yet.
TEST_F(ConnectTest, FailedAttemptMovesToTheNextAddress) {
  Listener server;
  AddressList list({closed_port(), server.port()});
  data_->interface_mode = MODE_MULTI;
  conn_.sockets[0] = refused_attempt();
  const int failed = conn_.sockets[0];
  conn_.connected_address = list.at(0);
  bool connected = false;
  ASSERT_EQ(Plix_is_connected(&conn_, FIRSTSOCKET, &connected), PLIXE_OK)
      << log_;
  EXPECT_EQ(conn_.connected_address, list.at(1));
  ASSERT_NE(conn_.sockets[0], PLIX_SOCKET_BAD);
  EXPECT_EQ(data_->info.last_os_errno, ECONNREFUSED);
  (void)failed;
  for (int i = 0; i < 100 && !connected; ++i) {
    Plix_socket_ready(PLIX_SOCKET_BAD, conn_.sockets[0], 10);
    ASSERT_EQ(Plix_is_connected(&conn_, FIRSTSOCKET, &connected), PLIXE_OK);
  }
  EXPECT_TRUE(connected);
  EXPECT_EQ(server.accept_peer_port(), local_port(conn_.sockets[0]));
}

// With a single address there is nothing to move on to, so the check reports the failure and
// empties the slot. connect_port is set because the error message prints it.
TEST_F(ConnectTest, FailedAttemptWithNoAddressLeft) {
  unsigned short port = closed_port();
  AddressList list({port});
  data_->interface_mode = MODE_MULTI;
  conn_.connect_port = port;
  conn_.sockets[0] = refused_attempt();
  conn_.connected_address = list.at(0);
  bool connected = true;
  EXPECT_EQ(Plix_is_connected(&conn_, FIRSTSOCKET, &connected),
            PLIXE_CONNECT_FAILED);
  EXPECT_FALSE(connected);
  EXPECT_EQ(conn_.sockets[0], PLIX_SOCKET_BAD);
  EXPECT_TRUE(logged("Failed connect to 127.0.0.1:" + std::to_string(port) +
                     "; " + std::strerror(ECONNREFUSED)))
      << log_;
}

// The list still holds an address that would answer, but only the first socket moves on through
// it. A failure of the secondary one is final and leaves connected_address where it was.
TEST_F(ConnectTest, SecondarySocketIsNotRetriedElsewhere) {
  Listener server;
  AddressList list({closed_port(), server.port()});
  data_->interface_mode = MODE_MULTI;
  conn_.sockets[1] = refused_attempt();
  conn_.connected_address = list.at(0);
  bool connected = true;
  EXPECT_EQ(Plix_is_connected(&conn_, SECONDARYSOCKET, &connected),
            PLIXE_CONNECT_FAILED);
  EXPECT_EQ(conn_.sockets[1], PLIX_SOCKET_BAD);
  EXPECT_EQ(conn_.connected_address, list.at(0));
}

// The attempt has already been refused, yet the result must be the timeout: an expired limit takes
// priority over the state of the socket.
TEST_F(ConnectTest, ConnectCheckAfterTheDeadline) {
  data_->set.connecttimeout = 100;
  data_->progress.t_startsingle.tv_sec -= 1;
  conn_.sockets[0] = refused_attempt();
  bool connected = true;
  EXPECT_EQ(Plix_is_connected(&conn_, FIRSTSOCKET, &connected),
            PLIXE_TIMED_OUT);
  EXPECT_FALSE(connected);
  EXPECT_TRUE(logged("Connection time-out")) << log_;
}

// Readiness waits.

class SocketPair : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds_), 0);
  }
  void TearDown() override {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  // Marks the slot as closed so that TearDown() does not close the descriptor again.
  void close_peer() {
    close(fds_[1]);
    fds_[1] = -1;
  }
  int fds_[2] = {-1, -1};
};

// The first argument is watched for reading and the second for writing, and either may be
// PLIX_SOCKET_BAD. The same descriptor may be given for both, and the result then combines the
// bits. A timeout of 0 only looks and does not wait.
TEST_F(SocketPair, ReadableWritableAndClosedPeer) {
  const int a = fds_[0];
  EXPECT_EQ(Plix_socket_ready(a, PLIX_SOCKET_BAD, 0), 0);
  EXPECT_EQ(Plix_socket_ready(PLIX_SOCKET_BAD, a, 0), PLIX_CSELECT_OUT);
  ASSERT_EQ(write(fds_[1], "x", 1), 1);
  EXPECT_EQ(Plix_socket_ready(a, PLIX_SOCKET_BAD, 0), PLIX_CSELECT_IN);
  EXPECT_EQ(Plix_socket_ready(a, a, 0), PLIX_CSELECT_IN | PLIX_CSELECT_OUT);

  close_peer();
  // The reader sees the end of the stream; the writer an error.
  EXPECT_EQ(Plix_socket_ready(a, PLIX_SOCKET_BAD, 0) & PLIX_CSELECT_IN,
            PLIX_CSELECT_IN);
  EXPECT_TRUE(Plix_socket_ready(PLIX_SOCKET_BAD, a, 0) & PLIX_CSELECT_ERR);
}

TEST_F(SocketPair, WaitsForDataUntilTheTimeout) {
  const timeval start = plixx_tvnow();
  EXPECT_EQ(Plix_socket_ready(fds_[0], PLIX_SOCKET_BAD, 80), 0);
  long spent = plixx_tvdiff(plixx_tvnow(), start);
  // The lower bound is a little under the 80 ms asked for, to allow for timer rounding.
  EXPECT_GE(spent, 70);
  EXPECT_LT(spent, 1000);
}

TEST(SocketReady, Pipe) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(Plix_socket_ready(p[0], PLIX_SOCKET_BAD, 0), 0);
  EXPECT_EQ(Plix_socket_ready(PLIX_SOCKET_BAD, p[1], 0), PLIX_CSELECT_OUT);
  ASSERT_EQ(write(p[1], "y", 1), 1);
  EXPECT_EQ(Plix_socket_ready(p[0], p[1], 0),
            PLIX_CSELECT_IN | PLIX_CSELECT_OUT);
  close(p[1]);
  char c;
  // Drains the one byte, so that the next readiness can only come from the closed write end.
  ASSERT_EQ(read(p[0], &c, 1), 1);
  // Hang-up on the read end: readable, and the read gives end of file.
  EXPECT_EQ(Plix_socket_ready(p[0], PLIX_SOCKET_BAD, 0), PLIX_CSELECT_IN);
  EXPECT_EQ(read(p[0], &c, 1), 0);

  // The opposite case: a pipe whose read end is gone. Watching the write end must report an error.
  int q[2];
  ASSERT_EQ(pipe(q), 0);
  close(q[0]);
  EXPECT_TRUE(Plix_socket_ready(PLIX_SOCKET_BAD, q[1], 0) & PLIX_CSELECT_ERR);
  close(q[1]);
  close(p[0]);
}

// A descriptor that is not open must come back as an error at once, not as a timeout.
TEST(SocketReady, ClosedDescriptorIsAnError) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(Plix_socket_ready(p[0], PLIX_SOCKET_BAD, 0), PLIX_CSELECT_ERR);
}

TEST(SocketReady, NoSocketsOnlySleeps) {
  const timeval start = plixx_tvnow();
  EXPECT_EQ(Plix_socket_ready(PLIX_SOCKET_BAD, PLIX_SOCKET_BAD, 100), 0);
  long spent = plixx_tvdiff(plixx_tvnow(), start);
  EXPECT_GE(spent, 95);
  EXPECT_LT(spent, 1000);
  EXPECT_EQ(Plix_socket_ready(PLIX_SOCKET_BAD, PLIX_SOCKET_BAD, 0), 0);
  // Cleared first, so that the EINVAL below must come from this call. Without any socket a
  // negative timeout could never end, so it is refused.
  errno = 0;
  EXPECT_EQ(Plix_socket_ready(PLIX_SOCKET_BAD, PLIX_SOCKET_BAD, -1), -1);
  EXPECT_EQ(errno, EINVAL);
}

// Has to be a real handler: the default action of SIGALRM would end the process, and an ignored
// signal would not interrupt the wait.
void ignore_alarm(int) {}

// A signal arriving during a wait does not cut it short: the wait goes on
// for the time that is left. (One signal, well before the end, so that it
// cannot land on the deadline itself.)
TEST(SocketReady, SignalsDoNotShortenTheWait) {
  struct sigaction action {};
  action.sa_handler = ignore_alarm;  // no SA_RESTART: poll sees EINTR
  sigemptyset(&action.sa_mask);
  struct sigaction saved {};
  sigaction(SIGALRM, &action, &saved);
  // A zero interval makes the timer fire once, 30 ms after it is armed, which is why it is armed
  // again before each wait. After the interruption about 120 of the 150 ms must still be waited
  // out.
  const itimerval soon{{0, 0}, {0, 30000}};

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  setitimer(ITIMER_REAL, &soon, nullptr);
  timeval start = plixx_tvnow();
  EXPECT_EQ(Plix_socket_ready(PLIX_SOCKET_BAD, PLIX_SOCKET_BAD, 150), 0);
  EXPECT_GE(plixx_tvdiff(plixx_tvnow(), start), 145);

  setitimer(ITIMER_REAL, &soon, nullptr);
  start = plixx_tvnow();
  EXPECT_EQ(Plix_socket_ready(p[0], PLIX_SOCKET_BAD, 150), 0);
  EXPECT_GE(plixx_tvdiff(plixx_tvnow(), start), 145);

  pollfd pfd{p[0], POLLIN, 0};
  setitimer(ITIMER_REAL, &soon, nullptr);
  start = plixx_tvnow();
  EXPECT_EQ(Plix_poll(&pfd, 1, 150), 0);
  EXPECT_GE(plixx_tvdiff(plixx_tvnow(), start), 145);

  // The timer is stopped before the old handler comes back, so that no late alarm can reach it.
  const itimerval off{};
  setitimer(ITIMER_REAL, &off, nullptr);
  sigaction(SIGALRM, &saved, nullptr);
  close(p[0]);
  close(p[1]);
}

TEST(SocketReady, PollWithoutSocketsSleeps) {
  timeval start = plixx_tvnow();
  EXPECT_EQ(Plix_poll(nullptr, 0, 60), 0);
  EXPECT_GE(plixx_tvdiff(plixx_tvnow(), start), 55);
  // Entries with a negative descriptor count as absent, so this call must sleep its full time just
  // like the one with no entries.
  pollfd none[2] = {{-1, POLLIN, 0}, {-1, POLLOUT, 0}};
  start = plixx_tvnow();
  EXPECT_EQ(Plix_poll(none, 2, 60), 0);
  EXPECT_GE(plixx_tvdiff(plixx_tvnow(), start), 55);

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  pollfd both[2] = {{p[0], POLLIN, 0}, {p[1], POLLOUT, 0}};
  EXPECT_EQ(Plix_poll(both, 2, 0), 1);  // only the write end is ready
  EXPECT_TRUE(both[1].revents & POLLOUT);
  close(p[0]);
  close(p[1]);
}

// O_APPEND is set only as a witness: switching to non-blocking and back must change that one flag
// and leave the others alone. On a closed descriptor the call reports -1.
TEST(SocketReady, NonblockSwitchesTheFlag) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(fcntl(p[0], F_SETFL, fcntl(p[0], F_GETFL) | O_APPEND), 0);
  EXPECT_EQ(plixx_nonblock(p[0], true), 0);
  EXPECT_TRUE(fcntl(p[0], F_GETFL) & O_NONBLOCK);
  EXPECT_EQ(plixx_nonblock(p[0], false), 0);
  int flags = fcntl(p[0], F_GETFL);
  EXPECT_FALSE(flags & O_NONBLOCK);
  EXPECT_TRUE(flags & O_APPEND);  // the other flags are kept
  close(p[0]);
  close(p[1]);
  EXPECT_EQ(plixx_nonblock(p[0], true), -1);
}

TEST(SocketReady, InterfaceAddressLookupIsNotProvided) {
  char buf[64];
  EXPECT_EQ(Plix_if2ip("lo", buf), nullptr);
}

}  // namespace
