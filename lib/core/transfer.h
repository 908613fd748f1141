#ifndef PLIX_LIB_CORE_TRANSFER_H
#define PLIX_LIB_CORE_TRANSFER_H
// The blocking transfer driver: runs one transfer of an easy handle from
// the pre-transfer step through connect, request, data transfer and done,
// following redirects and retrying on a fresh connection when a reused one
// turned out dead. TransferState is the per-request state it resets.

#include <sys/time.h>

#include <cstddef>

#include "plix/plix.h"

struct Connection;
struct EasyHandle;

// Keep flags of a request.
enum : int {
  KEEP_NONE = 0,
  KEEP_RECEIVING = 0x01,
  KEEP_SENDING = 0x02,
  HOLD_RECEIVING = 0x04,
  HOLD_SENDING = 0x08,
  PAUSE_RECEIVING = 0x10,
  PAUSE_SENDING = 0x20,
  // The upload waits for the peer to open its flow-control window: the
  // connection is watched for reading only, and the receive path that
  // takes the window update clears the bit (so does a step once nothing
  // is being received).
  BLOCK_SENDING = 0x40,
};

// States of the wait for "100 Continue" before sending a request body.
enum Expect100 : int {
  EXPECT100_SEND_DATA = 0,
  EXPECT100_AWAITING_CONTINUE = 1,
  EXPECT100_SENDING_REQUEST = 2,
  EXPECT100_FAILED = 3,
};

struct TransferState {
  int keepon;                // KEEP_*, HOLD_* and PAUSE_* bits
  plix_off_t size;           // expected download size, -1 unknown
  plix_off_t bytecount;      // body bytes received
  plix_off_t writebytecount; // body bytes sent
  plix_off_t headerbytecount;
  struct timeval start;      // when the request started
  struct timeval now;
  bool header;               // still reading headers
  bool ignorebody;
  char* newurl;              // redirect to follow (owned)
  char* location;            // Location received (owned)
  plix_off_t* bytecountp;    // mirror of bytecount, may be null
  plix_off_t* writebytecountp;  // mirror of writebytecount, may be null
  plix_off_t maxdownload;    // stop receiving after this many, -1 none
  bool read_more;            // the last read filled its buffer
  bool request_just_sent;    // no step has run since the request went out
  int exp100;                // Expect100
  struct timeval start100;   // when the 100-continue wait began
  bool chunked;              // the response uses chunked transfer coding
  bool trailer_announced;    // a Trailer header was seen
  int maxfd;                 // one above the highest transfer socket
  bool getheader;            // the protocol expects response headers
  bool upload_done;          // the last upload piece has been produced
  bool upload_chunky;        // upload data is framed as chunks
  bool forbidchunk;          // no chunk framing for the current piece
  char* upload_fromhere;     // first unsent upload byte
  std::size_t upload_present;  // bytes waiting in the upload buffer

  // Response-header parsing (core/header_parse.h). The partial line lives
  // in the handle's header buffer up to EasyHandle::header_end.
  int badheader;             // HeaderBadState
  int headerline;            // lines of the current block, 0 = status next
  std::size_t hbuflen;       // bytes collected in the header buffer
  char* str;                 // next unparsed byte of the current read
  char* str_start;           // start of the bytes not yet consumed
  char* end_ptr;             // line feed found in the current read
  char* p;                   // start of the complete line being interpreted
  plix_off_t deductheadercount;  // header bytes of 1xx responses
  bool content_range;        // a Content-Range matched the resume offset
  plix_off_t offset;         // first number of the last Content-Range
  int httpcode;              // status code of the current response
  long timeofdoc;            // Last-Modified, 0 or -1 unknown
  bool ignorecl;             // Content-Length of this response is not used
  bool length_seen;          // this response block had a Content-Length
  plix_off_t length_value;   // its value (duplicates must agree)
  int bodywrites;            // body pieces processed
  bool chunk_ended;          // the chunked body is complete, or none comes
};

// States of TransferState::badheader.
enum HeaderBadState : int {
  HEADER_NORMAL = 0,    // headers as they should be
  HEADER_PARTHEADER = 1,  // a bad first line, more data followed in the read
  HEADER_ALLBAD = 2,    // the whole header buffer is body
};

// Follow kinds of Plix_follow.
enum FollowKind {
  FOLLOW_NONE = 0,
  FOLLOW_RECORD = 1,
  FOLLOW_RETRY = 2,
  FOLLOW_REDIRECT = 3,
};

// Starts the request on a connection (may replace *conn with a fresh one
// when a reused connection turns out dead); *done when the request phase
// is complete. Under the multi interface a dead reused connection is
// closed and *conn becomes null with PLIXE_OK: the caller connects anew.
PLIXcode Plix_do(Connection** conn, bool* done);

// The second request phase (FTP's data connection).
PLIXcode Plix_do_more(Connection* conn);

// Whether the request must be repeated on a new connection: nothing was
// received on a reused connection. *url is then a copy of the current URL.
bool Plix_retry_request(Connection* conn, char** url);

// Runs the whole transfer of a handle.
PLIXcode Plix_perform(EasyHandle* data);

// Called by a protocol once its request is under way: which connection
// sockets (index 0 or 1, -1 none) the transfer reads and writes, the
// expected size, whether response headers come first, and where to mirror
// the byte counts.
void Plix_setup_transfer(Connection* conn, int read_index, plix_off_t size,
                         bool getheader, plix_off_t* bytecountp,
                         int write_index, plix_off_t* writebytecountp);

// The steps before the first and after the last request of a transfer.
PLIXcode Plix_pretransfer(EasyHandle* data);
PLIXcode Plix_posttransfer(EasyHandle* data);

#endif  // PLIX_LIB_CORE_TRANSFER_H
