// The TFTP protocol handler.

#include "protocols/tftp.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/connect.h"
#include "core/connection.h"
#include "core/hostip.h"
#include "core/progress.h"
#include "core/readwrite.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/timeval.h"
#include "core/transfer.h"
#include "easy_handle.h"
#include "plix/mprintf.h"
#include "support/memory.h"
#include "support/strequal.h"

namespace {

// Opcode and block number (or error code) in front of every packet.
constexpr int kHeader = 4;
// Longest piece of a received text (error message, option) shown.
constexpr std::size_t kShownText = 512;

void put16(unsigned char* p, unsigned value) {
  p[0] = static_cast<unsigned char>((value >> 8) & 0xff);
  p[1] = static_cast<unsigned char>(value & 0xff);
}

unsigned get16(const unsigned char* p) {
  return (static_cast<unsigned>(p[0]) << 8) | p[1];
}

// Copies received text (up to its zero byte, never beyond `length`) into
// out as one printable line: control bytes become '?'.
void printable(char* out, std::size_t size, const unsigned char* text,
               std::size_t length) {
  std::size_t n = 0;
  for (std::size_t i = 0; i < length && text[i] && n + 1 < size; ++i) {
    unsigned char c = text[i];
    out[n++] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
  }
  out[n] = '\0';
}

// The release function of the handle's protocol slot; it also tells a
// TftpState apart from other protocols' records.
void release_state(void* p) {
  auto* state = static_cast<TftpState*>(p);
  if (!state) return;
  Plix_cfree(state->receive_packet);
  Plix_cfree(state->send_packet);
  Plix_cfree(state);
}

TftpState* state_of(Connection* conn) {
  EasyHandle* data = conn->owner;
  if (!data || data->proto.conn != conn ||
      data->proto.release != release_state)
    return nullptr;
  return static_cast<TftpState*>(data->proto.data);
}

// The server address the connection was made for.
const AddressInfo* server_address(const TftpState* state) {
  return state->connection->connected_address;
}

bool same_host(const struct sockaddr_storage& from, const struct sockaddr* to) {
  if (from.ss_family != to->sa_family) return false;
  if (from.ss_family == AF_INET) {
    const auto* a = reinterpret_cast<const struct sockaddr_in*>(&from);
    const auto* b = reinterpret_cast<const struct sockaddr_in*>(to);
    return a->sin_addr.s_addr == b->sin_addr.s_addr;
  }
  if (from.ss_family == AF_INET6) {
    const auto* a = reinterpret_cast<const struct sockaddr_in6*>(&from);
    const auto* b = reinterpret_cast<const struct sockaddr_in6*>(to);
    return std::memcmp(&a->sin6_addr, &b->sin6_addr, sizeof a->sin6_addr) == 0;
  }
  return false;
}

unsigned port_of(const struct sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET)
    return ntohs(reinterpret_cast<const struct sockaddr_in*>(&addr)->sin_port);
  if (addr.ss_family == AF_INET6)
    return ntohs(reinterpret_cast<const struct sockaddr_in6*>(&addr)->sin6_port);
  return 0;
}

// Whether a datagram from `from` belongs to the transfer. The first reply
// must come from the server's host (any port: the server answers from a
// new one, which then identifies the transfer); later ones from exactly
// that host and port.
bool accept_sender(TftpState* state, const struct sockaddr_storage& from,
                   socklen_t fromlen) {
  if (state->remote_addrlen == 0) {
    const AddressInfo* server = server_address(state);
    if (server && server->addr && !same_host(from, server->addr)) return false;
    std::memcpy(&state->remote_addr, &from, sizeof from);
    state->remote_addrlen = fromlen;
    return true;
  }
  return same_host(from, reinterpret_cast<const struct sockaddr*>(
                             &state->remote_addr)) &&
         port_of(from) == port_of(state->remote_addr);
}

// Tells a stranger that its datagram belongs to no transfer of ours. The
// answer is built apart from the send buffer, which keeps the last packet
// for retransmission.
void reject_sender(TftpState* state, const struct sockaddr_storage& from,
                   socklen_t fromlen) {
  static const char kText[] = "Unknown transfer ID";
  unsigned char packet[kHeader + sizeof kText];
  put16(packet, TFTP_EVENT_ERROR);
  put16(packet + 2, 5);
  std::memcpy(packet + kHeader, kText, sizeof kText);
  (void)sendto(state->socket, packet, sizeof packet, 0,
               reinterpret_cast<const struct sockaddr*>(&from), fromlen);
}

