// The TELNET protocol handler.

#include "protocols/telnet.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "core/connect.h"
#include "core/connection.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "core/transfer.h"
#include "easy_handle.h"
#include "plix/mprintf.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

// Names of options 0-39 and of the commands 236-255, for verbose output.
constexpr int kNamedOptions = 40;
constexpr const char* kOptionNames[kNamedOptions] = {
    "BINARY",        "ECHO",           "RCP",           "SUPPRESS GO AHEAD",
    "NAME",          "STATUS",         "TIMING MARK",   "RCTE",
    "NAOL",          "NAOP",           "NAOCRD",        "NAOHTS",
    "NAOHTD",        "NAOFFD",         "NAOVTS",        "NAOVTD",
    "NAOLFD",        "EXTEND ASCII",   "LOGOUT",        "BYTE MACRO",
    "DE TERMINAL",   "SUPDUP",         "SUPDUP OUTPUT", "SEND LOCATION",
    "TERM TYPE",     "END OF RECORD",  "TACACS UID",    "OUTPUT MARKING",
    "TTYLOC",        "3270 REGIME",    "X3 PAD",        "NAWS",
    "TERM SPEED",    "LFLOW",          "LINEMODE",      "XDISPLOC",
    "OLD-ENVIRON",   "AUTHENTICATION", "ENCRYPT",       "NEW-ENVIRON"};

constexpr int kFirstCommand = 236;
constexpr const char* kCommandNames[256 - kFirstCommand] = {
    "EOF", "SUSP", "ABORT", "EOR",  "SE", "NOP",  "DMARK", "BRK", "IP",   "AO",
    "AYT", "EC",   "EL",    "GA",   "SB", "WILL", "WONT",  "DO",  "DONT", "IAC"};

// Wait of one pass of the session loop, ms.
constexpr int kPassWaitMs = 1000;
// Most bytes taken from standard input and from the socket per pass.
constexpr std::size_t kStdinChunk = 255;
constexpr std::size_t kReceiveChunk = 16383;
// Size of a sub-negotiation answer; NEW-ENVIRON entries are added while
// the packet stays below kEnvironmentLimit so that IAC SE still fits.
constexpr std::size_t kAnswerSize = 2048;
constexpr std::size_t kEnvironmentLimit = 2042;

const char* option_name(int option) {
  return option >= 0 && option < kNamedOptions ? kOptionNames[option]
                                               : nullptr;
}

const char* command_name(int command) {
  return command >= kFirstCommand && command <= 255
             ? kCommandNames[command - kFirstCommand]
             : nullptr;
}

void release_state(void* p) {
  auto* tn = static_cast<TelnetState*>(p);
  if (!tn) return;
  plix_slist_free_all(tn->environment);
  Plix_cfree(tn);
}

// Drops the handle's record (after a failed start, or in done).
void drop_state(EasyHandle* data) {
  if (data->proto.data && data->proto.release)
    data->proto.release(data->proto.data);
  data->proto.data = nullptr;
  data->proto.release = nullptr;
}

// A line of verbose output built from pieces, cut when it gets too long.
class Line {
 public:
  void add(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (len_ >= sizeof buf_ - 1) return;
    va_list args;
    va_start(args, format);
    plix_mvsnprintf(buf_ + len_, sizeof buf_ - len_, format, args);
    va_end(args);
    len_ += std::strlen(buf_ + len_);
  }
  const char* text() const { return buf_; }

 private:
  char buf_[4096] = "";
  std::size_t len_ = 0;
};

