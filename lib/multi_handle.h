#ifndef PLIX_LIB_MULTI_HANDLE_H
#define PLIX_LIB_MULTI_HANDLE_H
// The record behind a PLIXM handle and the library-internal entry points
// of the multi interface.

#include <sys/time.h>

#include "plix/multi.h"

struct Connection;
struct ConnectionCache;
struct EasyHandle;
struct HashTable;
struct ResolverChannel;
struct SplayTree;

constexpr unsigned kMultiMagic = 0xbab1e;

// States of a handle in a multi handle.
enum MultiState {
  MSTATE_INIT = 0,
  MSTATE_CONNECT = 1,
  MSTATE_RESOLVING = 2,
  MSTATE_CONNECTING = 3,
  MSTATE_TUNNELING = 4,
  MSTATE_PROTOCOL_CONNECT = 5,
  MSTATE_WAIT_SEND_TURN = 6,
  MSTATE_SEND_REQUEST = 7,
  MSTATE_SENDING = 8,
  MSTATE_SECOND_PHASE = 9,
  MSTATE_REQUEST_SENT = 10,
  MSTATE_WAIT_RECV_TURN = 11,
  MSTATE_TRANSFER = 12,
  MSTATE_RATE_LIMITED = 13,
  MSTATE_DONE = 14,
  MSTATE_COMPLETED = 15,
};

// Most sockets one handle waits on at a time.
constexpr int kMaxSockets = 5;

struct MultiEntry {
  MultiEntry* next;
  MultiEntry* prev;
  EasyHandle* easy;
  Connection* conn;          // the connection in use, or null
  int state;                 // MultiState
  PLIXcode result;
  struct plix_msg* msg;      // completion message (msg_record), or null
  int msg_num;               // unread messages (0 or 1)
  plix_socket_t sockets[kMaxSockets];  // reported to the application last
  int numsocks;
  int sockmask;              // their wait bits (GETSOCK_READSOCK/WRITESOCK)
  // The upload source and the transfer sockets of the handle's request.
  // The connection holds one set, valid only while its handle runs;
  // streams of several handles share an HTTP/2 connection, so each keeps
  // its own here between steps.
  Connection* source_conn;   // the connection the saved set belongs to
  plix_read_callback fread_func;
  void* fread_in;
  plix_seek_callback seek_func;
  void* seek_client;
  plix_socket_t read_socket;
  plix_socket_t write_socket;
  // The completion message itself: kept with the entry, which the handle
  // keeps for its next add, so that no request allocates one.
  struct plix_msg msg_record;
};

// One handle on the deferred list: closed by the application while a
// connection in the shared cache still belongs to it.
struct DeferredHandle {
  EasyHandle* easy;
  DeferredHandle* next;
};

struct MultiHandle {
  unsigned type;             // kMultiMagic while valid
  MultiEntry easy;           // sentinel of the circular list of entries
  int num_easy;
  int num_msgs;
  int num_alive;             // entries not completed
  plix_socket_callback socket_cb;
  void* socket_userp;
  HashTable* hostcache;
  SplayTree* timetree;
  HashTable* sockhash;       // socket -> SocketEntry
  bool pipelining_enabled;
  ConnectionCache* connc;
  long maxconnects;          // 0 = no limit for the cache's growth
  DeferredHandle* closure;
  plix_multi_timer_callback timer_cb;
  void* timer_userp;
  struct timeval timer_lastcall;
  // Sockets of connections gone idle in the cache that the application
  // still watches, so that the next request on the connection need not
  // have it removed and added again.
  plix_socket_t* parked;
  int parked_count;
  int parked_room;
  // True while socket_action or perform runs the handles: HTTP/2 requests
  // composed meanwhile are written together when the pass ends.
  bool corked;
  // Name-resolver channels shared by the handles, one per server list
  // (hostip_ares.cc).
  ResolverChannel* resolvers;
  // Set once a handle has run on an HTTP/2 connection: only then can a
  // pass leave frames queued for its end.
  bool h2_seen;
};

inline MultiHandle* multi_from(PLIXM* handle) {
  return reinterpret_cast<MultiHandle*>(handle);
}

// Sets (ms > 0) or clears (0) the handle's deadline; an earlier deadline
// already set wins.
void Plix_expire(EasyHandle* data, long milliseconds);
bool Plix_multi_canPipeline(const MultiHandle* multi);
// Forgets the handle's connection: its pipelined connection closed.
void Plix_multi_handlePipeBreak(EasyHandle* data);
// Removes the handle from its multi handle (used when it is closed).
PLIXMcode Plix_multi_rmeasy(MultiHandle* multi, EasyHandle* data);

// Tells the application to stop watching the idle sockets the handle left
// watched in the multi handle (called when the handle is closed).
void Plix_multi_unpark(MultiHandle* multi, EasyHandle* data);

#endif  // PLIX_LIB_MULTI_HANDLE_H
