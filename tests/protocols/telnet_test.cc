// The TELNET handler. The command parser, the RFC 1143 negotiation and the
// sub-negotiation answers are driven on a hand-made connection whose socket
// is one end of a socket pair: received bytes go in, the test reads the
// answers at the other end and collects the body and the verbose lines.
// Whole sessions run through the easy interface against a loopback server
// that follows a byte script, with standard input taken from a pipe.
// Every allocation of the set-up is made to fail once in turn.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "alloc_fault.h"
#include "core/connection.h"
#include "core/timeval.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "protocols/telnet.h"
#include "support/memory.h"

namespace {

// The counting allocator must be in place before the library starts.
class CountingAllocator : public ::testing::Environment {
 public:
  // A fatal failure in a global environment's set-up keeps GoogleTest from running the tests, so
  // no test can run with the allocator missing.
  void SetUp() override { ASSERT_TRUE(plixtest::install_counting_allocator()); }
};
// Registered while namespace-scope objects are initialised, which is before main and so before the
// tests start. GoogleTest owns the object and deletes it. The constant only serves to make the
// call happen.
const ::testing::Environment* const kCounting =
    ::testing::AddGlobalTestEnvironment(new CountingAllocator);

using Bytes = std::string;

// Plain char, so the codes go straight into a Bytes value. Where char is signed the codes from IAC
// to NOP are negative; they may be compared with other chars but must not be used as array
// indexes.
constexpr char IAC = '\xff';
constexpr char DONT = '\xfe';
constexpr char DO = '\xfd';
constexpr char WONT = '\xfc';
constexpr char WILL = '\xfb';
constexpr char SB = '\xfa';
constexpr char SE = '\xf0';
constexpr char NOP = '\xf1';
constexpr char TTYPE = 24;
constexpr char XDISPLOC = 35;
constexpr char NEW_ENVIRON = 39;
// IS and VAR share the value 0, SEND and VALUE the value 1, and position tells them apart: IS or
// SEND follows the option byte, while VAR and VALUE mark names and values inside the NEW_ENVIRON
// text.
constexpr char IS = 0;
constexpr char SEND = 1;
constexpr char VAR = 0;
constexpr char VALUE = 1;
constexpr char BINARY = 0;
constexpr char ECHO_ = 1;
constexpr char SGA = 3;

// The braces pick the initializer-list constructor, which keeps zero bytes. cmd(DO, BINARY) is
// therefore three bytes long, where a string literal would end at the zero.
Bytes cmd(char command, char option) { return Bytes{IAC, command, option}; }
// IAC SB option qualifier text IAC SE.
Bytes sub(char option, char qualifier, const Bytes& text = "") {
  // The text goes in as given, without doubling, so a test that expects a 0xff inside an answer
  // must pass it already doubled. With no text the result is a six-byte request: sub(TTYPE, SEND)
  // is IAC SB 24 1 IAC SE.
  return Bytes{IAC, SB, option, qualifier} + text + Bytes{IAC, SE};
}

std::size_t collect_body(char* ptr, std::size_t size, std::size_t count,
                         void* user) {
  // The append takes a length, so NUL bytes in the body are kept. Returning the full size reports
  // success; BodyWriterErrorStopsTheParser shows what a smaller number does.
  static_cast<std::string*>(user)->append(ptr, size * count);
  return size * count;
}

int collect_text(PLIX*, plix_debugkind kind, char* text, std::size_t size,
                 void* user) {
  // Other kinds are dropped, so that the collected text holds nothing but the verbose lines and
  // can be compared as a whole.
  if (kind == PLIXDEBUG_TEXT) static_cast<std::string*>(user)->append(text, size);
  return 0;
}

// Null for an empty list, and when memory runs out (nothing is left then).
plix_slist* make_list(const std::vector<const char*>& items) {
  plix_slist* list = nullptr;
  for (const char* item : items) {
    // The new head goes into a variable of its own. Assigning a null result straight to list would
    // lose the entries built so far, which still have to be freed.
    plix_slist* longer = plix_slist_append(list, item);
    if (!longer) {
      plix_slist_free_all(list);
      return nullptr;
    }
    list = longer;
  }
  return list;
}

// A handle and a hand-made connection on a socket pair, with the telnet
// record created from the given options (and user name, when set).
class TelnetParserTest : public ::testing::Test {
 protected:
  void SetUp() override {
    handle_ = plix_easy_init();
    ASSERT_NE(handle_, nullptr);
    plix_easy_setopt(handle_, PLIXOPT_VERBOSE, 1L);
    plix_easy_setopt(handle_, PLIXOPT_DEBUGFUNCTION, collect_text);
    plix_easy_setopt(handle_, PLIXOPT_DEBUGDATA, &info_);
    plix_easy_setopt(handle_, PLIXOPT_WRITEFUNCTION, collect_body);
    plix_easy_setopt(handle_, PLIXOPT_WRITEDATA, &body_);
    plix_easy_setopt(handle_, PLIXOPT_ERRORBUFFER, error_);
    // The tests look inside the handle through this view, for instance at proto.data, where the
    // telnet record hangs.
    data_ = easy_from(handle_);
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, pair_), 0);
    // No library code sets this connection up, so it starts as all zero bytes, and the fields the
    // handler needs are filled in below.
    std::memset(&conn_, 0, sizeof conn_);
    conn_.owner = data_;
    conn_.sockets[FIRSTSOCKET] = pair_[0];
    conn_.sockets[SECONDARYSOCKET] = PLIX_SOCKET_BAD;
    // After the memset these fields would name descriptor 0, which is standard input. They are
    // marked as bad so that only the first socket can be used.
    conn_.read_socket = conn_.write_socket = PLIX_SOCKET_BAD;
    conn_.handler = &Plix_handler_telnet;
  }
  void TearDown() override {
    // The record is released first, while the connection and its handle still exist, and the check
    // below reads data_ before the clean-up frees it. The option list goes after the handle that
    // was given it.
    if (Plix_handler_telnet.done)
      Plix_handler_telnet.done(&conn_, PLIXE_OK, false);
    EXPECT_EQ(data_->proto.data, nullptr);  // done released the record
    plix_easy_cleanup(handle_);
    plix_slist_free_all(options_);
    close(pair_[0]);
    // A test may close the peer end itself and set the entry to -1. Closing the number twice could
    // hit a descriptor opened in between.
    if (pair_[1] >= 0) close(pair_[1]);
  }

  PLIXcode start(const std::vector<const char*>& options = {},
                 const char* user = nullptr) {
    // A test may call start several times, so the list of the call before is freed here and a new
    // one is handed to the handle. TearDown frees the last one.
    plix_slist_free_all(options_);
    options_ = make_list(options);
    plix_easy_setopt(handle_, PLIXOPT_TELNETOPTIONS, options_);
    conn_.has_login = user != nullptr;
    conn_.login_user = const_cast<char*>(user);
    PLIXcode result = Plix_telnet_start(&conn_);
    // The name is the caller's string, and the pointer is cleared as soon as start returns. A user
    // name in a later answer can thus only come from what start has stored.
    conn_.login_user = nullptr;
    return result;
  }
  TelnetState* tn() { return Plix_telnet_state(&conn_); }
  PLIXcode feed(const Bytes& bytes) {
    return Plix_telnet_receive(
        &conn_, reinterpret_cast<const unsigned char*>(bytes.data()),
        bytes.size());
  }
  // What the peer end has received so far.
  Bytes sent() {
    Bytes got;
    char buf[4096];
    ssize_t n;
    // Both ends live in one thread, so whatever a feed call sent is already waiting here.
    // MSG_DONTWAIT ends the loop with -1 once the socket is empty. Each call drains the socket, so
    // the next one returns only newer bytes.
    while ((n = recv(pair_[1], buf, sizeof buf, MSG_DONTWAIT)) > 0)
      got.append(buf, static_cast<std::size_t>(n));
    return got;
  }
  bool info_has(const std::string& line) {
    return info_.find(line) != std::string::npos;
  }

  PLIX* handle_ = nullptr;
  EasyHandle* data_ = nullptr;
  Connection conn_;
  int pair_[2] = {-1, -1};
  plix_slist* options_ = nullptr;
  std::string info_;
  std::string body_;
  char error_[256] = "";
};