// "SENT DO BINARY" and its relatives.
void print_option(EasyHandle* data, const char* direction, int cmd,
                  int option) {
  if (!data->set.verbose) return;
  if (cmd == TELNET_IAC) {
    if (const char* name = command_name(option))
      Plix_infof(data, "%s IAC %s\n", direction, name);
    else
      Plix_infof(data, "%s IAC %d\n", direction, option);
    return;
  }
  const char* word = cmd == TELNET_WILL   ? "WILL"
                     : cmd == TELNET_WONT ? "WONT"
                     : cmd == TELNET_DO   ? "DO"
                     : cmd == TELNET_DONT ? "DONT"
                                          : nullptr;
  if (!word) {
    Plix_infof(data, "%s %d %d\n", direction, cmd, option);
    return;
  }
  const char* name = option_name(option);
  if (!name && option == TELOPT_EXOPL) name = "EXOPL";
  if (name)
    Plix_infof(data, "%s %s %s\n", direction, word, name);
  else
    Plix_infof(data, "%s %s %d\n", direction, word, option);
}

// Shows a sub-negotiation: p holds the option byte, the qualifier and the
// data, followed by the two bytes that ended it (normally IAC SE); length
// counts all of them.
void print_suboption(EasyHandle* data, const char* direction,
                     const unsigned char* p, std::size_t length) {
  if (!data->set.verbose) return;
  Line line;
  line.add("%s IAC SB ", direction);
  if (length >= 3) {
    const int a = p[length - 2];
    const int b = p[length - 1];
    if (a != TELNET_IAC || b != TELNET_SE) {
      line.add("(terminated by ");
      if (const char* name = command_name(a))
        line.add("%s ", name);
      else
        line.add("%d ", a);
      if (const char* name = command_name(b))
        line.add("%s", name);
      else
        line.add("%d", b);
      line.add(", not IAC SE!) ");
    }
  }
  length = length >= 2 ? length - 2 : 0;
  if (length < 1) {
    line.add("(Empty suboption?)\n");
    Plix_infof(data, "%s", line.text());
    return;
  }
  const int option = p[0];
  if (const char* name = option_name(option)) {
    if (option == TELOPT_TTYPE || option == TELOPT_XDISPLOC ||
        option == TELOPT_NEW_ENVIRON)
      line.add("%s", name);
    else
      line.add("%s (unsupported)", name);
  } else {
    line.add("%d (unknown)", option);
  }
  if (length >= 2) {
    switch (p[1]) {
      case TELQUAL_IS: line.add(" IS"); break;
      case TELQUAL_SEND: line.add(" SEND"); break;
      case TELQUAL_INFO: line.add(" INFO/REPLY"); break;
      case TELQUAL_NAME: line.add(" NAME"); break;
      default: break;
    }
  }
  if (option == TELOPT_TTYPE || option == TELOPT_XDISPLOC) {
    char text[kAnswerSize];
    std::size_t n = length > 2 ? length - 2 : 0;
    if (n > sizeof text - 1) n = sizeof text - 1;
    if (n) std::memcpy(text, p + 2, n);
    text[n] = '\0';
    line.add(" \"%s\"", text);
  } else if (option == TELOPT_NEW_ENVIRON) {
    if (length >= 2 && p[1] == TELQUAL_IS) {
      line.add(" ");
      for (std::size_t i = 3; i < length; ++i) {
        if (p[i] == NEW_ENV_VAR)
          line.add(", ");
        else if (p[i] == NEW_ENV_VALUE)
          line.add(" = ");
        else
          line.add("%c", p[i]);
      }
    }
  } else {
    for (std::size_t i = 2; i < length; ++i) line.add(" %.2x", p[i]);
  }
  line.add("\n");
  Plix_infof(data, "%s", line.text());
}

// Milliseconds left of the session's overall time limit (at least 0), or
// -1 without one.
long time_left(Connection* conn) {
  const long limit = conn->owner->set.timeout;
  if (!limit) return -1;
  const long left = limit - plixx_tvdiff(plixx_tvnow(), conn->created_time);
  return left > 0 ? left : 0;
}

// Whether the session's overall time limit has passed.
bool timed_out(Connection* conn) { return time_left(conn) == 0; }