// Tells the server that the transfer ends with an error of the given code.
// The answer is built apart from the send buffer; a failure to send it
// changes nothing, the transfer fails either way.
void send_error(TftpState* state, unsigned short code, const char* text) {
  unsigned char packet[kHeader + 64];
  const std::size_t length = std::strlen(text) + 1;
  if (kHeader + length > sizeof packet) return;
  put16(packet, TFTP_EVENT_ERROR);
  put16(packet + 2, code);
  std::memcpy(packet + kHeader, text, length);
  (void)sendto(state->socket, packet, kHeader + length, 0,
               reinterpret_cast<const struct sockaddr*>(&state->remote_addr),
               state->remote_addrlen);
}

// Sends the first `length` bytes of the send buffer to the server's
// transfer address. False when the system refused.
bool send_to_server(TftpState* state, std::size_t length) {
  ssize_t sent = sendto(state->socket, state->send_packet, length, 0,
                        reinterpret_cast<struct sockaddr*>(&state->remote_addr),
                        state->remote_addrlen);
  return sent == static_cast<ssize_t>(length);
}

// Computes retry_time, retry_max and max_time for the current state from
// the time the handle has left.
PLIXcode set_timeouts(TftpState* state) {
  Connection* conn = state->connection;
  EasyHandle* data = conn->owner;
  const bool starting = state->state == TFTP_STATE_START;
  state->start_time = std::time(nullptr);
  long left = Plix_timeleft(conn, nullptr, starting);
  if (left < 0) {
    Plix_failf(data, "Connection time-out");
    return PLIXE_TIMED_OUT;
  }
  long total = left / 1000 + (left % 1000 >= 500 ? 1 : 0);  // rounded
  long retry_max;
  long retry_time;
  if (starting) {
    retry_max = total / 5;
    if (retry_max < 1) retry_max = 1;
    if (retry_max < 3) retry_max = 3;
    if (retry_max > 50) retry_max = 50;
    retry_time = total / retry_max;
  } else {
    if (left == 0) total = 3600;
    const long tenth = total / 10;
    retry_max = tenth / 15;
    if (retry_max < 3) retry_max = 3;
    if (retry_max > 50) retry_max = 50;
    retry_time = tenth / retry_max;
  }
  if (retry_time < 1) retry_time = 1;
  if (retry_time > INT_MAX / 1000) retry_time = INT_MAX / 1000;
  state->max_time = state->start_time + total;
  state->retry_max = static_cast<int>(retry_max);
  state->retry_time = static_cast<int>(retry_time);
  Plix_infof(data, "set timeouts for state %d; Total %ld, retry %d maxtry %d\n",
             static_cast<int>(state->state),
             static_cast<long>(state->max_time - state->start_time),
             state->retry_time, state->retry_max);
  return PLIXE_OK;
}

// Appends one option (name and value, each with its zero byte) to the
// request when both fit within the block size.
void append_option(TftpState* state, std::size_t* length, const char* name,
                   const char* value) {
  const std::size_t name_len = std::strlen(name) + 1;
  const std::size_t value_len = std::strlen(value) + 1;
  if (*length + name_len + value_len > static_cast<std::size_t>(state->blksize))
    return;
  std::memcpy(state->send_packet + *length, name, name_len);
  *length += name_len;
  std::memcpy(state->send_packet + *length, value, value_len);
  *length += value_len;
}

