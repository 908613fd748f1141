#ifndef PLIX_LIB_CORE_TRANSFER_H
#define PLIX_LIB_CORE_TRANSFER_H
// The blocking transfer driver: runs one transfer of an easy handle from
// the pre-transfer step through connect, request, data transfer and done,
// following redirects and retrying on a fresh connection when a reused one
// turned out dead. TransferState is the per-request state it resets.

#include <sys/time.h>

#include "plix/plix.h"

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
};

// Follow kinds of Plix_follow.
enum FollowKind {
  FOLLOW_NONE = 0,
  FOLLOW_RECORD = 1,
  FOLLOW_RETRY = 2,
  FOLLOW_REDIRECT = 3,
};

// Runs the whole transfer of a handle.
PLIXcode Plix_perform(EasyHandle* data);

// The steps before the first and after the last request of a transfer.
PLIXcode Plix_pretransfer(EasyHandle* data);
PLIXcode Plix_posttransfer(EasyHandle* data);

#endif  // PLIX_LIB_CORE_TRANSFER_H