// Writes protocol bytes on the main socket, waiting (bounded, and never
// beyond the time limit) while the socket is full. False after reporting
// "Sending data failed (%d)", or silently at the time limit, which the
// caller reports.
bool send_protocol_bytes(Connection* conn, const unsigned char* bytes,
                         std::size_t length) {
  const plix_socket_t sock = conn->sockets[FIRSTSOCKET];
  while (length) {
    const long left = time_left(conn);
    if (left == 0) return false;
    ssize_t sent = send(sock, bytes, length, MSG_NOSIGNAL);
    if (sent > 0) {
      bytes += sent;
      length -= static_cast<std::size_t>(sent);
      continue;
    }
    int err = sent < 0 ? errno : EPIPE;
    if (sent < 0 && err == EINTR) continue;
    if (sent < 0 && (err == EAGAIN || err == EWOULDBLOCK)) {
      const int wait_ms =
          left > 0 && left < kPassWaitMs ? static_cast<int>(left) : kPassWaitMs;
      int ready = Plix_socket_ready(PLIX_SOCKET_BAD, sock, wait_ms);
      if (ready > 0 && !(ready & PLIX_CSELECT_ERR)) continue;
      if (ready == 0 && timed_out(conn)) return false;
    }
    Plix_failf(conn->owner, "Sending data failed (%d)", err);
    return false;
  }
  return true;
}

void send_negotiation(Connection* conn, int cmd, int option) {
  const unsigned char bytes[3] = {TELNET_IAC, static_cast<unsigned char>(cmd),
                                  static_cast<unsigned char>(option)};
  send_protocol_bytes(conn, bytes, sizeof bytes);
  print_option(conn->owner, "SENT", cmd, option);
}

// One side of the RFC 1143 machine: the states, queue bits and wishes of
// our side (answered with WILL/WONT) or the server's (DO/DONT).
struct Side {
  int* state;
  int* queue;
  int* wanted;
  int yes_cmd;  // WILL or DO
  int no_cmd;   // WONT or DONT
};

Side local_side(TelnetState* tn) {
  return {tn->local_state, tn->local_queue, tn->local_wanted, TELNET_WILL,
          TELNET_WONT};
}

Side remote_side(TelnetState* tn) {
  return {tn->remote_state, tn->remote_queue, tn->remote_wanted, TELNET_DO,
          TELNET_DONT};
}

void ask_yes(Connection* conn, const Side& s, int option) {
  switch (s.state[option]) {
    case TELNET_NO:
      s.state[option] = TELNET_WANTYES;
      send_negotiation(conn, s.yes_cmd, option);
      break;
    case TELNET_WANTNO:
      if (s.queue[option] == TELNET_EMPTY) s.queue[option] = TELNET_OPPOSITE;
      break;
    case TELNET_WANTYES:
      if (s.queue[option] == TELNET_OPPOSITE) s.queue[option] = TELNET_EMPTY;
      break;
    default:
      break;
  }
}

void ask_no(Connection* conn, const Side& s, int option) {
  switch (s.state[option]) {
    case TELNET_YES:
      s.state[option] = TELNET_WANTNO;
      send_negotiation(conn, s.no_cmd, option);
      break;
    case TELNET_WANTNO:
      if (s.queue[option] == TELNET_OPPOSITE) s.queue[option] = TELNET_EMPTY;
      break;
    case TELNET_WANTYES:
      if (s.queue[option] == TELNET_EMPTY) s.queue[option] = TELNET_OPPOSITE;
      break;
    default:
      break;
  }
}