// Builds and sends the read or write request.
PLIXcode send_request(TftpState* state) {
  Connection* conn = state->connection;
  EasyHandle* data = conn->owner;
  const bool upload = data->set.upload;
  put16(state->send_packet, upload ? TFTP_EVENT_WRQ : TFTP_EVENT_RRQ);
  if (upload) {
    data->req.upload_fromhere =
        reinterpret_cast<char*>(state->send_packet + kHeader);
    if (data->set.infilesize != -1)
      Plix_pgrsSetUploadSize(data, data->set.infilesize);
  }

  const char* path = data->path ? data->path : "";
  if (*path == '/') ++path;
  int name_len = 0;
  plix::CPtr<char> name(
      plix_easy_unescape(easy_public(data), path, 0, &name_len));
  if (!name) return PLIXE_NO_MEMORY;
  // A decoded zero byte would cut the name short and ask for another file.
  if (std::strlen(name.get()) != static_cast<std::size_t>(name_len)) {
    Plix_failf(data, "TFTP file name contains a zero byte");
    return PLIXE_TFTP_BAD_OPERATION;
  }
  const char* mode = data->set.prefer_ascii ? "netascii" : "octet";
  // A request cut to fit would name another file: refuse it instead.
  const std::size_t text_len =
      static_cast<std::size_t>(name_len) + 1 + std::strlen(mode) + 1;
  if (2 + text_len > static_cast<std::size_t>(state->blksize)) {
    Plix_failf(data, "TFTP file name too long");
    return PLIXE_TFTP_BAD_OPERATION;
  }
  plix_msnprintf(reinterpret_cast<char*>(state->send_packet + 2),
                 static_cast<std::size_t>(state->blksize) - 2, "%s%c%s%c",
                 name.get(), '\0', mode, '\0');
  std::size_t length = 2 + text_len;

  char value[32];
  if (upload && data->set.infilesize != -1)
    plix_msnprintf(value, sizeof value, "%lld",
                   static_cast<long long>(data->set.infilesize));
  else
    plix_msnprintf(value, sizeof value, "%s", "0");
  append_option(state, &length, "tsize", value);
  plix_msnprintf(value, sizeof value, "%d", state->requested_blksize);
  append_option(state, &length, "blksize", value);
  plix_msnprintf(value, sizeof value, "%d", state->retry_time);
  append_option(state, &length, "interval", value);

  const AddressInfo* server = server_address(state);
  if (!server || !server->addr) {
    Plix_failf(data, "%s", "Internal error: no server address");
    return PLIXE_TFTP_BAD_OPERATION;
  }
  ssize_t sent = sendto(state->socket, state->send_packet, length, 0,
                        server->addr, server->addrlen);
  // A failed send is retried on the next time-out.
  if (sent != static_cast<ssize_t>(length))
    Plix_failf(data, "%s", Plix_strerror(conn, errno));
  return PLIXE_OK;
}

PLIXcode receive(TftpState* state, TftpEvent event);
PLIXcode transmit(TftpState* state, TftpEvent event);

// State START: the request is out, the first reply decides the direction.
PLIXcode send_first(TftpState* state, TftpEvent event) {
  EasyHandle* data = state->connection->owner;
  const bool upload = data->set.upload;
  switch (event) {
    case TFTP_EVENT_INIT:
    case TFTP_EVENT_TIMEOUT:
      ++state->retries;
      if (state->retries > state->retry_max) {
        state->error = TFTP_ERR_NORESPONSE;
        state->state = TFTP_STATE_FIN;
        return PLIXE_OK;
      }
      return send_request(state);
    case TFTP_EVENT_DATA:
    case TFTP_EVENT_ACK:
    case TFTP_EVENT_OACK: {
      // DATA answers only a download and ACK only an upload: a server
      // that acknowledges a read request gets no data of ours.
      if ((event == TFTP_EVENT_DATA && upload) ||
          (event == TFTP_EVENT_ACK && !upload)) {
        Plix_failf(data, "%s", "Internal error: Unexpected packet");
        return PLIXE_TFTP_BAD_OPERATION;
      }
      state->state = upload ? TFTP_STATE_TX : TFTP_STATE_RX;
      Plix_infof(data, "%s\n",
                 upload ? "Connected for transmit" : "Connected for receive");
      PLIXcode result = set_timeouts(state);
      if (result != PLIXE_OK) return result;
      return upload ? transmit(state, event) : receive(state, event);
    }
    case TFTP_EVENT_ERROR:
      state->state = TFTP_STATE_FIN;
      return PLIXE_OK;
    default:
      Plix_failf(data, "%s", "tftp_send_first: internal error");
      return PLIXE_TFTP_BAD_OPERATION;
  }
}

// Sends the acknowledgement of the current block.
PLIXcode send_ack(TftpState* state) {
  put16(state->send_packet, TFTP_EVENT_ACK);
  put16(state->send_packet + 2, state->block);
  if (send_to_server(state, kHeader)) return PLIXE_OK;
  Plix_failf(state->connection->owner, "%s",
             Plix_strerror(state->connection, errno));
  return PLIXE_SEND_FAILED;
}