// --- option negotiation (RFC 1143) -------------------------------------

struct QCase {
  const char* name;
  int state, queue;
  // Our own wish for the option. It decides the case of a yes word that arrives in state NO: the
  // first row refuses it and the second accepts it.
  bool wanted;
  bool received_yes;  // WILL/DO, else WONT/DONT
  int new_state, new_queue;
  int answer;  // 0 none, 1 the yes word (WILL/DO), 2 the no word
};

// RFC 1143 section 7, for a peer's WILL (or DO) and WONT (or DONT).
const QCase kReceived[] = {
    {"NO, refused", TELNET_NO, TELNET_EMPTY, false, true, TELNET_NO, TELNET_EMPTY, 2},
    {"NO, accepted", TELNET_NO, TELNET_EMPTY, true, true, TELNET_YES, TELNET_EMPTY, 1},
    {"YES, repeated", TELNET_YES, TELNET_EMPTY, true, true, TELNET_YES, TELNET_EMPTY, 0},
    {"WANTNO empty", TELNET_WANTNO, TELNET_EMPTY, false, true, TELNET_NO, TELNET_EMPTY, 0},
    {"WANTNO opposite", TELNET_WANTNO, TELNET_OPPOSITE, false, true, TELNET_YES, TELNET_EMPTY, 0},
    {"WANTYES empty", TELNET_WANTYES, TELNET_EMPTY, true, true, TELNET_YES, TELNET_EMPTY, 0},
    {"WANTYES opposite", TELNET_WANTYES, TELNET_OPPOSITE, true, true, TELNET_WANTNO, TELNET_EMPTY, 2},
    {"refusal of YES", TELNET_YES, TELNET_EMPTY, true, false, TELNET_NO, TELNET_EMPTY, 2},
    {"refusal of NO", TELNET_NO, TELNET_EMPTY, true, false, TELNET_NO, TELNET_EMPTY, 0},
    {"refusal, WANTNO empty", TELNET_WANTNO, TELNET_EMPTY, false, false, TELNET_NO, TELNET_EMPTY, 0},
    {"refusal, WANTNO opposite", TELNET_WANTNO, TELNET_OPPOSITE, true, false, TELNET_WANTYES, TELNET_EMPTY, 1},
    {"refusal, WANTYES empty", TELNET_WANTYES, TELNET_EMPTY, true, false, TELNET_NO, TELNET_EMPTY, 0},
    {"refusal, WANTYES opposite", TELNET_WANTYES, TELNET_OPPOSITE, true, false, TELNET_NO, TELNET_EMPTY, 0},
};

TEST_F(TelnetParserTest, ReceivedNegotiationsFollowTheQMethodOnBothSides) {
  ASSERT_EQ(start(), PLIXE_OK);
  const int option = 5;  // STATUS: no wish of its own
  for (bool local : {false, true}) {
    for (const QCase& c : kReceived) {
      SCOPED_TRACE(std::string(local ? "local " : "remote ") + c.name);
      int* state = local ? tn()->local_state : tn()->remote_state;
      int* queue = local ? tn()->local_queue : tn()->remote_queue;
      int* wanted = local ? tn()->local_wanted : tn()->remote_wanted;
      // State and queue are written straight into the record, so each row stands alone and needs
      // no chain of commands to reach its starting point.
      state[option] = c.state;
      queue[option] = c.queue;
      wanted[option] = c.wanted ? TELNET_YES : TELNET_NO;
      // A peer's DO or DONT is about our side of the option, its WILL or WONT about its own. In
      // the row "WANTYES opposite" the remote pass feeds IAC WILL 5, expects the state to become
      // WANTNO, and expects IAC DONT 5 back.
      char in = local ? (c.received_yes ? DO : DONT)
                      : (c.received_yes ? WILL : WONT);
      ASSERT_EQ(feed(cmd(in, option)), PLIXE_OK);
      EXPECT_EQ(state[option], c.new_state);
      EXPECT_EQ(queue[option], c.new_queue);
      Bytes answer;
      if (c.answer == 1) answer = cmd(local ? WILL : DO, option);
      if (c.answer == 2) answer = cmd(local ? WONT : DONT, option);
      EXPECT_EQ(sent(), answer);
      // A received negotiation sets this mark and later ones leave it at 1.
      // ServerWithoutTelnetGetsNoCommands covers the opposite case, where no negotiation arrives
      // and none of our own wishes go out.
      EXPECT_EQ(tn()->negotiate_requested, 1);
    }
  }
  // Negotiation bytes must never reach the body, whatever state they were received in.
  EXPECT_EQ(body_, "");
}

struct AskCase {
  const char* name;
  // True asks for the option to be enabled, false for it to be disabled.
  bool yes;
  int state, queue;
  int new_state, new_queue;
  bool sends;
};