// The peer offers (WILL) or asks for (DO) the option.
void received_yes(Connection* conn, const Side& s, int option) {
  switch (s.state[option]) {
    case TELNET_NO:
      if (s.wanted[option] == TELNET_YES) {
        s.state[option] = TELNET_YES;
        send_negotiation(conn, s.yes_cmd, option);
      } else {
        send_negotiation(conn, s.no_cmd, option);
      }
      break;
    case TELNET_WANTNO:
      if (s.queue[option] == TELNET_EMPTY) {
        s.state[option] = TELNET_NO;  // the peer answered our refusal wrongly
      } else {
        s.state[option] = TELNET_YES;
        s.queue[option] = TELNET_EMPTY;
      }
      break;
    case TELNET_WANTYES:
      if (s.queue[option] == TELNET_EMPTY) {
        s.state[option] = TELNET_YES;
      } else {
        s.state[option] = TELNET_WANTNO;
        s.queue[option] = TELNET_EMPTY;
        send_negotiation(conn, s.no_cmd, option);
      }
      break;
    default:  // YES: already enabled
      break;
  }
}

// The peer refuses (WONT) or forbids (DONT) the option.
void received_no(Connection* conn, const Side& s, int option) {
  switch (s.state[option]) {
    case TELNET_YES:
      s.state[option] = TELNET_NO;
      send_negotiation(conn, s.no_cmd, option);
      break;
    case TELNET_WANTNO:
      if (s.queue[option] == TELNET_EMPTY) {
        s.state[option] = TELNET_NO;
      } else {
        s.state[option] = TELNET_WANTYES;
        s.queue[option] = TELNET_EMPTY;
        send_negotiation(conn, s.yes_cmd, option);
      }
      break;
    case TELNET_WANTYES:
      s.state[option] = TELNET_NO;
      s.queue[option] = TELNET_EMPTY;
      break;
    default:  // NO: already disabled
      break;
  }
}

// Length of text inside a sub-negotiation, where each 0xFF is doubled
// (RFC 855) so that it cannot be taken for the IAC that ends it.
std::size_t escaped_length(const char* text) {
  std::size_t n = 0;
  for (const char* p = text; *p; ++p)
    n += static_cast<unsigned char>(*p) == TELNET_IAC ? 2 : 1;
  return n;
}

// Copies text to packet + len with each 0xFF doubled; returns the new
// length. The caller has made room (escaped_length).
std::size_t put_escaped(unsigned char* packet, std::size_t len,
                        const char* text) {
  for (const char* p = text; *p; ++p) {
    packet[len++] = static_cast<unsigned char>(*p);
    if (static_cast<unsigned char>(*p) == TELNET_IAC) packet[len++] = TELNET_IAC;
  }
  return len;
}

// Sends IAC SB option IS text IAC SE.
void answer_text(Connection* conn, int option, const char* text) {
  unsigned char packet[kAnswerSize];
  std::size_t len = 0;
  packet[len++] = TELNET_IAC;
  packet[len++] = TELNET_SB;
  packet[len++] = static_cast<unsigned char>(option);
  packet[len++] = TELQUAL_IS;
  len = put_escaped(packet, len, text);  // at most 2 * 127 bytes: fits
  packet[len++] = TELNET_IAC;
  packet[len++] = TELNET_SE;
  send_protocol_bytes(conn, packet, len);
  print_suboption(conn->owner, "SENT", packet + 2, len - 2);
}

// Sends IAC SB NEW-ENVIRON IS, VAR name VALUE value per entry, IAC SE.
void answer_environment(Connection* conn, const TelnetState* tn) {
  unsigned char packet[kAnswerSize];
  std::size_t len = 0;
  packet[len++] = TELNET_IAC;
  packet[len++] = TELNET_SB;
  packet[len++] = TELOPT_NEW_ENVIRON;
  packet[len++] = TELQUAL_IS;
  for (const plix_slist* v = tn->environment; v; v = v->next) {
    char name[128] = "";
    char value[128] = "";
    if (std::sscanf(v->data, "%127[^,],%127s", name, value) < 1) continue;
    // Taken while the packet, with the entry and its doubled 0xFF bytes,
    // stays below kEnvironmentLimit: the markers and IAC SE always fit.
    const std::size_t doubled = escaped_length(name) - std::strlen(name) +
                                escaped_length(value) - std::strlen(value);
    if (len + std::strlen(v->data) + 1 + doubled >= kEnvironmentLimit) continue;
    packet[len++] = NEW_ENV_VAR;
    len = put_escaped(packet, len, name);
    packet[len++] = NEW_ENV_VALUE;
    len = put_escaped(packet, len, value);
  }
  packet[len++] = TELNET_IAC;
  packet[len++] = TELNET_SE;
  send_protocol_bytes(conn, packet, len);
  print_suboption(conn->owner, "SENT", packet + 2, len - 2);
}

