#ifndef PLIX_LIB_PROTOCOLS_TFTP_H
#define PLIX_LIB_PROTOCOLS_TFTP_H
// The TFTP protocol (RFC 1350 with the option extension of RFC 2347-2349):
// downloads or uploads one file over a UDP socket. The whole exchange runs
// inside the do operation as a small event-driven state machine with
// retransmission on time-outs; the generic transfer loop only sees a
// transfer of nothing. The URL lookup reaches it through Plix_handler_tftp.
// The handler owns the TftpState hung on the handle's protocol slot
// (data->proto) for the connection it was made for; TFTP connections are
// never reused.

#include <sys/socket.h>
#include <sys/types.h>

#include <ctime>

#include "core/handler.h"

struct Connection;

enum TftpMachineState : int {
  TFTP_STATE_START = 0,  // request sent, waiting for the first reply
  TFTP_STATE_RX = 1,     // receiving data blocks
  TFTP_STATE_TX = 2,     // sending data blocks
  TFTP_STATE_FIN = 3,    // done
};

// Events of the state machine: the packet opcodes, INIT and TIMEOUT.
enum TftpEvent : int {
  TFTP_EVENT_INIT = 0,
  TFTP_EVENT_RRQ = 1,
  TFTP_EVENT_WRQ = 2,
  TFTP_EVENT_DATA = 3,
  TFTP_EVENT_ACK = 4,
  TFTP_EVENT_ERROR = 5,
  TFTP_EVENT_OACK = 6,
  TFTP_EVENT_TIMEOUT = 7,
};

// Values of TftpState::error besides the codes 0-7 of an ERROR packet.
enum : int {
  TFTP_ERR_NONE = -100,
  TFTP_ERR_TIMEOUT = -99,
  TFTP_ERR_NORESPONSE = -98,
};

// Block sizes the option may ask for, and the size without options.
constexpr int kTftpBlksizeMin = 8;
constexpr int kTftpBlksizeMax = 65464;
constexpr int kTftpBlksizeDefault = 512;

struct TftpState {
  TftpMachineState state;
  int error;                    // TFTP_ERR_* or the code of an ERROR packet
  Connection* connection;
  plix_socket_t socket;
  int retries;                  // retries used for the current packet
  int retry_time;               // seconds to wait before a retry
  int retry_max;                // retries allowed per packet
  time_t start_time;            // when the timeouts were last computed
  time_t max_time;              // deadline of the current state
  unsigned short block;         // last data block acknowledged or sent
  struct sockaddr_storage local_addr;   // family only: any address and port
  struct sockaddr_storage remote_addr;  // the server's transfer address
  socklen_t remote_addrlen;     // 0 until the first reply
  int received_bytes;           // size of the last received packet
  int sent_bytes;               // payload size of the last data block sent
  bool sent_data;               // at least one data block was sent
  int blksize;                  // in use: 512 until an OACK changes it
  int requested_blksize;        // asked for with the blksize option
  int buffer_size;              // bytes of each packet buffer
  unsigned char* receive_packet;  // owned
  unsigned char* send_packet;     // owned
};

extern const Plix_handler Plix_handler_tftp;

#endif  // PLIX_LIB_PROTOCOLS_TFTP_H