// While a request is unanswered (WANTNO or WANTYES), a change of mind only moves the queue and
// sends nothing. Enabling during WANTNO sets the queue to OPPOSITE; when the refusal then arrives,
// the row "refusal, WANTNO opposite" of kReceived sends the yes word and enters WANTYES.
const AskCase kAsk[] = {
    {"enable from NO", true, TELNET_NO, TELNET_EMPTY, TELNET_WANTYES, TELNET_EMPTY, true},
    {"enable while YES", true, TELNET_YES, TELNET_EMPTY, TELNET_YES, TELNET_EMPTY, false},
    {"enable while WANTNO", true, TELNET_WANTNO, TELNET_EMPTY, TELNET_WANTNO, TELNET_OPPOSITE, false},
    {"enable while WANTNO queued", true, TELNET_WANTNO, TELNET_OPPOSITE, TELNET_WANTNO, TELNET_OPPOSITE, false},
    {"enable while WANTYES queued", true, TELNET_WANTYES, TELNET_OPPOSITE, TELNET_WANTYES, TELNET_EMPTY, false},
    {"disable from YES", false, TELNET_YES, TELNET_EMPTY, TELNET_WANTNO, TELNET_EMPTY, true},
    {"disable while NO", false, TELNET_NO, TELNET_EMPTY, TELNET_NO, TELNET_EMPTY, false},
    {"disable while WANTNO queued", false, TELNET_WANTNO, TELNET_OPPOSITE, TELNET_WANTNO, TELNET_EMPTY, false},
    {"disable while WANTYES", false, TELNET_WANTYES, TELNET_EMPTY, TELNET_WANTYES, TELNET_OPPOSITE, false},
};

TEST_F(TelnetParserTest, OwnRequestsFollowTheQMethodOnBothSides) {
  ASSERT_EQ(start(), PLIXE_OK);
  const int option = 5;
  for (bool local : {false, true}) {
    for (const AskCase& c : kAsk) {
      SCOPED_TRACE(std::string(local ? "local " : "remote ") + c.name);
      int* state = local ? tn()->local_state : tn()->remote_state;
      int* queue = local ? tn()->local_queue : tn()->remote_queue;
      state[option] = c.state;
      queue[option] = c.queue;
      if (local)
        Plix_telnet_set_local(&conn_, option, c.yes);
      else
        Plix_telnet_set_remote(&conn_, option, c.yes);
      EXPECT_EQ(state[option], c.new_state);
      EXPECT_EQ(queue[option], c.new_queue);
      // Our requests use WILL and WONT for our side, DO and DONT for the peer's. "Disable from
      // YES" on the remote side sends IAC DONT 5.
      char word = local ? (c.yes ? WILL : WONT) : (c.yes ? DO : DONT);
      EXPECT_EQ(sent(), c.sends ? cmd(word, option) : Bytes());
    }
  }
}

TEST_F(TelnetParserTest, OwnWishesGoOutOnceInOptionOrderAndAcksEndIt) {
  ASSERT_EQ(start({"TTYPE=vt100", "XDISPLOC=h:0"}, "bob"), PLIXE_OK);
  Plix_telnet_negotiate(&conn_);
  // The order is that of the option numbers: 0, 3, 24, 35, 39, with our own side before the
  // peer's. The last three are only offered with WILL, since just our side of them is wanted. The
  // user name alone is enough for the NEW_ENVIRON offer.
  EXPECT_EQ(sent(), cmd(WILL, BINARY) + cmd(DO, BINARY) + cmd(WILL, SGA) +
                        cmd(DO, SGA) + cmd(WILL, TTYPE) + cmd(WILL, XDISPLOC) +
                        cmd(WILL, NEW_ENVIRON));
  // Acknowledgements (and repeats of them) need no answer.
  const Bytes acks = cmd(DO, BINARY) + cmd(WILL, BINARY) + cmd(DO, SGA) +
                     cmd(WILL, SGA) + cmd(DO, TTYPE) + cmd(DONT, XDISPLOC) +
                     cmd(DO, NEW_ENVIRON);
  // The first round ends each WANTYES. In the second, the repeated DO or WILL finds YES and the
  // repeated DONT for XDISPLOC finds NO, and neither of these asks for a reply. Answering repeats
  // could keep two peers talking for ever.
  ASSERT_EQ(feed(acks + acks), PLIXE_OK);
  EXPECT_EQ(sent(), "");
  EXPECT_EQ(tn()->local_state[(int)XDISPLOC], TELNET_NO);  // refused
  EXPECT_EQ(tn()->local_state[(int)TTYPE], TELNET_YES);
  EXPECT_EQ(tn()->remote_state[(int)SGA], TELNET_YES);
}

// --- the command parser ------------------------------------------------

struct ParseCase {
  const char* name;
  Bytes in;
  Bytes body;
  Bytes answer;
};

// Options in effect: TTYPE=vt100. Nothing here depends on how the input
// is cut into reads.
const std::vector<ParseCase>& parse_cases() {
  // Inputs with a NUL inside carry their length, as the literal would otherwise end there:
  // Bytes("a\r\0b\r\0", 6) would hold just "a\r". Literals such as "\x64" "c" are split because a
  // hex escape takes in every hex digit that follows it.
  static const std::vector<ParseCase> cases = {
      {"plain text", "hello\r\nworld\n", "hello\r\nworld\n", ""},
      {"CR NUL is CR", Bytes("a\r\0b\r\0", 6), "a\rb\r", ""},
      {"CR CR NUL", Bytes("\r\r\0x", 4), "\r\rx", ""},
      {"lone NUL stays", Bytes("a\0b", 3), Bytes("a\0b", 3), ""},
      {"IAC IAC is 0xff", "x\xff\xffy\xff\xff", "x\xffy\xff", ""},
      {"CR IAC IAC", "\r\xff\xff", "\r\xff", ""},
      {"command after CR", "a\r" + cmd(WILL, ECHO_) + "b", "a\rb",
       cmd(DONT, ECHO_)},
      {"NOP and unknown commands vanish", "a\xff\xf1" "b\xff\x64" "c", "abc", ""},
      {"negotiation inside data", "ab" + cmd(DO, 200) + "cd", "abcd",
       cmd(WONT, 200)},
      {"unanswered suboption", "ab" + Bytes{IAC, SB, 5, 1, 2, IAC, SE} + "cd",
       "abcd", ""},
      {"TTYPE SEND", "x" + sub(TTYPE, SEND) + "y", "xy",
       sub(TTYPE, IS, "vt100")},
      {"suboption with IAC IAC inside",
       Bytes{IAC, SB, TTYPE, SEND, IAC, IAC, 'q', IAC, SE} + "z", "z",
       sub(TTYPE, IS, "vt100")},
      {"suboption ended by a command",
       Bytes{IAC, SB, TTYPE, SEND, IAC, WILL, ECHO_} + "z", "z",
       sub(TTYPE, IS, "vt100") +
           cmd(DONT, ECHO_)},
      {"suboption ended by IAC IAC then SE",
       Bytes{IAC, SB, 5, IAC, IAC, IAC, SE, IAC, IAC}, "\xff", ""},
  };
  return cases;
}