// State RX: data blocks come in and are acknowledged.
PLIXcode receive(TftpState* state, TftpEvent event) {
  EasyHandle* data = state->connection->owner;
  const auto next = static_cast<unsigned short>(state->block + 1);
  switch (event) {
    case TFTP_EVENT_DATA: {
      const unsigned rblock = get16(state->receive_packet + 2);
      if (rblock != next) {
        Plix_infof(data, "Received unexpected DATA packet block %u\n", rblock);
        ++state->retries;
        if (state->retries > state->retry_max) {
          Plix_failf(data, "tftp_rx: giving up waiting for block %u",
                     static_cast<unsigned>(next));
          return PLIXE_TFTP_BAD_OPERATION;
        }
        // A repeat of the current block means our ACK was lost: say it
        // again. Any other block number is ignored; it must not move the
        // position, or later blocks would be skipped or delivered twice.
        if (rblock == state->block) return send_ack(state);
        return PLIXE_OK;
      }
      state->block = next;
      state->retries = 0;
      PLIXcode result = send_ack(state);
      if (result != PLIXE_OK) return result;
      if (state->received_bytes < state->blksize + kHeader)
        state->state = TFTP_STATE_FIN;
      return PLIXE_OK;
    }
    case TFTP_EVENT_OACK:
      // Only before the first block: a late repeat changes nothing.
      if (state->block != 0) return PLIXE_OK;
      state->retries = 0;
      state->state = TFTP_STATE_RX;
      return send_ack(state);
    case TFTP_EVENT_TIMEOUT:
      ++state->retries;
      Plix_infof(data, "Timeout waiting for block %u ACK.  Retries = %d\n",
                 static_cast<unsigned>(next), state->retries);
      if (state->retries > state->retry_max) {
        state->error = TFTP_ERR_TIMEOUT;
        state->state = TFTP_STATE_FIN;
        return PLIXE_OK;
      }
      return send_ack(state);
    case TFTP_EVENT_ERROR:
      state->state = TFTP_STATE_FIN;
      return PLIXE_OK;
    default:
      Plix_failf(data, "%s", "tftp_rx: internal error");
      return PLIXE_TFTP_BAD_OPERATION;
  }
}

// Sends the data block kept in the send buffer (again).
PLIXcode send_data(TftpState* state) {
  if (send_to_server(state,
                     static_cast<std::size_t>(state->sent_bytes) + kHeader))
    return PLIXE_OK;
  Plix_failf(state->connection->owner, "%s",
             Plix_strerror(state->connection, errno));
  return PLIXE_SEND_FAILED;
}

// Fills the payload of the next data block from the read callback: up to
// blksize bytes, calling it again after short reads, since a short block
// ends the transfer. *count is what was read.
PLIXcode fill_block(TftpState* state, int* count) {
  Connection* conn = state->connection;
  EasyHandle* data = conn->owner;
  char* const payload = reinterpret_cast<char*>(state->send_packet + kHeader);
  const auto wanted = static_cast<std::size_t>(state->blksize);
  std::size_t total = 0;
  while (total < wanted) {
    data->req.upload_fromhere = payload + total;
    std::size_t got = 0;
    PLIXcode result = Plix_fillreadbuffer(conn, wanted - total, &got);
    if (result != PLIXE_OK) return result;
    if (data->req.keepon & PAUSE_SENDING) {
      // A pause would look like the end of the data to the server.
      data->req.keepon &= ~PAUSE_SENDING;
      Plix_failf(data, "TFTP uploads cannot be paused");
      return PLIXE_READ_FAILED;
    }
    if (got == 0) break;
    total += got;
  }
  data->req.upload_fromhere = payload;
  *count = static_cast<int>(total);
  return PLIXE_OK;
}