// Answers a completed sub-negotiation.
void process_suboption(Connection* conn, TelnetState* tn) {
  const std::size_t end = tn->suboption_end;
  print_suboption(conn->owner, "RCVD", tn->suboption_buffer, end + 2);
  if (end == 0) return;
  switch (tn->suboption_buffer[0]) {
    case TELOPT_TTYPE:
      answer_text(conn, TELOPT_TTYPE, tn->terminal_type);
      break;
    case TELOPT_XDISPLOC:
      answer_text(conn, TELOPT_XDISPLOC, tn->display_location);
      break;
    case TELOPT_NEW_ENVIRON:
      answer_environment(conn, tn);
      break;
    default:
      break;
  }
}

// Collects one sub-negotiation byte while there is room for it and the
// terminating pair.
void collect(TelnetState* tn, unsigned char c) {
  if (tn->suboption_write < kTelnetSubBufferSize - 2)
    tn->suboption_buffer[tn->suboption_write++] = c;
}

// Ends the collected sub-negotiation; a and b are the bytes that ended it.
void terminate_suboption(TelnetState* tn, unsigned char a, unsigned char b) {
  tn->suboption_end = tn->suboption_write;
  tn->suboption_buffer[tn->suboption_end] = a;
  tn->suboption_buffer[tn->suboption_end + 1] = b;
}

void append_environment(TelnetState* tn, plix_slist* list_after) {
  tn->environment = list_after;
  tn->local_wanted[TELOPT_NEW_ENVIRON] = TELNET_YES;
}

// Applies the user name and the telnet options to a fresh record.
PLIXcode apply_options(Connection* conn, TelnetState* tn) {
  EasyHandle* data = conn->owner;
  if (conn->has_login && conn->login_user) {
    plix::CPtr<char> entry(plix_maprintf("USER,%s", conn->login_user));
    if (!entry) return PLIXE_NO_MEMORY;
    plix_slist* list = plix_slist_append(tn->environment, entry.get());
    if (!list) return PLIXE_NO_MEMORY;
    append_environment(tn, list);
  }
  for (const plix_slist* head = data->set.telnet_options; head;
       head = head->next) {
    char keyword[128];
    char argument[256];
    if (std::sscanf(head->data, "%127[^= ]%*[ =]%255s", keyword, argument) !=
        2) {
      Plix_failf(data, "Syntax error in telnet option: %s", head->data);
      return PLIXE_TELNET_BAD_OPTION;
    }
    if (Plix_raw_equal(keyword, "TTYPE")) {
      plix_msnprintf(tn->terminal_type, sizeof tn->terminal_type, "%s",
                     argument);
      tn->local_wanted[TELOPT_TTYPE] = TELNET_YES;
    } else if (Plix_raw_equal(keyword, "XDISPLOC")) {
      plix_msnprintf(tn->display_location, sizeof tn->display_location, "%s",
                     argument);
      tn->local_wanted[TELOPT_XDISPLOC] = TELNET_YES;
    } else if (Plix_raw_equal(keyword, "NEW_ENV")) {
      plix_slist* list = plix_slist_append(tn->environment, argument);
      if (!list) return PLIXE_NO_MEMORY;
      append_environment(tn, list);
    } else {
      Plix_failf(data, "Unknown telnet option %s", head->data);
      return PLIXE_TELNET_UNKNOWN_OPTION;
    }
  }
  return PLIXE_OK;
}