TEST_F(TelnetParserTest, ParsesTheSameWhereverTheInputIsCut) {
  for (const ParseCase& c : parse_cases()) {
    // Every two-piece cut, and byte by byte.
    for (std::size_t cut = 0; cut <= c.in.size() + 1; ++cut) {
      // For an input of n bytes, the values 0 to n cut it in two at that place, and n + 1 stands
      // for feeding it byte by byte.
      SCOPED_TRACE(std::string(c.name) + " cut " + std::to_string(cut));
      ASSERT_EQ(start({"TTYPE=vt100"}), PLIXE_OK);
      body_.clear();
      // The cuts at 0 and at the full length feed one empty piece, which must succeed and change
      // nothing. For "CR NUL is CR" a cut at 2 puts the first CR in one read and its NUL in the
      // next.
      if (cut <= c.in.size()) {
        ASSERT_EQ(feed(c.in.substr(0, cut)), PLIXE_OK);
        ASSERT_EQ(feed(c.in.substr(cut)), PLIXE_OK);
      } else {
        for (char b : c.in) ASSERT_EQ(feed(Bytes(1, b)), PLIXE_OK);
      }
      EXPECT_EQ(body_, c.body);
      EXPECT_EQ(sent(), c.answer);
      // Each script has to end outside a command and not on a bare CR, which would leave the
      // parser in TS_CR.
      EXPECT_EQ(tn()->receive_state, TS_DATA);
    }
  }
}

TEST_F(TelnetParserTest, AStateSurvivesBetweenReads) {
  ASSERT_EQ(start(), PLIXE_OK);
  ASSERT_EQ(feed("a\xff"), PLIXE_OK);  // IAC at the end of a read
  EXPECT_EQ(tn()->receive_state, TS_IAC);
  EXPECT_EQ(body_, "a");
  // The IAC completes the pair begun in the read before, so a single 0xff goes to the body. The CR
  // at the end then has to be remembered until the next read.
  ASSERT_EQ(feed(Bytes{IAC} + "b\r"), PLIXE_OK);
  EXPECT_EQ(tn()->receive_state, TS_CR);
  ASSERT_EQ(feed(Bytes(1, '\0')), PLIXE_OK);  // the NUL of CR NUL arrives late
  // The NUL is swallowed although its CR came in an earlier read. The literal is split because
  // "\xffb" would be read as one escape.
  EXPECT_EQ(body_, "a\xff" "b\r");
}

TEST_F(TelnetParserTest, OverlongSuboptionIsCutToTheBuffer) {
  ASSERT_EQ(start({"TTYPE=vt100"}), PLIXE_OK);
  // 2000 bytes are more than the buffer takes. The surplus is dropped, but IAC SE must still be
  // recognised, or the "ok" behind it would be swallowed too.
  ASSERT_EQ(feed(Bytes{IAC, SB, TTYPE, SEND} + Bytes(2000, 'x') +
                 Bytes{IAC, SE} + "ok"),
            PLIXE_OK);
  // However much arrives, the stored text ends two bytes short of the buffer size. The option and
  // the qualifier are its first two bytes, so the request can still be answered.
  EXPECT_EQ(tn()->suboption_end, kTelnetSubBufferSize - 2);
  EXPECT_EQ(sent(), sub(TTYPE, IS, "vt100"));
  EXPECT_EQ(body_, "ok");
}

TEST_F(TelnetParserTest, UnendingSuboptionSwallowsInputWithinItsBuffer) {
  ASSERT_EQ(start({"TTYPE=vt100"}), PLIXE_OK);
  ASSERT_EQ(feed(Bytes{IAC, SB, TTYPE}), PLIXE_OK);
  // 100,000 bytes without an IAC: the parser must drop what does not fit and stay in the
  // suboption, passing nothing to the body.
  for (int i = 0; i < 100; ++i) ASSERT_EQ(feed(Bytes(1000, 'y')), PLIXE_OK);
  EXPECT_EQ(tn()->receive_state, TS_SB);
  // The suboption is still open, so the running write position is checked here, not the end
  // position that the test above reads after IAC SE.
  EXPECT_LE(tn()->suboption_write, kTelnetSubBufferSize - 2);
  EXPECT_EQ(body_, "");
  EXPECT_EQ(sent(), "");
}

TEST_F(TelnetParserTest, BodyWriterErrorStopsTheParser) {
  ASSERT_EQ(start(), PLIXE_OK);
  // The unary plus turns the lambda into a plain function pointer. The option setter takes its
  // value as a C pointer, not as a closure object.
  plix_easy_setopt(handle_, PLIXOPT_WRITEFUNCTION,
                   +[](char*, std::size_t, std::size_t, void*) -> std::size_t {
                     return 0;
                   });
  // The run "data" is handed over once the IAC ends it. The callback takes 0 of its 4 bytes, and
  // that error is what the receive call returns.
  EXPECT_EQ(feed("data" + cmd(WILL, ECHO_)), PLIXE_WRITE_FAILED);
  EXPECT_EQ(sent(), "");  // the command after the failed run is not taken
}

// --- sub-negotiation answers -------------------------------------------

TEST_F(TelnetParserTest, AnswersCarryTheOptionValues) {
  ASSERT_EQ(start({"TTYPE=xterm-256color-with-a-very-long-name-beyond-31",
                   "XDISPLOC=" "display.example:0.0",
                   "NEW_ENV=FOO,bar", "NEW_ENV=NOCOMMA", "new_env = LANG,C"},
                  "bob"),
            PLIXE_OK);
  ASSERT_EQ(feed(sub(TTYPE, SEND)), PLIXE_OK);
  // The terminal type is cut to 31 characters, which ends it after "long".
  EXPECT_EQ(sent(), sub(TTYPE, IS, "xterm-256color-with-a-very-long"));
  ASSERT_EQ(feed(sub(XDISPLOC, SEND)), PLIXE_OK);
  EXPECT_EQ(sent(), sub(XDISPLOC, IS, "display.example:0.0"));
  ASSERT_EQ(feed(sub(NEW_ENVIRON, SEND)), PLIXE_OK);
  // The login name comes first as USER, then the entries in list order, each with its comma turned
  // into VALUE. An entry without a comma is sent as a name with an empty value. Bytes("USER")
  // makes the sum a string; VAR + "USER" would be pointer arithmetic on the literal.
  EXPECT_EQ(sent(), sub(NEW_ENVIRON, IS,
                        VAR + Bytes("USER") + VALUE + "bob" + VAR + "FOO" +
                            VALUE + "bar" + VAR + "NOCOMMA" + VALUE + VAR +
                            "LANG" + VALUE + "C"));
  // Other options and an empty sub-negotiation get no answer.
  const Bytes naws = {IAC, SB, 31, 0, 80, 0, 24, IAC, SE};
  const Bytes empty = {IAC, SB, IAC, SE};
  ASSERT_EQ(feed(naws + empty), PLIXE_OK);
  EXPECT_EQ(sent(), "");
}