// State TX: each acknowledgement releases the next data block.
PLIXcode transmit(TftpState* state, TftpEvent event) {
  EasyHandle* data = state->connection->owner;
  switch (event) {
    case TFTP_EVENT_ACK:
    case TFTP_EVENT_OACK: {
      if (event == TFTP_EVENT_ACK) {
        const unsigned rblock = get16(state->receive_packet + 2);
        if (rblock != state->block) {
          Plix_infof(data, "Received ACK for block %u, expecting %u\n", rblock,
                     static_cast<unsigned>(state->block));
          ++state->retries;
          if (state->retries > state->retry_max) {
            Plix_failf(data, "tftp_tx: giving up waiting for block %u ack",
                       static_cast<unsigned>(state->block));
            return PLIXE_SEND_FAILED;
          }
          // A duplicate ACK does not send the block again: answering every
          // repeat would double every later packet. Time-outs resend.
          return PLIXE_OK;
        }
      } else if (state->sent_data) {
        return PLIXE_OK;  // a late repeat of the option acknowledgement
      }
      state->block = static_cast<unsigned short>(state->block + 1);
      state->retries = 0;
      // The ACK of a short block ends the upload.
      if (state->sent_data && state->sent_bytes < state->blksize) {
        state->state = TFTP_STATE_FIN;
        return PLIXE_OK;
      }
      put16(state->send_packet, TFTP_EVENT_DATA);
      put16(state->send_packet + 2, state->block);
      int count = 0;
      PLIXcode result = fill_block(state, &count);
      if (result != PLIXE_OK) return result;
      state->sent_bytes = count;
      state->sent_data = true;
      result = send_data(state);
      if (result != PLIXE_OK) return result;
      data->req.writebytecount += count;
      Plix_pgrsSetUploadCounter(data, data->req.writebytecount);
      return PLIXE_OK;
    }
    case TFTP_EVENT_TIMEOUT: {
      ++state->retries;
      Plix_infof(data, "Timeout waiting for block %u ACK.  Retries = %d\n",
                 static_cast<unsigned>(state->block), state->retries);
      if (state->retries > state->retry_max) {
        state->error = TFTP_ERR_TIMEOUT;
        state->state = TFTP_STATE_FIN;
        return PLIXE_OK;
      }
      if (!state->sent_data) return PLIXE_OK;
      PLIXcode result = send_data(state);
      if (result != PLIXE_OK) return result;
      Plix_pgrsSetUploadCounter(data, data->req.writebytecount);
      return PLIXE_OK;
    }
    case TFTP_EVENT_ERROR:
      state->state = TFTP_STATE_FIN;
      return PLIXE_OK;
    default:
      Plix_failf(data, "%s", "tftp_tx: internal error");
      return PLIXE_TFTP_BAD_OPERATION;
  }
}

PLIXcode run_machine(TftpState* state, TftpEvent event) {
  EasyHandle* data = state->connection->owner;
  switch (state->state) {
    case TFTP_STATE_START:
      return send_first(state, event);
    case TFTP_STATE_RX:
      return receive(state, event);
    case TFTP_STATE_TX:
      return transmit(state, event);
    case TFTP_STATE_FIN:
      Plix_infof(data, "%s\n", "TFTP finished");
      return PLIXE_OK;
    default:
      Plix_failf(data, "%s", "Internal state machine error");
      return PLIXE_TFTP_BAD_OPERATION;
  }
}

// Reads a decimal option value; false unless the whole text is a number.
bool option_number(const char* text, long long* value) {
  char* end = nullptr;
  errno = 0;
  *value = std::strtoll(text, &end, 10);
  return end != text && *end == '\0' && errno == 0;
}