// The session: standard input to the server, the server to the body
// writer, until the server closes, a time-out or an error.
PLIXcode run_session(Connection* conn) {
  EasyHandle* data = conn->owner;
  TelnetState* tn = Plix_telnet_state(conn);
  const plix_socket_t sock = conn->sockets[FIRSTSOCKET];
  // Standard input stops being watched at its end (or when it cannot be
  // read), so an exhausted input does not keep every wait ready.
  bool stdin_open = true;
  for (;;) {
    pollfd fds[2] = {{sock, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    int ready = Plix_poll(fds, stdin_open ? 2 : 1, kPassWaitMs);
    if (ready < 0) return PLIXE_RECEIVE_FAILED;
    if (ready > 0 && stdin_open && fds[1].revents) {
      unsigned char input[kStdinChunk];
      ssize_t got = read(STDIN_FILENO, input, sizeof input);
      if (got > 0) {
        PLIXcode result = Plix_telnet_send_user_data(
            conn, input, static_cast<std::size_t>(got));
        if (result != PLIXE_OK) return result;
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN &&
                              errno != EWOULDBLOCK)) {
        stdin_open = false;
      }
    }
    if (ready > 0 && fds[0].revents) {
      ssize_t got = 0;
      int status = Plix_read(conn, sock, data->buffer, kReceiveChunk, &got);
      if (status > 0) return static_cast<PLIXcode>(status);
      if (status == 0) {
        if (got == 0) return PLIXE_OK;  // the server closed the session
        PLIXcode result = Plix_telnet_receive(
            conn, reinterpret_cast<unsigned char*>(data->buffer),
            static_cast<std::size_t>(got));
        if (result != PLIXE_OK) return result;
        if (tn->negotiate_requested && !tn->negotiated) {
          Plix_telnet_negotiate(conn);
          tn->negotiated = 1;
        }
      }
    }
    if (timed_out(conn)) {
      Plix_failf(data, "Time-out");
      return PLIXE_TIMED_OUT;
    }
  }
}

PLIXcode telnet_do(Connection* conn, bool* done) {
  *done = true;
  PLIXcode result = Plix_telnet_start(conn);
  if (result != PLIXE_OK) return result;
  result = run_session(conn);
  // Nothing is left for the transfer loop.
  Plix_setup_transfer(conn, -1, -1, false, nullptr, -1, nullptr);
  return result;
}

PLIXcode telnet_done(Connection* conn, PLIXcode /*status*/,
                     bool /*premature*/) {
  EasyHandle* data = conn->owner;
  if (data->proto.conn == conn && data->proto.release == release_state)
    drop_state(data);
  return PLIXE_OK;
}

}  // namespace

PLIXcode Plix_telnet_start(Connection* conn) {
  EasyHandle* data = conn->owner;
  Plix_reset_reqproto(conn);
  drop_state(data);
  auto* tn = static_cast<TelnetState*>(Plix_ccalloc(1, sizeof(TelnetState)));
  if (!tn) return PLIXE_NO_MEMORY;
  tn->receive_state = TS_DATA;
  tn->suboption_write = 0;
  tn->local_wanted[TELOPT_BINARY] = tn->remote_wanted[TELOPT_BINARY] =
      TELNET_YES;
  tn->local_wanted[TELOPT_SGA] = tn->remote_wanted[TELOPT_SGA] = TELNET_YES;
  data->proto.data = tn;
  data->proto.conn = conn;
  data->proto.release = release_state;
  PLIXcode result = apply_options(conn, tn);
  if (result != PLIXE_OK) drop_state(data);
  return result;
}

TelnetState* Plix_telnet_state(Connection* conn) {
  EasyHandle* data = conn->owner;
  if (data->proto.conn != conn || data->proto.release != release_state)
    return nullptr;
  return static_cast<TelnetState*>(data->proto.data);
}

void Plix_telnet_set_local(Connection* conn, int option, bool yes) {
  TelnetState* tn = Plix_telnet_state(conn);
  if (!tn || option < 0 || option > 255) return;
  if (yes)
    ask_yes(conn, local_side(tn), option);
  else
    ask_no(conn, local_side(tn), option);
}