TEST_F(TelnetParserTest, EnvironmentAnswerStaysWithinItsPacket) {
  std::vector<std::string> entries;
  for (int i = 0; i < 40; ++i)
    entries.push_back("NEW_ENV=V" + std::to_string(100 + i) + "," +
                      std::string(120, 'a' + i % 26));
  // The pointers are collected only when entries is complete, since a vector may move its strings
  // while it grows.
  std::vector<const char*> options;
  for (const auto& e : entries) options.push_back(e.c_str());
  ASSERT_EQ(start(options), PLIXE_OK);
  // With 15 entries the packet is 4 + 15 * 126 = 1894 bytes long. The 16th brings it to 2020,
  // below 2042, and is taken; a 17th would make 2146 and is left out. IAC SE closes the packet at
  // 2022 bytes.
  ASSERT_EQ(feed(sub(NEW_ENVIRON, SEND)), PLIXE_OK);
  Bytes answer = sent();
  ASSERT_LE(answer.size(), 2048u);
  // Each entry (125 bytes) adds VAR, 4, VALUE, 120 = 126 bytes and is
  // taken while the packet so far plus 126 stays below 2042: 16 of them.
  EXPECT_EQ(answer.size(), 4u + 16 * 126 + 2);
  EXPECT_EQ(answer.substr(answer.size() - 2), (Bytes{IAC, SE}));
  // The first four bytes are IAC SB, the option and IS, so the entries start at offset 4. The
  // packet is filled from the front of the list, so V100 must be there.
  EXPECT_EQ(answer.substr(4, 6), Bytes(1, VAR) + "V100" + Bytes(1, VALUE));
}

TEST_F(TelnetParserTest, IacInsideAnswersIsDoubled) {
  // RFC 855: a 0xFF inside a sub-negotiation is sent as IAC IAC; a single
  // one would end the answer early and the rest would run as commands
  // (here "\xff\xf0" would be IAC SE, then "\xff\xfd\x01" a DO ECHO).
  ASSERT_EQ(start({"TTYPE=vt\xff\xf0x", "XDISPLOC=d\xff\xfd\x01:0",
                   "NEW_ENV=N\xff,v\xff\xff"},
                  "u\xff"),
            PLIXE_OK);
  ASSERT_EQ(feed(sub(TTYPE, SEND)), PLIXE_OK);
  // Only the 0xff is doubled. The 0xf0 after it goes out once, because SE has a meaning only
  // directly behind an IAC.
  EXPECT_EQ(sent(), sub(TTYPE, IS, "vt\xff\xff\xf0x"));
  ASSERT_EQ(feed(sub(XDISPLOC, SEND)), PLIXE_OK);
  EXPECT_EQ(sent(), sub(XDISPLOC, IS, "d\xff\xff\xfd\x01:0"));
  ASSERT_EQ(feed(sub(NEW_ENVIRON, SEND)), PLIXE_OK);
  // Names, values and the login name are all doubled. The "v\xff\xff" of the option becomes four
  // 0xff bytes.
  EXPECT_EQ(sent(), sub(NEW_ENVIRON, IS,
                        VAR + Bytes("USER") + VALUE + "u\xff\xff" + VAR +
                            "N\xff\xff" + VALUE + "v\xff\xff\xff\xff"));
}

TEST_F(TelnetParserTest, DoubledIacsStayWithinTheAnswerPackets) {
  // The longest texts made only of 0xFF: twice as long once doubled.
  const std::string ttype = "TTYPE=" + std::string(40, '\xff');
  const std::string xdisploc = "XDISPLOC=" + std::string(200, '\xff');
  std::vector<std::string> entries;
  for (int i = 0; i < 12; ++i)
    entries.push_back("NEW_ENV=V" + std::to_string(10 + i) + "," +
                      std::string(120, '\xff'));
  std::vector<const char*> options = {ttype.c_str(), xdisploc.c_str()};
  for (const auto& e : entries) options.push_back(e.c_str());
  ASSERT_EQ(start(options), PLIXE_OK);

  ASSERT_EQ(feed(sub(TTYPE, SEND)), PLIXE_OK);
  // The text is cut before it is doubled: 31 of the 40 bytes are kept and give 62. Cutting after
  // the doubling could split a pair and leave a lone IAC in front of the closing IAC SE.
  EXPECT_EQ(sent(), sub(TTYPE, IS, std::string(62, '\xff')));
  ASSERT_EQ(feed(sub(XDISPLOC, SEND)), PLIXE_OK);
  // 127 of the 200 bytes are kept, which makes 254 once doubled.
  EXPECT_EQ(sent(), sub(XDISPLOC, IS, std::string(254, '\xff')));

  // With 7 entries the packet holds 4 + 7 * 245 = 1719 bytes, and 1719 + 124 + 1 + 120 = 1964 is
  // below 2042, so the 8th is taken. A 9th would need 1964 + 245 = 2209. The closing IAC SE makes
  // it 1966 bytes.
  ASSERT_EQ(feed(sub(NEW_ENVIRON, SEND)), PLIXE_OK);
  Bytes answer = sent();
  ASSERT_LE(answer.size(), 2048u);
  // Each entry takes VAR, 3, VALUE and 240 bytes = 245, and is added while
  // the packet so far plus its raw length (124) plus 1 plus the 120 extra
  // bytes stays below 2042: 8 entries.
  EXPECT_EQ(answer.size(), 4u + 8 * 245 + 2);
  EXPECT_EQ(answer.substr(answer.size() - 2), (Bytes{IAC, SE}));
  EXPECT_EQ(answer.substr(4, 5 + 240),
            Bytes(1, VAR) + "V10" + Bytes(1, VALUE) + std::string(240, IAC));
}