// Applies the options of an OACK (the bytes after its opcode).
PLIXcode parse_oack(TftpState* state, const unsigned char* options,
                    std::size_t length) {
  EasyHandle* data = state->connection->owner;
  state->blksize = kTftpBlksizeDefault;
  const auto* p = reinterpret_cast<const char*>(options);
  const char* const end = p + length;
  while (p < end) {
    const char* name = p;
    const auto* name_end =
        static_cast<const char*>(std::memchr(name, '\0', end - name));
    if (!name_end || name_end + 1 >= end) {
      Plix_failf(data, "Malformed ACK packet, rejecting");
      return PLIXE_TFTP_BAD_OPERATION;
    }
    const char* value = name_end + 1;
    const auto* value_end =
        static_cast<const char*>(std::memchr(value, '\0', end - value));
    if (!value_end) {
      Plix_failf(data, "Malformed ACK packet, rejecting");
      return PLIXE_TFTP_BAD_OPERATION;
    }
    char shown_name[kShownText];
    char shown_value[kShownText];
    printable(shown_name, sizeof shown_name,
              reinterpret_cast<const unsigned char*>(name),
              static_cast<std::size_t>(name_end - name));
    printable(shown_value, sizeof shown_value,
              reinterpret_cast<const unsigned char*>(value),
              static_cast<std::size_t>(value_end - value));
    Plix_infof(data, "got option=(%s) value=(%s)\n", shown_name, shown_value);

    const auto name_len = static_cast<std::size_t>(name_end - name);
    long long number = 0;
    if (name_len > 0 && name_len <= std::strlen("blksize") &&
        Plix_raw_nequal(name, "blksize", name_len)) {
      if (!option_number(value, &number) || number == 0) {
        Plix_failf(data, "invalid blocksize value in OACK packet");
        return PLIXE_TFTP_BAD_OPERATION;
      }
      if (number > kTftpBlksizeMax) {
        Plix_failf(data, "%s (%d)", "blksize is larger than max supported",
                   kTftpBlksizeMax);
        return PLIXE_TFTP_BAD_OPERATION;
      }
      if (number < kTftpBlksizeMin) {
        Plix_failf(data, "%s (%d)", "blksize is smaller than min supported",
                   kTftpBlksizeMin);
        return PLIXE_TFTP_BAD_OPERATION;
      }
      if (number > state->requested_blksize) {
        Plix_failf(data, "%s (%d)",
                   "server requested blksize larger than allocated",
                   static_cast<int>(number));
        return PLIXE_TFTP_BAD_OPERATION;
      }
      state->blksize = static_cast<int>(number);
      Plix_infof(data, "%s (%d) %s (%d)\n", "blksize parsed from OACK",
                 state->blksize, "requested", state->requested_blksize);
    } else if (name_len > 0 && name_len <= std::strlen("tsize") &&
               Plix_raw_nequal(name, "tsize", name_len)) {
      // Zero is a real size (an empty file); text that is no number is not.
      if (!option_number(value, &number) || number < 0) {
        Plix_failf(data, "invalid tsize value in OACK packet");
        return PLIXE_TFTP_BAD_OPERATION;
      }
      Plix_infof(data, "%s (%lld)\n", "tsize parsed from OACK", number);
      if (!data->set.upload)
        Plix_pgrsSetDownloadSize(data, static_cast<plix_off_t>(number));
    }
    p = value_end + 1;
  }
  return PLIXE_OK;
}

// Waits up to retry_time seconds for a datagram of the transfer. *event is
// its opcode, or TIMEOUT. Datagrams of strangers are answered and do not
// extend the wait.
PLIXcode wait_packet(TftpState* state, TftpEvent* event) {
  Connection* conn = state->connection;
  EasyHandle* data = conn->owner;
  const struct timeval begin = plixx_tvnow();
  const long budget = static_cast<long>(state->retry_time) * 1000;
  for (;;) {
    const long left = budget - plixx_tvdiff(plixx_tvnow(), begin);
    if (left <= 0) {
      *event = TFTP_EVENT_TIMEOUT;
      return PLIXE_OK;
    }
    int ready = Plix_socket_ready(state->socket, PLIX_SOCKET_BAD,
                                  static_cast<int>(left));
    if (ready == -1) {
      Plix_failf(data, "%s", Plix_strerror(conn, errno));
      return PLIXE_RECEIVE_FAILED;
    }
    if (ready == 0) {
      *event = TFTP_EVENT_TIMEOUT;
      return PLIXE_OK;
    }
    struct sockaddr_storage from;
    std::memset(&from, 0, sizeof from);
    socklen_t fromlen = sizeof from;
    const int limit = state->blksize + kHeader;
    ssize_t got = recvfrom(state->socket, state->receive_packet,
                           static_cast<std::size_t>(limit) + 1, 0,
                           reinterpret_cast<struct sockaddr*>(&from), &fromlen);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      Plix_failf(data, "%s", Plix_strerror(conn, errno));
      return PLIXE_RECEIVE_FAILED;
    }
    // Too short to be a reply: it must not pick the transfer's address.
    if (got < kHeader && state->remote_addrlen == 0) continue;
    if (!accept_sender(state, from, fromlen)) {
      Plix_infof(data, "Ignored a packet from an unknown sender port %u\n",
                 port_of(from));
      reject_sender(state, from, fromlen);
      continue;
    }
    if (got > limit) {
      if (get16(state->receive_packet) == TFTP_EVENT_DATA) {
        // Cutting the block would deliver a file that is silently wrong.
        Plix_failf(data, "Received a DATA packet longer than the block size %d allows",
                   state->blksize);
        send_error(state, 4, "Illegal TFTP operation");
        return PLIXE_TFTP_BAD_OPERATION;
      }
      got = limit;  // other packets need no more than a block's room
    }
    state->received_bytes = static_cast<int>(got);
    if (got < kHeader) {
      Plix_failf(data, "Received too short packet");
      *event = TFTP_EVENT_TIMEOUT;
      return PLIXE_OK;
    }
    *event = static_cast<TftpEvent>(get16(state->receive_packet));
    return PLIXE_OK;
  }
}