void Plix_telnet_set_remote(Connection* conn, int option, bool yes) {
  TelnetState* tn = Plix_telnet_state(conn);
  if (!tn || option < 0 || option > 255) return;
  if (yes)
    ask_yes(conn, remote_side(tn), option);
  else
    ask_no(conn, remote_side(tn), option);
}

void Plix_telnet_negotiate(Connection* conn) {
  TelnetState* tn = Plix_telnet_state(conn);
  if (!tn) return;
  for (int option = 0; option < kNamedOptions; ++option) {
    if (tn->local_wanted[option] == TELNET_YES)
      Plix_telnet_set_local(conn, option, true);
    if (tn->remote_wanted[option] == TELNET_YES)
      Plix_telnet_set_remote(conn, option, true);
  }
}

PLIXcode Plix_telnet_receive(Connection* conn, const unsigned char* bytes,
                             std::size_t length) {
  TelnetState* tn = Plix_telnet_state(conn);
  if (!tn) return PLIXE_OK;
  EasyHandle* data = conn->owner;
  // Plain data is delivered in runs straight from the input; a run ends at
  // a command, at a dropped byte and at the end of the input.
  const unsigned char* run = nullptr;
  PLIXcode result = PLIXE_OK;
  auto end_run = [&](const unsigned char* at) {
    if (run && at > run && result == PLIXE_OK)
      result = Plix_client_write(conn, WRITE_TO_BODY,
                                 reinterpret_cast<char*>(
                                     const_cast<unsigned char*>(run)),
                                 static_cast<std::size_t>(at - run));
    run = nullptr;
  };
  auto keep = [&](const unsigned char* at) {
    if (!run) run = at;
  };
  // The byte after an IAC.
  auto after_iac = [&](const unsigned char* at) {
    const unsigned char c = *at;
    tn->receive_state = TS_DATA;
    switch (c) {
      case TELNET_WILL: tn->receive_state = TS_WILL; break;
      case TELNET_WONT: tn->receive_state = TS_WONT; break;
      case TELNET_DO: tn->receive_state = TS_DO; break;
      case TELNET_DONT: tn->receive_state = TS_DONT; break;
      case TELNET_SB:
        tn->suboption_write = 0;
        tn->receive_state = TS_SB;
        break;
      case TELNET_IAC:  // a literal 0xFF
        keep(at);
        break;
      default:  // a command without an option: only shown
        print_option(data, "RCVD", TELNET_IAC, c);
        break;
    }
  };

  // A peer that floods negotiations and reads none of the answers makes
  // every answer wait: the time limit is checked after each one.
  auto answered = [&]() {
    if (result == PLIXE_OK && timed_out(conn)) {
      Plix_failf(data, "Time-out");
      result = PLIXE_TIMED_OUT;
    }
  };

  for (std::size_t i = 0; i < length && result == PLIXE_OK; ++i) {
    const unsigned char* at = bytes + i;
    const unsigned char c = *at;
    switch (tn->receive_state) {
      case TS_CR:
        tn->receive_state = TS_DATA;
        if (c == '\0') {  // CR NUL stands for a bare CR
          end_run(at);
          break;
        }
        // Any other byte is taken as in the data state, so that a command
        // right after a CR is still seen as one.
        [[fallthrough]];
      case TS_DATA:
        if (c == TELNET_IAC) {
          end_run(at);
          tn->receive_state = TS_IAC;
          break;
        }
        if (c == '\r') tn->receive_state = TS_CR;
        keep(at);
        break;
      case TS_IAC:
        after_iac(at);
        break;
      case TS_WILL:
        print_option(data, "RCVD", TELNET_WILL, c);
        tn->negotiate_requested = 1;
        received_yes(conn, remote_side(tn), c);
        tn->receive_state = TS_DATA;
        answered();
        break;
      case TS_WONT:
        print_option(data, "RCVD", TELNET_WONT, c);
        tn->negotiate_requested = 1;
        received_no(conn, remote_side(tn), c);
        tn->receive_state = TS_DATA;
        answered();
        break;
      case TS_DO:
        print_option(data, "RCVD", TELNET_DO, c);
        tn->negotiate_requested = 1;
        received_yes(conn, local_side(tn), c);
        tn->receive_state = TS_DATA;
        answered();
        break;
      case TS_DONT:
        print_option(data, "RCVD", TELNET_DONT, c);
        tn->negotiate_requested = 1;
        received_no(conn, local_side(tn), c);
        tn->receive_state = TS_DATA;
        answered();
        break;
      case TS_SB:
        if (c == TELNET_IAC)
          tn->receive_state = TS_SE;
        else
          collect(tn, c);
        break;
      case TS_SE:
        if (c == TELNET_SE) {
          terminate_suboption(tn, TELNET_IAC, TELNET_SE);
          process_suboption(conn, tn);
          tn->receive_state = TS_DATA;
          answered();
        } else if (c == TELNET_IAC) {  // IAC IAC: a 0xFF inside
          collect(tn, c);
          tn->receive_state = TS_SB;
        } else {
          // Not ended by IAC SE: take what came so far, then treat the
          // byte as a command after IAC.
          terminate_suboption(tn, TELNET_IAC, c);
          print_option(data, "In SUBOPTION processing, RCVD", TELNET_IAC, c);
          process_suboption(conn, tn);
          after_iac(at);
          answered();
        }
        break;
      default:
        tn->receive_state = TS_DATA;
        break;
    }
  }
  end_run(bytes + length);
  return result;
}