TEST_F(TelnetParserTest, AnswersToAPeerThatNeverReadsEndAtTheTimeLimit) {
  // The peer floods requests and reads nothing: once the socket is full
  // every answer waits, and the limit must cut through the flood.
  int small = 1;
  ASSERT_EQ(setsockopt(pair_[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small), 0);
  // The socket must not block. A blocking write to the full socket would wait in the kernel, where
  // the time limit cannot be checked.
  fcntl(pair_[0], F_SETFL, fcntl(pair_[0], F_GETFL) | O_NONBLOCK);
  ASSERT_EQ(start(), PLIXE_OK);
  plix_easy_setopt(handle_, PLIXOPT_TIMEOUT_MILLIS, 300L);
  // The connection was zeroed by hand and so has no creation time. It is set here so that the 300
  // ms count from now.
  conn_.created_time = plixx_tvnow();
  Bytes flood;
  for (int i = 0; i < 30; ++i) flood += cmd(DO, 5);  // STATUS: refused
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(feed(flood), PLIXE_TIMED_OUT);
  // Were each of the 30 answers given 300 ms of its own, the flood could take 9 seconds. Staying
  // below 2 shows that one limit covers the whole call.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  EXPECT_STREQ(error_, "Time-out");
}

// --- the telnet options ------------------------------------------------

struct OptionCase {
  std::vector<const char*> options;
  PLIXcode result;
  const char* message;
};

TEST_F(TelnetParserTest, MalformedAndUnknownOptionsAreRejected) {
  // Each message quotes the option as it was given. The last two lists begin with a good entry, so
  // start has already accepted something when the bad one turns up and must release that as well.
  const OptionCase cases[] = {
      {{"TTYPE"}, PLIXE_TELNET_BAD_OPTION, "Syntax error in telnet option: TTYPE"},
      {{"TTYPE="}, PLIXE_TELNET_BAD_OPTION, "Syntax error in telnet option: TTYPE="},
      {{"=vt100"}, PLIXE_TELNET_BAD_OPTION, "Syntax error in telnet option: =vt100"},
      {{"TTYPE=vt100", "FOO=bar"}, PLIXE_TELNET_UNKNOWN_OPTION,
       "Unknown telnet option FOO=bar"},
      {{"NEW_ENV=A,b", "XDISPLOC"}, PLIXE_TELNET_BAD_OPTION,
       "Syntax error in telnet option: XDISPLOC"},
  };
  for (const OptionCase& c : cases) {
    SCOPED_TRACE(c.message);
    // The handle lives through the whole loop, so the mark left by the previous case is cleared
    // before the next message is expected.
    data_->errorbuf_written = false;
    EXPECT_EQ(start(c.options), c.result);
    EXPECT_STREQ(error_, c.message);
    EXPECT_EQ(tn(), nullptr);  // nothing is left behind
  }
}

TEST_F(TelnetParserTest, OptionsAreTakenWithBlanksAndAnyCase) {
  // Keys match in any case and the blanks around the equals sign are not part of key or value.
  // Naming an option is also what makes us want it, as the wishes checked below show.
  ASSERT_EQ(start({"ttype = vt220", "XDisploc  =  h:1"}), PLIXE_OK);
  EXPECT_STREQ(tn()->terminal_type, "vt220");
  EXPECT_STREQ(tn()->display_location, "h:1");
  EXPECT_EQ(tn()->local_wanted[(int)TTYPE], TELNET_YES);
  EXPECT_EQ(tn()->local_wanted[(int)XDISPLOC], TELNET_YES);
  // Neither a NEW_ENV entry nor a user name was given, so there is nothing to offer.
  EXPECT_EQ(tn()->local_wanted[(int)NEW_ENVIRON], TELNET_NO);
}

// --- verbose output ----------------------------------------------------

TEST_F(TelnetParserTest, VerboseLinesNameCommandsAndOptions) {
  ASSERT_EQ(start({"TTYPE=vt100", "NEW_ENV=FOO,bar"}, "bob"), PLIXE_OK);
  // Option 0xff is the highest number and has a name, while 200 has none and is printed as a
  // number. The last suboption is broken off by IAC DO: it is answered first, with an empty text
  // as no XDISPLOC was set, and then the DO itself is carried out.
  ASSERT_EQ(feed(cmd(WILL, ECHO_) + cmd(DO, 200) + cmd(WILL, '\xff') +
                 Bytes{IAC, NOP, IAC, 100} +
                 sub(TTYPE, SEND) +
                 sub(NEW_ENVIRON, SEND) +
                 Bytes{IAC, SB, 31, 0, 80, IAC, SE} +
                 Bytes{IAC, SB, 99, IAC, SE} + Bytes{IAC, SB, IAC, SE} +
                 Bytes{IAC, SB, XDISPLOC, SEND, IAC, DO, BINARY}),
            PLIXE_OK);
  // In the NAWS line the 0 behind the option is printed as the qualifier IS, and the 80 that
  // follows appears in hex as 50.
  const char* lines[] = {
      "RCVD WILL ECHO\n",
      "SENT DONT ECHO\n",
      "RCVD DO 200\n",
      "SENT WONT 200\n",
      "RCVD WILL EXOPL\n",
      "SENT DONT EXOPL\n",
      "RCVD IAC NOP\n",
      "RCVD IAC 100\n",
      "RCVD IAC SB TERM TYPE SEND \"\"\n",
      "SENT IAC SB TERM TYPE IS \"vt100\"\n",
      "RCVD IAC SB NEW-ENVIRON SEND\n",
      "SENT IAC SB NEW-ENVIRON IS USER = bob, FOO = bar\n",
      "RCVD IAC SB NAWS (unsupported) IS 50\n",
      "RCVD IAC SB 99 (unknown)\n",
      "RCVD IAC SB (Empty suboption?)\n",
      "In SUBOPTION processing, RCVD IAC DO\n",
      "RCVD IAC SB (terminated by IAC DO, not IAC SE!) XDISPLOC SEND \"\"\n",
      "SENT IAC SB XDISPLOC IS \"\"\n",
      "RCVD DO BINARY\n",
      "SENT WILL BINARY\n",
  };
  std::string expected;
  for (const char* line : lines) expected += line;
  // The whole text is compared, so an extra line or a changed order fails as well.
  EXPECT_EQ(info_, expected);
}

TEST_F(TelnetParserTest, QuietWithoutVerbose) {
  plix_easy_setopt(handle_, PLIXOPT_VERBOSE, 0L);
  ASSERT_EQ(start({"TTYPE=vt100"}), PLIXE_OK);
  ASSERT_EQ(feed(cmd(WILL, ECHO_) + sub(TTYPE, SEND)), PLIXE_OK);
  EXPECT_EQ(info_, "");
  // Switching the verbose output off must change the log only; the answers stay the same.
  EXPECT_EQ(sent(), cmd(DONT, ECHO_) + sub(TTYPE, IS, "vt100"));
}

// --- user data ---------------------------------------------------------

TEST_F(TelnetParserTest, UserDataHasItsIacBytesDoubled) {
  ASSERT_EQ(start(), PLIXE_OK);
  auto send = [&](const Bytes& b) {
    return Plix_telnet_send_user_data(
        &conn_, reinterpret_cast<const unsigned char*>(b.data()), b.size());
  };
  ASSERT_EQ(send("a\xff" "b\r\n"), PLIXE_OK);
  // CR LF passes through as it is; only the 0xff gains a second byte.
  EXPECT_EQ(sent(), "a\xff\xff" "b\r\n");
  ASSERT_EQ(send(Bytes(300, IAC)), PLIXE_OK);  // more than one output block
  EXPECT_EQ(sent(), Bytes(600, IAC));
  // With the peer end closed the next send fails at once, and the failure has to come back as a
  // result code. The -1 tells TearDown not to close the descriptor again.
  close(pair_[1]);
  pair_[1] = -1;
  EXPECT_EQ(send("lost"), PLIXE_SEND_FAILED);
}

// --- whole sessions ----------------------------------------------------

// A loopback server for one connection that runs a script: send bytes,
// expect an exact number of bytes (5 s at most), pause. At the end it
// closes its sending side and records what still arrives until the client
// closes (5 s at most).
struct Step {
  // kSend uses bytes, kExpect uses count and kPause uses ms. The helpers below fill the fields in
  // the order declared here, so that order must not change.
  enum Kind { kSend, kExpect, kPause } kind;
  Bytes bytes;
  std::size_t count = 0;
  int ms = 0;
};
Step send_step(const Bytes& b) { return {Step::kSend, b}; }
Step expect_step(std::size_t n) { return {Step::kExpect, "", n}; }
Step pause_step(int ms) { return {Step::kPause, "", 0, ms}; }

// The script runs on a thread of its own because the transfer blocks the test's thread. received_
// and ok_ are written by that thread without a lock, so they may be read only after the join in
// received().
class ScriptServer {
 public:
  explicit ScriptServer(std::vector<Step> steps) : steps_(std::move(steps)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    // The port stays 0, which makes the kernel choose a free one. getsockname then reads it back
    // for url().
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    // From here on the kernel queues a connection by itself, so the client may connect before the
    // thread has reached accept.
    listen(listener_, 1);
    socklen_t len = sizeof addr;
    getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    // Started last, when the listener is ready and all members exist, including those declared
    // after thread_.
    thread_ = std::thread([this] { serve(); });
  }
  ~ScriptServer() {
    // The thread must end before the listener it waits on is closed. Destroying a std::thread that
    // is still joinable would also terminate the program.
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  std::string url() const {
    return "telnet://127.0.0.1:" + std::to_string(port_);
  }
  // Everything the client sent; waits for the script to end.
  const Bytes& received() {
    if (thread_.joinable()) thread_.join();
    return received_;
  }
  bool script_ok() {
    // Called for its join alone; before that ok_ may still change.
    received();
    return ok_;
  }

 private:
  static bool wait_readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    // The result is 1 also when the peer has closed, and the read that follows then returns 0. A
    // timeout gives 0 and an error gives -1, which both count as not readable.
    return poll(&p, 1, ms) == 1;
  }
  // Reads what arrives within 100 ms; false once the client has closed.
  bool read_some(int fd) {
    // Silence is not the end: true tells the caller to go on, and the caller's own deadline limits
    // the wait. The short wait lets that deadline be checked about every 100 ms.
    if (!wait_readable(fd, 100)) return true;
    char buf[4096];
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    received_.append(buf, static_cast<std::size_t>(n));
    return true;
  }
  void serve() {
    // The wait is bounded, so a client that never connects cannot make the join hang. ok_ then
    // stays false.
    if (!wait_readable(listener_, 5000)) return;
    int fd = accept(listener_, nullptr, nullptr);
    if (fd < 0) return;
    ok_ = true;
    // A running total over all expect steps, because received_ is never cleared. In the terminal
    // type session the three steps wait for 18, then 18 + 11 = 29, then 29 + 15 = 44 bytes. Bytes
    // that arrive early count towards the next step.
    std::size_t expected = 0;
    for (const Step& s : steps_) {
      if (s.kind == Step::kSend) {
        if (write(fd, s.bytes.data(), s.bytes.size()) !=
            static_cast<ssize_t>(s.bytes.size()))
          ok_ = false;
      } else if (s.kind == Step::kExpect) {
        expected += s.count;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (received_.size() < expected &&
               std::chrono::steady_clock::now() < deadline && read_some(fd)) {
        }
        // A missed step is only noted and the script goes on, so the client still reaches the end
        // of the session.
        if (received_.size() < expected) ok_ = false;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(s.ms));
      }
    }
    // Closing just the sending side gives the client its end of file while its last bytes can
    // still be read. Closing the socket outright with data unread could reset the connection.
    shutdown(fd, SHUT_WR);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    // Whatever still arrives is recorded too, which lets a test prove that the client sent nothing
    // more than expected.
    while (std::chrono::steady_clock::now() < deadline && read_some(fd)) {
    }
    close(fd);
  }

  std::vector<Step> steps_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  Bytes received_;
  bool ok_ = false;
};