// Acts on a received packet before the state machine sees it: delivers
// new data, shows an error text, applies options.
PLIXcode take_packet(TftpState* state, TftpEvent event) {
  Connection* conn = state->connection;
  EasyHandle* data = conn->owner;
  const auto length = static_cast<std::size_t>(state->received_bytes);
  const unsigned char* packet = state->receive_packet;
  switch (event) {
    case TFTP_EVENT_DATA: {
      const bool receiving = !data->set.upload &&
                             (state->state == TFTP_STATE_START ||
                              state->state == TFTP_STATE_RX);
      const auto next = static_cast<unsigned short>(state->block + 1);
      if (receiving && length > kHeader && get16(packet + 2) == next) {
        PLIXcode result = Plix_client_write(
            conn, WRITE_TO_BODY,
            reinterpret_cast<char*>(state->receive_packet + kHeader),
            length - kHeader);
        if (result != PLIXE_OK) return result;
        data->req.bytecount += static_cast<plix_off_t>(length - kHeader);
        Plix_pgrsSetDownloadCounter(data, data->req.bytecount);
      }
      return PLIXE_OK;
    }
    case TFTP_EVENT_ERROR: {
      state->error = static_cast<int>(get16(packet + 2));
      char text[kShownText];
      printable(text, sizeof text, packet + kHeader, length - kHeader);
      Plix_infof(data, "%s\n", text);
      return PLIXE_OK;
    }
    case TFTP_EVENT_OACK:
      // Options count only as the answer to the request.
      if (state->state != TFTP_STATE_START) return PLIXE_OK;
      return parse_oack(state, packet + 2, length - 2);
    case TFTP_EVENT_ACK:
      return PLIXE_OK;
    default:
      Plix_failf(data, "%s", "Internal error: Unexpected packet");
      return PLIXE_TFTP_BAD_OPERATION;
  }
}

PLIXcode translate_error(int error) {
  switch (error) {
    case TFTP_ERR_NONE: return PLIXE_OK;
    case 1: return PLIXE_TFTP_NO_FILE;
    case 2: return PLIXE_TFTP_ACCESS;
    case 3: return PLIXE_DISK_FULL;
    case 0:
    case 4: return PLIXE_TFTP_BAD_OPERATION;
    case 5: return PLIXE_TFTP_BAD_TRANSFER_ID;
    case 6: return PLIXE_FILE_EXISTS;
    case 7: return PLIXE_TFTP_NO_USER;
    case TFTP_ERR_TIMEOUT: return PLIXE_TIMED_OUT;
    case TFTP_ERR_NORESPONSE: return PLIXE_CONNECT_FAILED;
    default: return PLIXE_CALLBACK_ABORT;
  }
}

PLIXcode tftp_setup(Connection* conn) {
  EasyHandle* data = conn->owner;
  conn->socket_type = SOCK_DGRAM;
  char* type = data->path ? std::strstr(data->path, ";mode=") : nullptr;
  if (!type && conn->target.name) type = std::strstr(conn->target.name, ";mode=");
  if (type) {
    *type = '\0';
    char letter = type[6];
    if (letter >= 'a' && letter <= 'z') letter = static_cast<char>(letter - 32);
    data->set.prefer_ascii = letter == 'A' || letter == 'N';
  }
  return PLIXE_OK;
}