PLIXcode Plix_telnet_send_user_data(Connection* conn,
                                    const unsigned char* bytes,
                                    std::size_t length) {
  const plix_socket_t sock = conn->sockets[FIRSTSOCKET];
  while (length) {
    // Up to 256 input bytes at a time, each 0xFF doubled.
    unsigned char out[512];
    std::size_t n = 0;
    while (length && n < sizeof out - 1) {
      out[n++] = *bytes;
      if (*bytes == TELNET_IAC) out[n++] = TELNET_IAC;
      ++bytes;
      --length;
    }
    std::size_t done = 0;
    while (done < n) {
      // Waits in slices so that the overall time limit still applies.
      int ready = Plix_socket_ready(PLIX_SOCKET_BAD, sock,
                                    conn->owner->set.timeout ? kPassWaitMs
                                                             : -1);
      if (ready == 0) {
        if (timed_out(conn)) {
          Plix_failf(conn->owner, "Time-out");
          return PLIXE_TIMED_OUT;
        }
        continue;
      }
      if (ready < 0 || (ready & PLIX_CSELECT_ERR)) return PLIXE_SEND_FAILED;
      ssize_t written = 0;
      PLIXcode result = Plix_write(conn, sock, out + done, n - done, &written);
      if (result != PLIXE_OK) return result;
      done += static_cast<std::size_t>(written);
    }
  }
  return PLIXE_OK;
}

const Plix_handler Plix_handler_telnet = {
    .scheme = "TELNET",
    .setup = nullptr,            // one variant
    .do_it = telnet_do,          // runs the whole session
    .done = telnet_done,         // releases the record
    .do_more = nullptr,          // no second phase
    .connect_it = nullptr,       // negotiation starts inside do
    .connecting = nullptr,       // connect never waits
    .doing = nullptr,            // do never returns early
    .proto_getsock = nullptr,    // nothing to wait for while connecting
    .doing_getsock = nullptr,    // nothing to wait for while doing
    .perform_getsock = nullptr,  // the transfer loop has nothing to do
    .disconnect = nullptr,       // no goodbye in TELNET
    .default_port = 23,
    .protocol_flags = SCHEME_TELNET,
};