// Standard input from a pipe holding the given bytes (then its end), for
// the life of the object.
class StdinFrom {
 public:
  explicit StdinFrom(const Bytes& bytes) {
    // The original standard input is kept under another number so that the destructor can put it
    // back. Descriptor 0 belongs to the whole process, so two of these objects must be nested,
    // never interleaved.
    saved_ = dup(STDIN_FILENO);
    int p[2];
    if (pipe(p) != 0) return;
    // Nobody reads the pipe yet, so the input must fit into the pipe's buffer or this write would
    // block for ever.
    if (!bytes.empty())
      (void)!write(p[1], bytes.data(), bytes.size());
    // The last write end is closed, so the reader finds the end of input behind the bytes instead
    // of waiting for more.
    close(p[1]);
    dup2(p[0], STDIN_FILENO);
    close(p[0]);
  }
  ~StdinFrom() {
    dup2(saved_, STDIN_FILENO);
    close(saved_);
  }

 private:
  int saved_ = -1;
};

struct Session {
  PLIXcode result;
  std::string body;
  std::string info;
  char error[256] = "";
  double seconds = 0;
};

Session run_session(const std::string& url, const Bytes& input,
                    const std::vector<const char*>& options = {},
                    long timeout_ms = 10000, const char* userpwd = nullptr) {
  Session out{};
  // Replaced before the transfer starts and restored when the function returns, after the handle
  // is gone.
  StdinFrom in(input);
  plix_slist* list = make_list(options);
  PLIX* h = plix_easy_init();
  plix_easy_setopt(h, PLIXOPT_URL, url.c_str());
  plix_easy_setopt(h, PLIXOPT_WRITEFUNCTION, collect_body);
  plix_easy_setopt(h, PLIXOPT_WRITEDATA, &out.body);
  plix_easy_setopt(h, PLIXOPT_VERBOSE, 1L);
  plix_easy_setopt(h, PLIXOPT_DEBUGFUNCTION, collect_text);
  plix_easy_setopt(h, PLIXOPT_DEBUGDATA, &out.info);
  plix_easy_setopt(h, PLIXOPT_ERRORBUFFER, out.error);
  plix_easy_setopt(h, PLIXOPT_TIMEOUT_MILLIS, timeout_ms);
  // Limits below a second need the lookup without its alarm.
  plix_easy_setopt(h, PLIXOPT_NO_SIGNALS, 1L);
  // The list is null when no options are given, and the option is then left unset.
  if (list) plix_easy_setopt(h, PLIXOPT_TELNETOPTIONS, list);
  if (userpwd) plix_easy_setopt(h, PLIXOPT_USERPWD, userpwd);
  auto t0 = std::chrono::steady_clock::now();
  out.result = plix_easy_perform(h);
  out.seconds = std::chrono::duration<double>(
                    std::chrono::steady_clock::now() - t0).count();
  // The handle holds pointers to out and was given the list, so it is cleaned up while both still
  // exist.
  plix_easy_cleanup(h);
  plix_slist_free_all(list);
  return out;
}

TEST(TelnetSessionTest, ServerWithoutTelnetGetsNoCommands) {
  // The lengths 9 and 6 count the NUL bytes. The second CR NUL is split between two sends with a
  // pause between them, so the CR normally arrives on its own.
  ScriptServer server({send_step(Bytes("login: \r\0", 9)), pause_step(50),
                       send_step("ok\r"), pause_step(50),
                       send_step(Bytes("\0bye\r\n", 6))});
  Session s = run_session(server.url(), "");
  EXPECT_EQ(s.result, PLIXE_OK) << s.error;
  EXPECT_EQ(s.body, "login: \rok\rbye\r\n");
  EXPECT_TRUE(server.script_ok());
  EXPECT_EQ(server.received(), "");
}