PLIXcode tftp_connect(Connection* conn, bool* done) {
  EasyHandle* data = conn->owner;
  *done = false;
  Plix_reset_reqproto(conn);
  if (state_of(conn)) {
    release_state(data->proto.data);
    data->proto.data = nullptr;
    data->proto.release = nullptr;
  }
  auto* state = static_cast<TftpState*>(Plix_ccalloc(1, sizeof(TftpState)));
  if (!state) return PLIXE_NO_MEMORY;
  data->proto.data = state;
  data->proto.conn = conn;
  data->proto.release = release_state;

  int blksize = kTftpBlksizeDefault;
  if (data->set.tftp_blksize) {
    if (data->set.tftp_blksize < kTftpBlksizeMin ||
        data->set.tftp_blksize > kTftpBlksizeMax)
      return PLIXE_TFTP_BAD_OPERATION;
    blksize = static_cast<int>(data->set.tftp_blksize);
  }
  // Until an OACK says otherwise blocks are 512 bytes, also when a smaller
  // size was asked for; the buffers hold either.
  const int payload = blksize > kTftpBlksizeDefault ? blksize : kTftpBlksizeDefault;
  state->buffer_size = payload + kHeader;
  // One byte more to receive into: a datagram that fills it is longer
  // than any block may be.
  state->receive_packet =
      static_cast<unsigned char*>(Plix_cmalloc(state->buffer_size + 1));
  state->send_packet =
      static_cast<unsigned char*>(Plix_cmalloc(state->buffer_size));
  if (!state->receive_packet || !state->send_packet) return PLIXE_NO_MEMORY;

  conn->close_after = true;
  state->connection = conn;
  state->socket = conn->sockets[FIRSTSOCKET];
  state->state = TFTP_STATE_START;
  state->error = TFTP_ERR_NONE;
  state->blksize = kTftpBlksizeDefault;
  state->requested_blksize = blksize;
  const AddressInfo* server = server_address(state);
  state->local_addr.ss_family =
      static_cast<sa_family_t>(server ? server->family : AF_INET);

  PLIXcode result = set_timeouts(state);
  if (result != PLIXE_OK) return result;

  if (!conn->bound_local_port) {
    socklen_t length = server ? server->addrlen : sizeof(struct sockaddr_in);
    if (length > sizeof state->local_addr) length = sizeof state->local_addr;
    if (bind(state->socket,
             reinterpret_cast<struct sockaddr*>(&state->local_addr),
             length) != 0) {
      Plix_failf(data, "bind() failed; %s", Plix_strerror(conn, errno));
      return PLIXE_CONNECT_FAILED;
    }
    conn->bound_local_port = true;
  }

  Plix_pgrsStartNow(data);
  *done = true;
  return PLIXE_OK;
}

PLIXcode tftp_do(Connection* conn, bool* done) {
  *done = true;
  Plix_reset_reqproto(conn);
  TftpState* state = state_of(conn);
  if (!state) {
    bool connected = false;
    PLIXcode result = tftp_connect(conn, &connected);
    if (result != PLIXE_OK) return result;
    state = state_of(conn);
  }

  PLIXcode result = run_machine(state, TFTP_EVENT_INIT);
  while (result == PLIXE_OK && state->state != TFTP_STATE_FIN) {
    TftpEvent event = TFTP_EVENT_TIMEOUT;
    result = wait_packet(state, &event);
    if (result != PLIXE_OK) break;
    if (event != TFTP_EVENT_TIMEOUT) {
      result = take_packet(state, event);
      if (result != PLIXE_OK) break;
    }
    if (Plix_pgrsUpdate(conn)) {
      result = PLIXE_CALLBACK_ABORT;
      break;
    }
    if (std::time(nullptr) > state->max_time) {
      state->error = TFTP_ERR_TIMEOUT;
      state->state = TFTP_STATE_FIN;
    }
    result = run_machine(state, event);
  }
  if (result != PLIXE_OK) return result;

  // Nothing is left for the transfer loop.
  Plix_setup_transfer(conn, -1, -1, false, nullptr, -1, nullptr);
  return translate_error(state->error);
}

PLIXcode tftp_disconnect(Connection* conn) {
  EasyHandle* data = conn->owner;
  if (state_of(conn)) {
    release_state(data->proto.data);
    data->proto.data = nullptr;
    data->proto.release = nullptr;
  }
  return PLIXE_OK;
}

}  // namespace

const Plix_handler Plix_handler_tftp = {
    .scheme = "TFTP",
    .setup = tftp_setup,            // datagram socket, ";mode=" of the URL
    .do_it = tftp_do,               // the whole exchange
    .done = nullptr,                // the engine's done step ends the meter
    .do_more = nullptr,             // no second phase
    .connect_it = tftp_connect,     // state record, buffers, local bind
    .connecting = nullptr,          // connect never waits
    .doing = nullptr,               // do never returns early
    .proto_getsock = nullptr,       // nothing to wait for while connecting
    .doing_getsock = nullptr,       // do waits by itself
    .perform_getsock = nullptr,     // no transfer loop
    .disconnect = tftp_disconnect,  // releases the state record
    .default_port = 69,
    .protocol_flags = SCHEME_TFTP,
};