TEST(TelnetSessionTest, FirstNegotiationAnsweredThenOwnWishes) {
  // 15 bytes are five commands: the refusal of ECHO and our four wishes. The pause at the end
  // leaves the client time to send an answer to the acknowledgements, which would be wrong.
  ScriptServer server({send_step(cmd(WILL, ECHO_)), expect_step(15),
                       send_step(cmd(DO, BINARY) + cmd(WILL, BINARY) +
                                 cmd(DO, SGA) + cmd(WILL, SGA) + "welcome"),
                       pause_step(200)});
  Session s = run_session(server.url(), "");
  EXPECT_EQ(s.result, PLIXE_OK) << s.error;
  EXPECT_TRUE(server.script_ok());
  // Nothing follows the acknowledgements.
  EXPECT_EQ(server.received(), cmd(DONT, ECHO_) + cmd(WILL, BINARY) +
                                   cmd(DO, BINARY) + cmd(WILL, SGA) +
                                   cmd(DO, SGA));
  EXPECT_EQ(s.body, "welcome");
  // The refusal comes before the first wish, so the received command is answered before our own
  // requests start.
  EXPECT_NE(s.info.find("RCVD WILL ECHO\nSENT DONT ECHO\nSENT WILL BINARY\n"),
            std::string::npos);
}

TEST(TelnetSessionTest, TerminalTypeAndUserAreOfferedAndSent) {
  // DO TTYPE is granted at once, so the later wish for it sends nothing.
  const Bytes first = cmd(WILL, TTYPE) + cmd(WILL, BINARY) + cmd(DO, BINARY) +
                      cmd(WILL, SGA) + cmd(DO, SGA) + cmd(WILL, NEW_ENVIRON);
  const Bytes ttype = sub(TTYPE, IS, "vt100");
  const Bytes env = sub(NEW_ENVIRON, IS, VAR + Bytes("USER") + VALUE + "bob");
  // Each request goes out only when the answer before it has arrived in full, so the order of the
  // answers is fixed and they can be compared as one string.
  ScriptServer server(
      {send_step(cmd(DO, TTYPE)), expect_step(first.size()),
       send_step(sub(TTYPE, SEND)), expect_step(ttype.size()),
       send_step(sub(NEW_ENVIRON, SEND)),
       expect_step(env.size())});
  Session s = run_session(server.url(), "", {"TTYPE=vt100"}, 10000,
                          "bob:secret");
  EXPECT_EQ(s.result, PLIXE_OK) << s.error;
  EXPECT_TRUE(server.script_ok());
  EXPECT_EQ(server.received(), first + ttype + env);
  // Of the login only the user name may go to the server, as the USER variable.
  EXPECT_EQ(server.received().find("secret"), std::string::npos);
}

TEST(TelnetSessionTest, StandardInputIsSentUntilTheServerCloses) {
  // The input has 7 bytes, three of them 0xff, so 10 must arrive. The server speaks only after
  // that, when standard input has already ended, so the end of input must not end the session.
  ScriptServer server({expect_step(10), send_step("bye\r\n")});
  Session s = run_session(server.url(), "ls\xff\n\xff\xff\n");
  EXPECT_EQ(s.result, PLIXE_OK) << s.error;
  EXPECT_TRUE(server.script_ok());
  EXPECT_EQ(server.received(), "ls\xff\xff\n\xff\xff\xff\xff\n");
  EXPECT_EQ(s.body, "bye\r\n");
}

TEST(TelnetSessionTest, SessionEndsAtTheTimeLimit) {
  // The server keeps the connection open for 2.5 seconds, so an end within 2 seconds can only come
  // from the 600 ms limit. What was received before it stays in the body.
  ScriptServer server({send_step("hello"), pause_step(2500)});
  Session s = run_session(server.url(), "", {}, 600);
  EXPECT_EQ(s.result, PLIXE_TIMED_OUT);
  EXPECT_STREQ(s.error, "Time-out");
  EXPECT_EQ(s.body, "hello");
  EXPECT_LT(s.seconds, 2.0);
}

TEST(TelnetSessionTest, BadOptionEndsTheTransferBeforeAnyByte) {
  ScriptServer server({send_step(cmd(WILL, ECHO_))});
  Session s = run_session(server.url(), "", {"COLOR=red"});
  EXPECT_EQ(s.result, PLIXE_TELNET_UNKNOWN_OPTION);
  EXPECT_STREQ(s.error, "Unknown telnet option COLOR=red");
  // Even the refusal of the server's WILL ECHO is not sent, as the options are rejected before
  // anything is answered.
  EXPECT_EQ(server.received(), "");
}

// --- allocation failures -----------------------------------------------

TEST(TelnetAllocTest, EveryFailureOfTheSetUpIsReported) {
  // The lambda returns true only when the whole set-up went through, and false when an allocation
  // failed on the way. Each run builds and frees everything itself, so the runs do not depend on
  // each other.
  long n = plixtest::walk_allocation_failures([] {
    PLIX* h = plix_easy_init();
    if (!h) return false;
    plix_slist* list = make_list({"NEW_ENV=A,b", "TTYPE=vt100", "NEW_ENV=C,d"});
    bool ok = false;
    if (list && list->next && list->next->next) {
      plix_easy_setopt(h, PLIXOPT_TELNETOPTIONS, list);
      Connection conn;
      std::memset(&conn, 0, sizeof conn);
      conn.owner = easy_from(h);
      // Both sockets are bad, so start must manage without sending or receiving anything.
      conn.sockets[FIRSTSOCKET] = conn.sockets[SECONDARYSOCKET] =
          PLIX_SOCKET_BAD;
      conn.has_login = true;
      char user[] = "bob";
      conn.login_user = user;
      PLIXcode result = Plix_telnet_start(&conn);
      if (result == PLIXE_OK) {
        int entries = 0;
        for (plix_slist* e = Plix_telnet_state(&conn)->environment; e;
             e = e->next)
          ++entries;
        // Two NEW_ENV entries and the USER entry made from the login name.
        EXPECT_EQ(entries, 3);
        ok = true;
      } else {
        // No other error is accepted: a failed allocation must not pass for a bad option, nor for
        // success with an entry missing.
        EXPECT_EQ(result, PLIXE_NO_MEMORY);
        EXPECT_EQ(Plix_telnet_state(&conn), nullptr);
      }
      // Called after a failed start as well, so done has to cope with a record that does not
      // exist.
      Plix_handler_telnet.done(&conn, result, false);
    }
    plix_slist_free_all(list);
    plix_easy_cleanup(h);
    return ok;
  });
  // At least one allocation must have been made to fail, or the checks above would have proved
  // nothing.
  EXPECT_GT(n, 0);
}

}  // namespace
