// The multi interface: many transfers driven step by step from the
// application's own event loop. Each added handle runs through a state
// machine whose steps never wait; the multi handle shares one DNS cache and
// one connection cache among its handles and keeps a timer tree with one
// deadline per handle.

#include <sys/time.h>

#include <cstdarg>
#include <cstdint>
#include <cstring>

#include "core/conncache.h"
#include "core/connect.h"
#include "core/connection.h"
#include "core/follow.h"
#include "core/handler.h"
#include "core/hash.h"
#include "core/hostip.h"
#include "core/pipeline.h"
#include "http/http2.h"
#include "core/progress.h"
#include "core/readwrite.h"
#include "core/sendf.h"
#include "core/socket_connect.h"
#include "core/splay.h"
#include "core/timeval.h"
#include "core/transfer.h"
#include "easy_handle.h"
#include "multi_handle.h"
#include "plix/multi.h"
#include "support/memory.h"

namespace {

// Buckets of the socket table and of the multi handle's DNS cache size.
constexpr std::size_t kSocketHashBuckets = 911;
constexpr long kInitialConnCache = 10;
// Handles that may share one pipelining connection.
constexpr std::size_t kMaxPipelineLength = 5;

// What the socket table knows of one socket the application watches.
struct SocketEntry {
  EasyHandle* easy;          // the handle that owns the socket now
  int action;                // PLIX_POLL_* last reported
  plix_socket_t socket;
  void* socketp;             // the application's pointer (plix_multi_assign)
  // The connection whose main socket this was when last reported; its
  // creation time tells it from a later one at the same address.
  Connection* conn;
  struct timeval conn_created;
  bool parked;               // connection idle, socket still watched
};

bool good_multi(const MultiHandle* multi) {
  return multi && multi->type == kMultiMagic;
}

bool good_easy(const EasyHandle* data) { return data && data->magic == kEasyMagic; }

bool is_set(const struct timeval& tv) { return tv.tv_sec || tv.tv_usec; }

// The time ms milliseconds after t.
struct timeval add_ms(struct timeval t, long ms) {
  t.tv_sec += ms / 1000;
  t.tv_usec += (ms % 1000) * 1000;
  if (t.tv_usec >= 1000000) {
    ++t.tv_sec;
    t.tv_usec -= 1000000;
  }
  return t;
}

// Takes the earliest deadline not later than `until` out of the tree and
// clears it in its handle; null when none is left.
EasyHandle* take_expired(MultiHandle* multi, struct timeval until) {
  SplayTree* taken = nullptr;
  multi->timetree = Plix_splaygetbest(until, multi->timetree, &taken);
  if (!taken) return nullptr;
  auto* data = static_cast<EasyHandle*>(taken->payload);
  data->expiretime = timeval{0, 0};
  return data;
}

bool later(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_usec > b.tv_usec);
}

void multistate(MultiEntry* entry, int state) {
  const int old = entry->state;
  entry->state = state;
  if (state == MSTATE_COMPLETED && old != MSTATE_COMPLETED)
    --entry->easy->multi->num_alive;
}

void free_socket_entry(void* value) { Plix_cfree(value); }

SocketEntry* socket_entry(MultiHandle* multi, plix_socket_t s) {
  return static_cast<SocketEntry*>(Plix_hash_pick(multi->sockhash, &s, sizeof s));
}

SocketEntry* add_socket_entry(MultiHandle* multi, plix_socket_t s, EasyHandle* data) {
  if (SocketEntry* there = socket_entry(multi, s)) return there;
  auto* entry = static_cast<SocketEntry*>(Plix_ccalloc(1, sizeof(SocketEntry)));
  if (!entry) return nullptr;
  entry->easy = data;
  entry->socket = s;
  if (!Plix_hash_add(multi->sockhash, &s, sizeof s, entry)) {
    Plix_cfree(entry);
    return nullptr;
  }
  return entry;
}

void remove_socket_entry(MultiHandle* multi, plix_socket_t s) {
  Plix_hash_delete(multi->sockhash, &s, sizeof s);
}

bool same_time(const struct timeval& a, const struct timeval& b) {
  return a.tv_sec == b.tv_sec && a.tv_usec == b.tv_usec;
}

// Whether the entry's socket is still the main socket of the connection
// it was reported for, and that connection is the one at `conn`.
bool socket_of(const SocketEntry* known, const Connection* conn) {
  return conn && known->conn == conn && conn->sockets[FIRSTSOCKET] == known->socket &&
         same_time(conn->created_time, known->conn_created);
}

// Whether the entry's connection waits idle in the shared cache.
bool idle_in_cache(const MultiHandle* multi, const SocketEntry* known) {
  const ConnectionCache* cache = multi->connc;
  for (long i = 0; i < cache->count; ++i) {
    const Connection* conn = cache->slots[i];
    if (conn == known->conn)
      return socket_of(known, conn) && !conn->in_use && Plix_pipe_length(conn) == 0;
  }
  return false;
}

// Keeps the socket of a connection gone idle watched, on behalf of the
// handle that used it last; false when there is no room to note it.
bool park_socket(MultiHandle* multi, SocketEntry* known, EasyHandle* data) {
  if (multi->parked_count == multi->parked_room) {
    const int room = multi->parked_room ? 2 * multi->parked_room : 8;
    void* grown = Plix_crealloc(multi->parked, sizeof(plix_socket_t) * room);
    if (!grown) return false;
    multi->parked = static_cast<plix_socket_t*>(grown);
    multi->parked_room = room;
  }
  multi->parked[multi->parked_count++] = known->socket;
  known->parked = true;
  known->easy = data;
  ++data->parked_sockets;
  data->socket_park = multi;
  return true;
}

// Takes a parked socket off the list; with `tell`, the application is told
// to stop watching it and the table forgets it.
void unpark_socket(MultiHandle* multi, SocketEntry* known, bool tell) {
  for (int i = 0; i < multi->parked_count; ++i) {
    if (multi->parked[i] != known->socket) continue;
    multi->parked[i] = multi->parked[--multi->parked_count];
    break;
  }
  known->parked = false;
  EasyHandle* data = known->easy;
  if (--data->parked_sockets == 0) data->socket_park = nullptr;
  if (!tell) return;
  if (multi->socket_cb)
    multi->socket_cb(easy_public(data), known->socket, PLIX_POLL_REMOVE, multi->socket_userp,
                     known->socketp);
  remove_socket_entry(multi, known->socket);
}

// Unparks every parked socket (of one handle, or all), telling the
// application.
void unpark_all(MultiHandle* multi, EasyHandle* only) {
  for (int i = multi->parked_count; i-- > 0;) {
    if (i >= multi->parked_count) continue;
    SocketEntry* known = socket_entry(multi, multi->parked[i]);
    if (known && (!only || known->easy == only)) unpark_socket(multi, known, true);
  }
}

// ---- pipes ---------------------------------------------------------------

// Puts a freshly connected handle into a pipe of its connection: the send
// pipe when it may go now, else the pending pipe.
PLIXcode add_to_pipe(EasyHandle* data, Connection* conn) {
  LinkedList* pipe = &conn->send_pipe;
  if (Plix_isPipeliningEnabled(data)) {
    if (Plix_pipe_length(conn) > 0 &&
        !(conn->server_can_pipeline && Plix_pipe_length(conn) < kMaxPipelineLength))
      pipe = &conn->pend_pipe;
  } else if (Plix_pipe_length(conn) > 0) {
    // A further HTTP/2 stream: it waits while the session is not set up
    // or has no free stream.
    const long limit = Plix_h2_stream_limit(conn);
    if (limit <= 0 || Plix_pipe_length(conn) >= static_cast<std::size_t>(limit))
      pipe = &conn->pend_pipe;
  }
  return Plix_addHandleToPipeline(data, pipe);
}

// Moves waiting streams of an HTTP/2 connection into the send pipe while
// it has free streams; when it takes no more, they start over elsewhere.
void check_pending_h2(Connection* conn) {
  const long limit = Plix_h2_stream_limit(conn);
  while (LinkedListElement* e = conn->pend_pipe.head) {
    auto* data = static_cast<EasyHandle*>(e->ptr);
    if (limit < 0) {
      Plix_llist_remove(&conn->pend_pipe, e, nullptr);
      data->pipe_broke = true;
      Plix_multi_handlePipeBreak(data);
    } else if (Plix_pipe_length(conn) < static_cast<std::size_t>(limit)) {
      Plix_llist_move(&conn->pend_pipe, e, &conn->send_pipe, conn->send_pipe.tail);
      Plix_pgrsTime(data, TIMER_PRETRANSFER);
    } else {
      return;
    }
    Plix_expire(data, 1);
  }
}

// Moves pending handles into the send pipe while there is room.
void check_pending(Connection* conn) {
  if (conn->h2) {
    check_pending_h2(conn);
    return;
  }
  if (!conn->server_can_pipeline && Plix_pipe_length(conn) != 0) return;
  const std::size_t limit = conn->server_can_pipeline ? kMaxPipelineLength : 1;
  EasyHandle* old_head = Plix_pipe_head(&conn->send_pipe);
  bool moved = false;
  while (conn->pend_pipe.head && Plix_pipe_length(conn) < limit) {
    LinkedListElement* e = conn->pend_pipe.head;
    auto* data = static_cast<EasyHandle*>(e->ptr);
    Plix_llist_move(&conn->pend_pipe, e, &conn->send_pipe, conn->send_pipe.tail);
    Plix_pgrsTime(data, TIMER_PRETRANSFER);
    moved = true;
  }
  if (!moved) return;
  gettimeofday(&conn->last_setup_time, nullptr);
  EasyHandle* head = Plix_pipe_head(&conn->send_pipe);
  if (head && head != old_head) {
    conn->write_pipe_busy = false;
    Plix_infof(conn->owner, "%p is at send pipe head!\n", static_cast<void*>(head));
    Plix_expire(head, 1);
  }
}

// The handle's request is out: it now waits for its response.
void move_to_recv_pipe(EasyHandle* data, Connection* conn) {
  for (LinkedListElement* e = conn->send_pipe.head; e; e = e->next) {
    if (e->ptr != data) continue;
    Plix_llist_move(&conn->send_pipe, e, &conn->recv_pipe, conn->recv_pipe.tail);
    // The write side was this handle's; with nobody left to send, it is
    // free for whoever joins the send pipe next.
    if (!conn->send_pipe.head) conn->write_pipe_busy = false;
    if (EasyHandle* head = Plix_pipe_head(&conn->send_pipe)) {
      conn->write_pipe_busy = false;
      Plix_infof(data, "%p is at send pipe head B!\n", static_cast<void*>(head));
      Plix_expire(head, 1);
    }
    return;
  }
}

bool is_pipe_head(EasyHandle* data, const LinkedList* pipe) {
  return Plix_pipe_head(pipe) == data;
}

bool in_pipe(const EasyHandle* data, const LinkedList* pipe) {
  for (const LinkedListElement* e = pipe->head; e; e = e->next)
    if (e->ptr == data) return true;
  return false;
}

// Streams of one HTTP/2 connection send and receive side by side.
bool multiplexed(const EasyHandle* data, const Connection* conn) {
  return conn->h2 && !Plix_isPipeliningEnabled(data);
}

// A handle other than skip whose connection waits on socket s.
MultiEntry* entry_waiting_on(MultiHandle* multi, plix_socket_t s, const MultiEntry* skip = nullptr) {
  for (MultiEntry* e = multi->easy.next; e != &multi->easy; e = e->next) {
    if (e == skip || !e->conn) continue;
    for (int j = 0; j < e->numsocks; ++j)
      if (e->sockets[j] == s) return e;
  }
  return nullptr;
}

// A stream of the connection whose handle is receiving its response.
EasyHandle* receiving_stream(const Connection* conn) {
  for (const LinkedListElement* e = conn->recv_pipe.head; e; e = e->next) {
    auto* data = static_cast<EasyHandle*>(e->ptr);
    if (data->multi_entry && data->multi_entry->state == MSTATE_TRANSFER) return data;
  }
  return nullptr;
}

// ---- sockets per state -----------------------------------------------------

int entry_sockets(MultiEntry* entry, plix_socket_t* socks, int count) {
  EasyHandle* data = entry->easy;
  Connection* conn = entry->conn;
  if (data->pipe_broke || !conn) return GETSOCK_BLANK;
  switch (entry->state) {
    case MSTATE_RESOLVING:
      return Plix_resolv_getsock(conn, socks, count);
    case MSTATE_CONNECTING:
    case MSTATE_TUNNELING:
      socks[0] = conn->sockets[FIRSTSOCKET];
      return conn->tunnel_waiting ? GETSOCK_READSOCK(0) : GETSOCK_WRITESOCK(0);
    case MSTATE_PROTOCOL_CONNECT:
      return Plix_protocol_getsock(conn, socks, count);
    case MSTATE_SEND_REQUEST:
    case MSTATE_SENDING:
      return Plix_doing_getsock(conn, socks, count);
    case MSTATE_SECOND_PHASE:
      socks[0] = conn->sockets[SECONDARYSOCKET];
      return GETSOCK_WRITESOCK(0);
    case MSTATE_REQUEST_SENT:
    case MSTATE_WAIT_RECV_TURN:
    case MSTATE_TRANSFER:
      return Plix_single_getsock(conn, socks, count);
    default:
      return GETSOCK_BLANK;
  }
}

// What the other handles with a stream on the multiplexed connection conn
// last waited for on its socket s (PLIX_POLL_IN / PLIX_POLL_OUT bits).
int streams_want(MultiHandle* multi, const Connection* conn, plix_socket_t s,
                 const MultiEntry* skip) {
  int action = PLIX_POLL_NONE;
  for (MultiEntry* e = multi->easy.next; e != &multi->easy; e = e->next) {
    if (e == skip || e->conn != conn) continue;
    for (int j = 0; j < e->numsocks; ++j) {
      if (e->sockets[j] != s) continue;
      if (e->sockmask & GETSOCK_READSOCK(j)) action |= PLIX_POLL_IN;
      if (e->sockmask & GETSOCK_WRITESOCK(j)) action |= PLIX_POLL_OUT;
    }
  }
  return action;
}

// Sets a deadline due at once for every handle with a stream on the
// multiplexed connection conn that waits to write on its socket s.
void wake_senders(MultiHandle* multi, const Connection* conn, plix_socket_t s) {
  for (MultiEntry* e = multi->easy.next; e != &multi->easy; e = e->next) {
    if (e->conn != conn) continue;
    for (int j = 0; j < e->numsocks; ++j)
      if (e->sockets[j] == s && (e->sockmask & GETSOCK_WRITESOCK(j))) Plix_expire(e->easy, 1);
  }
}

// Whether the handle waits on the very sockets, for the same events, as
// when it last told the application, on a connection no other handle
// shares. Only handles sharing a socket change what the socket table holds
// for it, so then there is nothing to tell nor to look up.
bool unchanged_alone(const MultiEntry* entry, const plix_socket_t* socks, int mask) {
  const Connection* conn = entry->conn;
  if (mask != entry->sockmask || !conn || conn->h2 ||
      Plix_pipe_length(conn) + conn->pend_pipe.size > 1)
    return false;
  // The same mask means the same number of sockets.
  for (int i = 0; i < entry->numsocks; ++i)
    if (socks[i] != entry->sockets[i]) return false;
  return true;
}

// Tells the application, through the socket callback, which sockets the
// handle waits on now and which it no longer needs.
void update_sockets(MultiHandle* multi, MultiEntry* entry) {
  plix_socket_t socks[kMaxSockets];
  for (plix_socket_t& s : socks) s = PLIX_SOCKET_BAD;
  const int mask = entry_sockets(entry, socks, kMaxSockets);
  EasyHandle* data = entry->easy;
  if (unchanged_alone(entry, socks, mask)) return;

  int count = 0;
  for (int i = 0; i < kMaxSockets; ++i) {
    int action = PLIX_POLL_NONE;
    if (mask & GETSOCK_READSOCK(i)) action |= PLIX_POLL_IN;
    if (mask & GETSOCK_WRITESOCK(i)) action |= PLIX_POLL_OUT;
    if (action == PLIX_POLL_NONE) break;
    const plix_socket_t s = socks[i];
    count = i + 1;
    // The socket of a multiplexed connection serves every stream on it: it
    // is watched for whatever any of them waits for (one uploading, another
    // only reading).
    if (entry->conn && multiplexed(data, entry->conn))
      action |= streams_want(multi, entry->conn, s, entry);
    SocketEntry* known = socket_entry(multi, s);
    if (known && known->parked) {
      // Still watched from an earlier request: taken over when it is the
      // same connection's; a socket number reused by a new connection is
      // removed first and then added like any new socket.
      const bool same = socket_of(known, entry->conn);
      unpark_socket(multi, known, !same);
      if (same)
        known->easy = data;
      else
        known = nullptr;
    }
    if (known && known->action == action) continue;
    if (!known) {
      known = add_socket_entry(multi, s, data);
      if (!known) return;  // out of memory: nothing more to report
    }
    if (entry->conn && s == entry->conn->sockets[FIRSTSOCKET]) {
      known->conn = entry->conn;
      known->conn_created = entry->conn->created_time;
    }
    if (multi->socket_cb)
      multi->socket_cb(easy_public(data), s, action, multi->socket_userp, known->socketp);
    known->action = action;
  }

  for (int i = 0; i < entry->numsocks; ++i) {
    const plix_socket_t s = entry->sockets[i];
    bool still = false;
    for (int j = 0; j < count; ++j) still = still || socks[j] == s;
    if (still) continue;
    SocketEntry* known = socket_entry(multi, s);
    if (!known) continue;
    Connection* conn = entry->conn;
    // A socket shared by several handles in a pipe stays watched; its
    // ownership passes on within the pipe.
    LinkedList* pipe = nullptr;
    if (conn && conn->recv_pipe.size > 1)
      pipe = &conn->recv_pipe;
    else if (conn && conn->send_pipe.size > 1)
      pipe = &conn->send_pipe;
    if (pipe) {
      if (known->easy == data) {
        LinkedListElement* head = pipe->head;
        known->easy = static_cast<EasyHandle*>(
            head->ptr == data && head->next ? head->next->ptr : head->ptr);
      }
      continue;
    }
    // Another handle still waits on the socket (a further stream of the
    // same HTTP/2 connection): it stays watched, for that handle, and for
    // what the remaining streams wait for.
    if (MultiEntry* other = entry_waiting_on(multi, s, entry)) {
      if (known->easy == data) known->easy = other->easy;
      const int left = streams_want(multi, other->conn, s, entry);
      if (left != PLIX_POLL_NONE && left != known->action) {
        if (multi->socket_cb)
          multi->socket_cb(easy_public(known->easy), s, left, multi->socket_userp,
                           known->socketp);
        known->action = left;
      }
      continue;
    }
    // The connection went back to the cache: its socket stays watched for
    // the next request on it (a socket that turns readable meanwhile, or
    // the handle's close, ends that).
    if (multi->socket_cb && !entry->conn && known->easy == data && !known->parked &&
        idle_in_cache(multi, known) && park_socket(multi, known, data))
      continue;
    if (multi->socket_cb)
      multi->socket_cb(easy_public(data), s, PLIX_POLL_REMOVE, multi->socket_userp,
                       known->socketp);
    remove_socket_entry(multi, s);
  }

  std::memcpy(entry->sockets, socks, sizeof socks);
  entry->numsocks = count;
  entry->sockmask = mask;
}

// ---- one step of one handle ------------------------------------------------

// Ends a failed request: post-transfer step, done, and the close. The
// close is marked before the done step, which would otherwise leave a
// connection that other handles share (or that looks reusable) open in a
// state nobody knows.
void fail_request(MultiEntry* entry, bool* disconnect) {
  if (entry->conn) entry->conn->close_after = true;
  Plix_posttransfer(entry->easy);
  Plix_done(&entry->conn, entry->result, false);
  *disconnect = true;
}

// The request phase is over: the data connection's phase, or the response.
PLIXMcode request_phase_done(MultiEntry* entry) {
  multistate(entry, entry->conn->needs_do_more ? MSTATE_SECOND_PHASE
                                               : MSTATE_REQUEST_SENT);
  return PLIXM_CALL_AGAIN;
}

// A handle sharing its connection (pipelining, or a further HTTP/2
// stream) waits for its turn to send.
int send_turn_state(const MultiEntry* entry) {
  const Connection* conn = entry->conn;
  const bool shared = conn && Plix_pipe_length(conn) + conn->pend_pipe.size > 1;
  return Plix_isPipeliningEnabled(entry->easy) || shared ? MSTATE_WAIT_SEND_TURN
                                                         : MSTATE_SEND_REQUEST;
}

// Where a handle goes once its connect call (or the lookup it waited for)
// has ended well: the proxy tunnel, its turn to send, or the wait for the
// TCP connect. Each of them can go on in the same call.
PLIXMcode after_connect_call(MultiEntry* entry, bool protocol_done) {
  if (entry->conn->tunnel_waiting)
    multistate(entry, MSTATE_TUNNELING);
  else if (protocol_done)
    multistate(entry, send_turn_state(entry));
  else
    multistate(entry, MSTATE_CONNECTING);
  return PLIXM_CALL_AGAIN;
}

// Milliseconds until the average speed falls back below the caps that
// hold the handle. The rate-limited state waits on no socket: without this
// deadline nothing would call the handle again.
long rate_limit_wait_ms(const EasyHandle* data) {
  const ProgressState& p = data->progress;
  const double elapsed = plixx_tvdiff_secs(plixx_tvnow(), p.start);
  double wait = 0.0;
  auto needed = [&](plix_off_t bytes, plix_off_t cap) {
    if (cap <= 0) return;
    const double t = static_cast<double>(bytes) / static_cast<double>(cap) - elapsed;
    if (t > wait) wait = t;
  };
  needed(p.downloaded, data->set.max_recv_speed);
  needed(p.uploaded, data->set.max_send_speed);
  // Compared before the conversion: a wait too long for a long would not
  // convert at all.
  if (wait >= 1.0) return 1000;
  return static_cast<long>(wait * 1000.0) + 1;
}

// The transfer state: one step of data, then what comes after it.
PLIXMcode transfer_step(MultiEntry* entry, bool* disconnect) {
  EasyHandle* data = entry->easy;
  Connection* conn = entry->conn;
  const UserDefined& set = data->set;
  if ((set.max_send_speed > 0 && data->progress.ulspeed > set.max_send_speed) ||
      (set.max_recv_speed > 0 && data->progress.dlspeed > set.max_recv_speed)) {
    multistate(entry, MSTATE_RATE_LIMITED);
    Plix_expire(data, rate_limit_wait_ms(data));
    return PLIXM_OK;
  }
  bool done = false;
  entry->result = Plix_readwrite(conn, &done);
  if (!(data->req.keepon & KEEP_RECEIVING)) conn->read_pipe_busy = false;
  if (!(data->req.keepon & KEEP_SENDING)) conn->write_pipe_busy = false;

  // As in the blocking driver: a reused connection that fails before any
  // byte of the response arrived was closed by the server while idle, and
  // the request is retried on a fresh one below.
  char* follow_url = nullptr;
  bool retry = false;
  if (entry->result == PLIXE_RECEIVE_FAILED) {
    retry = Plix_retry_request(conn, &follow_url);
    if (retry) {
      entry->result = PLIXE_OK;
      done = true;
    }
  }

  if (entry->result != PLIXE_OK) {
    if (!(conn->protocol_flags & (SCHEME_FTP | SCHEME_FTPS))) conn->close_after = true;
    Plix_posttransfer(data);
    Plix_done(&entry->conn, entry->result, false);
    return PLIXM_OK;
  }
  if (!done) {
    // Time limits must be checked even while the sockets stay quiet.
    if (data->set.timeout > 0) {
      long left = Plix_timeleft(conn, nullptr, false);
      Plix_expire(data, left > 0 ? left : 1);
    }
    return PLIXM_OK;
  }

  if (!retry) retry = Plix_retry_request(conn, &follow_url);
  if (retry && !follow_url) {
    entry->result = PLIXE_NO_MEMORY;
    Plix_done(&entry->conn, entry->result, false);
    return PLIXM_OK;
  }
  Plix_posttransfer(data);
  // A stream of an HTTP/2 connection stays in its pipe until its done
  // step: the connection is closed only when no handle holds it any more.
  if (!multiplexed(data, conn)) Plix_removeHandleFromPipeline(data, &conn->recv_pipe);
  conn->read_pipe_busy = false;
  if (EasyHandle* next = Plix_pipe_head(&conn->recv_pipe)) Plix_expire(next, 1);
  check_pending(conn);

  if (retry || data->req.newurl) {
    int kind = FOLLOW_RETRY;
    if (!retry) {
      kind = FOLLOW_REDIRECT;
      follow_url = data->req.newurl;
      data->req.newurl = nullptr;
    }
    entry->result = Plix_done(&entry->conn, PLIXE_OK, false);
    if (entry->result == PLIXE_OK) entry->result = Plix_follow(data, follow_url, kind);
    else Plix_cfree(follow_url);
    if (entry->result == PLIXE_OK) {
      multistate(entry, MSTATE_CONNECT);
      return PLIXM_CALL_AGAIN;
    }
    return PLIXM_OK;
  }
  if (data->req.location) {
    char* url = plix::dup_text(data->req.location);
    if (!url) {
      entry->result = PLIXE_NO_MEMORY;
    } else {
      entry->result = Plix_follow(data, url, FOLLOW_RECORD);
    }
  }
  if (entry->result == PLIXE_OK) {
    multistate(entry, MSTATE_DONE);
    return PLIXM_CALL_AGAIN;
  }
  (void)disconnect;
  return PLIXM_OK;
}

// Puts the handle's own upload source and transfer sockets back into its
// connection before a step, and keeps them after the step: other handles'
// streams on the same connection set theirs meanwhile.
void load_source(MultiEntry* entry) {
  Connection* conn = entry->conn;
  if (!conn || entry->source_conn != conn) return;
  conn->fread_func = entry->fread_func;
  conn->fread_in = entry->fread_in;
  conn->seek_func = entry->seek_func;
  conn->seek_client = entry->seek_client;
  conn->read_socket = entry->read_socket;
  conn->write_socket = entry->write_socket;
}

void save_source(MultiEntry* entry) {
  Connection* conn = entry->conn;
  entry->source_conn = conn;
  if (!conn) return;
  entry->fread_func = conn->fread_func;
  entry->fread_in = conn->fread_in;
  entry->seek_func = conn->seek_func;
  entry->seek_client = conn->seek_client;
  entry->read_socket = conn->read_socket;
  entry->write_socket = conn->write_socket;
}

PLIXMcode run_step(MultiHandle* multi, MultiEntry* entry);

PLIXMcode run_one_handle(MultiHandle* multi, MultiEntry* entry) {
  EasyHandle* data = entry->easy;
  if (!good_easy(data)) return PLIXM_INVALID_EASY;
  if (entry->conn && entry->conn->h2) multi->h2_seen = true;
  PLIXMcode code = run_step(multi, entry);
  save_source(entry);
  if (entry->conn && entry->conn->h2) multi->h2_seen = true;
  return code;
}

PLIXMcode run_step(MultiHandle* multi, MultiEntry* entry) {
  EasyHandle* data = entry->easy;
  PLIXMcode code = PLIXM_OK;
  bool disconnect = false;
  load_source(entry);

  if (data->pipe_broke) {
    Plix_infof(data, "Pipe broke: handle 0x%x, url = %s\n",
               static_cast<unsigned>(reinterpret_cast<std::uintptr_t>(entry)),
               data->path ? data->path : "");
    if (entry->state != MSTATE_COMPLETED) {
      multistate(entry, MSTATE_CONNECT);
      entry->result = PLIXE_OK;
      code = PLIXM_CALL_AGAIN;
    }
    data->pipe_broke = false;
    entry->conn = nullptr;
  } else {
    if (entry->state > MSTATE_CONNECT && entry->state < MSTATE_COMPLETED && entry->conn)
      entry->conn->owner = data;

    bool done = false;
    switch (entry->state) {
      case MSTATE_INIT:
        data->interface_mode = MODE_MULTI;
        entry->result = Plix_pretransfer(data);
        if (entry->result == PLIXE_OK) {
          multistate(entry, MSTATE_CONNECT);
          code = PLIXM_CALL_AGAIN;
        }
        break;

      case MSTATE_CONNECT: {
        Plix_pgrsTime(data, TIMER_STARTSINGLE);
        bool async = false;
        bool protocol_done = false;
        entry->result = Plix_connect(data, &entry->conn, &async, &protocol_done);
        if (entry->result == PLIXE_OK)
          entry->result = add_to_pipe(data, entry->conn);
        if (entry->result != PLIXE_OK) {
          if (entry->conn) disconnect = true;
          break;
        }
        if (async) {
          multistate(entry, MSTATE_RESOLVING);
        } else {
          code = after_connect_call(entry, protocol_done);
        }
        break;
      }

      case MSTATE_RESOLVING: {
        // The lookup is driven without waiting; its sockets and time-outs
        // wake the handle again until it has ended.
        DnsEntry* dns = nullptr;
        entry->result = Plix_is_resolved(entry->conn, &dns);
        if (entry->result == PLIXE_OK && !dns) break;
        bool protocol_done = false;
        entry->result =
            Plix_async_resolved(entry->conn, entry->result, dns, &protocol_done);
        if (entry->result != PLIXE_OK) {
          disconnect = true;
        } else {
          code = after_connect_call(entry, protocol_done);
        }
        break;
      }

      case MSTATE_TUNNELING: {
        // The HTTP connect step again: it reads the proxy's reply.
        bool protocol_done = false;
        entry->result = entry->conn->handler->connect_it(entry->conn, &protocol_done);
        if (entry->conn->proxy_connect_closed) {
          // The proxy closed after an authentication reply: start over on a
          // new connection with the credentials.
          if (data->set.errorbuffer) data->set.errorbuffer[0] = '\0';
          data->errorbuf_written = false;
          entry->result = PLIXE_OK;
          // Off the pipes first: closing breaks the pipes of every handle
          // still in them, and this one starts over anyway.
          Plix_getoff_all_pipelines(data, entry->conn);
          Plix_disconnect(entry->conn);
          entry->conn = nullptr;
          multistate(entry, MSTATE_CONNECT);
          code = PLIXM_CALL_AGAIN;
        } else if (entry->result == PLIXE_OK && !entry->conn->tunnel_waiting) {
          multistate(entry, MSTATE_CONNECTING);
          code = PLIXM_CALL_AGAIN;
        } else if (entry->result != PLIXE_OK) {
          disconnect = true;
        }
        break;
      }

      case MSTATE_CONNECTING: {
        bool connected = false;
        entry->result = Plix_is_connected(entry->conn, FIRSTSOCKET, &connected);
        if (entry->result == PLIXE_OK && connected) {
          entry->result = Plix_connected_proxy(entry->conn);
          bool protocol_done = false;
          if (entry->result == PLIXE_OK)
            entry->result = Plix_protocol_connect(entry->conn, &protocol_done);
          if (entry->result == PLIXE_OK) {
            entry->conn->tcp_connected = true;
            if (entry->conn->tunnel_waiting) {
              multistate(entry, MSTATE_TUNNELING);
            } else if (protocol_done) {
              multistate(entry, send_turn_state(entry));
              code = PLIXM_CALL_AGAIN;
            } else {
              multistate(entry, MSTATE_PROTOCOL_CONNECT);
            }
          }
        }
        if (entry->result != PLIXE_OK) disconnect = true;
        break;
      }

      case MSTATE_PROTOCOL_CONNECT:
        entry->result = Plix_protocol_connecting(entry->conn, &done);
        if (entry->result != PLIXE_OK) {
          fail_request(entry, &disconnect);
        } else if (done) {
          multistate(entry, send_turn_state(entry));
          code = PLIXM_CALL_AGAIN;
        }
        break;

      case MSTATE_WAIT_SEND_TURN:
        if (multiplexed(data, entry->conn)) {
          if (in_pipe(data, &entry->conn->send_pipe)) {
            multistate(entry, MSTATE_SEND_REQUEST);
            code = PLIXM_CALL_AGAIN;
          }
        } else if (!entry->conn->write_pipe_busy &&
                   is_pipe_head(data, &entry->conn->send_pipe)) {
          entry->conn->write_pipe_busy = true;
          multistate(entry, MSTATE_SEND_REQUEST);
          code = PLIXM_CALL_AGAIN;
        }
        break;

      case MSTATE_SEND_REQUEST:
        if (data->set.connect_only) {
          entry->conn->close_after = false;
          entry->result = PLIXE_OK;
          multistate(entry, MSTATE_DONE);
          code = PLIXM_CALL_AGAIN;
          break;
        }
        entry->result = Plix_do(&entry->conn, &done);
        if (entry->result != PLIXE_OK) {
          if (entry->conn) fail_request(entry, &disconnect);
        } else if (!entry->conn) {
          // The reused connection was dead: the request starts over on a
          // connection of its own, through the connect state.
          multistate(entry, MSTATE_CONNECT);
          code = PLIXM_CALL_AGAIN;
        } else if (done) {
          code = request_phase_done(entry);
        } else {
          multistate(entry, MSTATE_SENDING);
        }
        break;

      case MSTATE_SENDING:
        entry->result = Plix_protocol_doing(entry->conn, &done);
        if (entry->result != PLIXE_OK) {
          fail_request(entry, &disconnect);
        } else if (done) {
          code = request_phase_done(entry);
        }
        break;

      case MSTATE_SECOND_PHASE: {
        bool connected = false;
        entry->result = Plix_is_connected(entry->conn, SECONDARYSOCKET, &connected);
        if (entry->result == PLIXE_OK && connected) {
          entry->result = Plix_do_more(entry->conn);
          if (entry->result == PLIXE_OK) {
            multistate(entry, MSTATE_REQUEST_SENT);
            code = PLIXM_CALL_AGAIN;
          }
        }
        if (entry->result != PLIXE_OK) fail_request(entry, &disconnect);
        break;
      }

      case MSTATE_REQUEST_SENT:
        move_to_recv_pipe(data, entry->conn);
        check_pending(entry->conn);
        multistate(entry, MSTATE_WAIT_RECV_TURN);
        code = PLIXM_CALL_AGAIN;
        break;

      case MSTATE_WAIT_RECV_TURN:
        if (multiplexed(data, entry->conn)) {
          multistate(entry, MSTATE_TRANSFER);
          code = PLIXM_CALL_AGAIN;
        } else if (!entry->conn->read_pipe_busy &&
                   is_pipe_head(data, &entry->conn->recv_pipe)) {
          entry->conn->read_pipe_busy = true;
          multistate(entry, MSTATE_TRANSFER);
          code = PLIXM_CALL_AGAIN;
        }
        break;

      case MSTATE_RATE_LIMITED: {
        const UserDefined& set = data->set;
        entry->result = Plix_pgrsUpdate(entry->conn) ? PLIXE_CALLBACK_ABORT : PLIXE_OK;
        if (entry->result != PLIXE_OK) {
          Plix_done(&entry->conn, entry->result, false);
          break;
        }
        const bool send_capped =
            set.max_send_speed > 0 && data->progress.ulspeed >= set.max_send_speed;
        const bool recv_capped =
            set.max_recv_speed > 0 && data->progress.dlspeed >= set.max_recv_speed;
        if (!send_capped && !recv_capped)
          multistate(entry, MSTATE_TRANSFER);
        else
          Plix_expire(data, rate_limit_wait_ms(data));
        break;
      }

      case MSTATE_TRANSFER:
        code = transfer_step(entry, &disconnect);
        break;

      case MSTATE_DONE: {
        Connection* conn = entry->conn;
        bool read_ahead = false;
        if (conn) {
          Plix_removeHandleFromPipeline(data, &conn->recv_pipe);
          check_pending(conn);
          read_ahead = conn->read_ahead_pending;
          PLIXcode done_result = Plix_done(&entry->conn, entry->result, false);
          if (entry->result == PLIXE_OK) entry->result = done_result;
        }
        multistate(entry, MSTATE_COMPLETED);
        if (read_ahead) code = PLIXM_CALL_AGAIN;
        break;
      }

      case MSTATE_COMPLETED:
        entry->conn = nullptr;
        break;

      default:
        return PLIXM_INTERNAL_FAULT;
    }
  }

  if (entry->state != MSTATE_COMPLETED && entry->result != PLIXE_OK) {
    data->pipe_broke = false;
    if (Connection* conn = entry->conn) {
      conn->read_pipe_busy = conn->write_pipe_busy = false;
      Plix_getoff_all_pipelines(data, conn);
      check_pending(conn);
      if (disconnect) {
        Plix_disconnect(conn);
        entry->conn = nullptr;
      }
    }
    multistate(entry, MSTATE_COMPLETED);
  }

  if (entry->state == MSTATE_COMPLETED && !entry->msg) {
    if (data->hostcache_kind == HCACHE_MULTI) {
      data->hostcache = nullptr;
      data->hostcache_kind = HCACHE_NONE;
    }
    struct plix_msg* msg = &entry->msg_record;
    *msg = plix_msg{};
    msg->msg = PLIXMSG_DONE;
    msg->easy_handle = easy_public(data);
    msg->data.result = entry->result;
    entry->msg = msg;
    entry->msg_num = 1;
    ++multi->num_msgs;
  }

  return code;
}

// Runs steps of one handle for as long as each can go on at once, so that
// a transfer never waits for a deadline between two steps that need no
// wait. Socket events belong to the first step only.
PLIXMcode run_handle(MultiHandle* multi, MultiEntry* entry) {
  PLIXMcode code;
  do {
    code = run_one_handle(multi, entry);
    if (entry->conn) entry->conn->socket_events = 0;
  } while (code == PLIXM_CALL_AGAIN);
  return code;
}

// ---- timers --------------------------------------------------------------

PLIXMcode multi_timeout(MultiHandle* multi, long* timeout_ms) {
  if (!multi->timetree) {
    *timeout_ms = -1;
    return PLIXM_OK;
  }
  const struct timeval now = plixx_tvnow();
  multi->timetree = Plix_splay(timeval{0, 0}, multi->timetree);
  const struct timeval& key = multi->timetree->key;
  if (later(key, now)) {
    *timeout_ms = plixx_tvdiff(key, now);
    if (*timeout_ms == 0) *timeout_ms = 1;
  } else {
    *timeout_ms = 0;
  }
  return PLIXM_OK;
}

void update_timer(MultiHandle* multi) {
  if (!multi->timer_cb) return;
  long timeout_ms = 0;
  if (multi_timeout(multi, &timeout_ms) != PLIXM_OK || timeout_ms < 0) return;
  const struct timeval& key = multi->timetree->key;
  if (key.tv_sec == multi->timer_lastcall.tv_sec &&
      key.tv_usec == multi->timer_lastcall.tv_usec)
    return;
  multi->timer_lastcall = key;
  multi->timer_cb(reinterpret_cast<PLIXM*>(multi), timeout_ms, multi->timer_userp);
}

// Takes every deadline that has passed out of the tree.
void expire_passed(MultiHandle* multi) {
  if (!multi->timetree) return;
  const struct timeval now = plixx_tvnow();
  while (take_expired(multi, now)) {
  }
}

// Sets the handle's deadline to `when` (taken at `now`) unless an earlier
// one that has not passed yet is set.
void set_deadline(EasyHandle* data, struct timeval when, struct timeval now) {
  MultiHandle* multi = data->multi;
  if (is_set(data->expiretime)) {
    // The earlier deadline wins, unless it has passed already: then it has
    // done its work (the handle is being run) and would only be taken out
    // of the tree after this step, leaving no deadline at all.
    if (later(when, data->expiretime) && later(data->expiretime, now)) return;
    // Already in the tree at that very time: nothing to change.
    if (!later(when, data->expiretime) && !later(data->expiretime, when)) return;
    int rc = Plix_splayremovebyaddr(multi->timetree, &data->timenode, &multi->timetree);
    if (rc) Plix_infof(data, "Internal error removing splay node = %d\n", rc);
  }
  data->expiretime = when;
  data->timenode.payload = data;
  multi->timetree = Plix_splayinsert(when, multi->timetree, &data->timenode);
}

// ---- removal and clean-up helpers ---------------------------------------------

void unlink_entry(MultiHandle* multi, MultiEntry* entry) {
  // An unread message goes with its entry.
  if (entry->msg_num) --multi->num_msgs;
  entry->prev->next = entry->next;
  entry->next->prev = entry->prev;
  // The handle keeps the record for when it is added again.
  EasyHandle* data = entry->easy;
  if (!data->spare_multi_entry)
    data->spare_multi_entry = entry;
  else
    Plix_cfree(entry);
  --multi->num_easy;
}

// Whether a connection in the shared cache still belongs to the handle.
// Whether a connection in the shared cache still belongs to the handle
// (only an FTP one when ftp_only is set).
bool owns_cached_connection(const MultiHandle* multi, const EasyHandle* data,
                            bool ftp_only = false) {
  const ConnectionCache* cache = multi->connc;
  for (long i = 0; i < cache->count; ++i) {
    const Connection* conn = cache->slots[i];
    if (conn && conn->owner == data &&
        (!ftp_only || (conn->protocol_flags & (SCHEME_FTP | SCHEME_FTPS))))
      return true;
  }
  return false;
}

// Puts the handle on the deferred list and closes the listed handles that
// no cached connection belongs to any more.
void add_closure(MultiHandle* multi, EasyHandle* data) {
  DeferredHandle** link = &multi->closure;
  while (*link) {
    DeferredHandle* node = *link;
    if (!owns_cached_connection(multi, node->easy)) {
      Plix_infof(node->easy, "Delayed kill of easy handle %p\n",
                 static_cast<void*>(node->easy));
      node->easy->multi_pos = nullptr;
      if (node->easy->closed) Plix_close(node->easy);
      *link = node->next;
      Plix_cfree(node);
    } else {
      link = &node->next;
    }
  }
  auto* node = static_cast<DeferredHandle*>(Plix_cmalloc(sizeof(DeferredHandle)));
  if (!node) return;  // the handle is then freed at clean-up only
  node->easy = data;
  node->next = multi->closure;
  multi->closure = node;
}

void remove_from_closure(MultiHandle* multi, EasyHandle* data) {
  for (DeferredHandle** link = &multi->closure; *link; link = &(*link)->next) {
    if ((*link)->easy == data) {
      DeferredHandle* node = *link;
      *link = node->next;
      Plix_cfree(node);
      return;
    }
  }
}

PLIXMcode remove_handle(MultiHandle* multi, EasyHandle* data) {
  MultiEntry* entry = data->multi_entry;
  if (!entry) return PLIXM_INVALID_EASY;
  const bool premature = entry->state != MSTATE_COMPLETED;
  Connection* conn = entry->conn;
  const bool owns = conn && conn->owner == data;
  if (premature) --multi->num_alive;

  if (conn && Plix_pipe_length(conn) > 1 && entry->state > MSTATE_WAIT_SEND_TURN &&
      entry->state < MSTATE_COMPLETED) {
    // Pipelined responses cannot be skipped; an HTTP/2 stream is
    // cancelled alone.
    if (!conn->h2) conn->close_after = true;
    conn->owner = data;
  } else if (conn && conn->h2 && entry->state > MSTATE_WAIT_SEND_TURN &&
             entry->state < MSTATE_COMPLETED) {
    conn->owner = data;  // the last stream: its done step releases the connection
  }
  if (conn && !conn->h2 && !Plix_isPipeliningEnabled(data) && conn->pend_pipe.size &&
      entry->state < MSTATE_COMPLETED) {
    if (in_pipe(data, &conn->pend_pipe)) {
      // A further HTTP/2 transfer that was still waiting: it only leaves.
      Plix_getoff_all_pipelines(data, conn);
      if (conn->owner == data) {
        EasyHandle* head = Plix_pipe_head(&conn->send_pipe);
        if (!head) head = Plix_pipe_head(&conn->recv_pipe);
        if (!head) head = Plix_pipe_head(&conn->pend_pipe);
        conn->owner = head;
      }
      conn = nullptr;
      entry->conn = nullptr;
    } else {
      // The handle that sets up (or still talks HTTP/1.1 on) a connection
      // further HTTP/2 transfers wait on: the connection, in a state only
      // this handle knew, is closed, and the waiting transfers start over
      // (the first opens a new connection, the others join it).
      conn->close_after = true;
      conn->owner = data;
    }
  }
  Plix_expire(data, 0);
  if (data->hostcache_kind == HCACHE_MULTI) {
    data->hostcache = nullptr;
    data->hostcache_kind = HCACHE_NONE;
  }
  if (conn) {
    if (owns || conn->owner == data) {
      Plix_done(&entry->conn, entry->result, premature);
      if (entry->conn) entry->conn->owner = data;
    } else {
      Plix_getoff_all_pipelines(data, conn);
    }
  }
  if (owns_cached_connection(multi, data, true)) {
    data->multi_pos = multi;
    add_closure(multi, data);
  }
  if (data->connc == multi->connc) {
    data->connc = nullptr;
    if (owns && entry->conn && Plix_pipe_length(entry->conn) == 0)
      entry->conn->connection_id = -1;
  }
  entry->state = MSTATE_COMPLETED;
  update_sockets(multi, entry);
  Plix_easy_addmulti(data, nullptr);
  data->multi_entry = nullptr;
  unlink_entry(multi, entry);
  update_timer(multi);
  return PLIXM_OK;
}

// Runs one step for one handle found through a socket or a deadline.
PLIXMcode step_for(MultiHandle* multi, EasyHandle* data) {
  MultiEntry* entry = data->multi_entry;
  if (!entry) return PLIXM_OK;
  PLIXMcode code = run_handle(multi, entry);
  if (code <= PLIXM_OK) update_sockets(multi, entry);
  return code;
}

// Ends a pass over the handles: the HTTP/2 frames its requests queued on
// the connections of the multi handle's cache go out, one write per
// connection rather than one per request.
void uncork(MultiHandle* multi) {
  multi->corked = false;
  if (!multi->h2_seen) return;
  const ConnectionCache* cache = multi->connc;
  for (long i = 0; cache && i < cache->count; ++i)
    if (Connection* conn = cache->slots[i]; conn && conn->h2) Plix_h2_flush_queued(conn);
}

// Corks the multi handle for one pass; an early return uncorks it too.
struct Cork {
  MultiHandle* multi;
  explicit Cork(MultiHandle* m) : multi(m) { multi->corked = true; }
  ~Cork() {
    if (multi->corked) uncork(multi);
  }
  Cork(const Cork&) = delete;
  Cork& operator=(const Cork&) = delete;
};

PLIXMcode socket_action(MultiHandle* multi, plix_socket_t s, int events,
                        int* running) {
  PLIXMcode result = PLIXM_OK;
  Cork cork(multi);
  if (s != PLIX_SOCKET_BAD) {
    SocketEntry* known = socket_entry(multi, s);
    if (known && known->parked) {
      // Activity on an idle connection (most likely the peer closing it):
      // nobody waits on it now.
      unpark_socket(multi, known, true);
      known = nullptr;
    }
    if (known) {
      EasyHandle* data = known->easy;
      if (!good_easy(data)) return PLIXM_INTERNAL_FAULT;
      MultiEntry* entry = data->multi_entry;
      if (entry && !entry->conn) {
        // The handle the socket was reported for is done with it: another
        // one waiting on it (a stream of the same connection) takes it.
        if (MultiEntry* other = entry_waiting_on(multi, s)) {
          entry = other;
          data = known->easy = other->easy;
        }
      }
      if (entry && entry->conn) {
        Connection* conn = entry->conn;
        EasyHandle* head = nullptr;
        if (multiplexed(data, conn)) {
          // Any stream's handle reads for all of them: one that is
          // receiving, since the head of the pipe may be past that.
          if (entry->state != MSTATE_TRANSFER) head = receiving_stream(conn);
          // Writable for the streams waiting to send: each is run in this
          // call, through a deadline that is due at once.
          if (events & PLIX_CSELECT_OUT) wake_senders(multi, conn, s);
        } else {
          if (events & PLIX_CSELECT_OUT) head = Plix_pipe_head(&conn->send_pipe);
          if (!head && (events & PLIX_CSELECT_IN)) head = Plix_pipe_head(&conn->recv_pipe);
        }
        if (head && head->multi_entry) data = head;
        entry = data->multi_entry;
        if (entry->conn) entry->conn->socket_events = events;
      }
      if (entry) {
        result = run_handle(multi, entry);
        if (result <= PLIXM_OK) update_sockets(multi, entry);
      }
    }
  }

  // Every deadline that has passed (or passes within a millisecond). A
  // socket event on a handle without deadline leaves the tree empty: no
  // clock read then.
  if (multi->timetree) {
    const struct timeval soon = add_ms(plixx_tvnow(), 1);
    while (EasyHandle* data = take_expired(multi, soon)) {
      PLIXMcode code = step_for(multi, data);
      if (code != PLIXM_OK) result = code;
    }
  }
  uncork(multi);
  *running = multi->num_alive;
  if (result <= PLIXM_OK) update_timer(multi);
  return result;
}

}  // namespace

// ---- library-internal entry points ------------------------------------------

void Plix_expire(EasyHandle* data, long milliseconds) {
  MultiHandle* multi = data->multi;
  if (!multi) return;
  if (milliseconds <= 0) {
    if (is_set(data->expiretime)) {
      int rc = Plix_splayremovebyaddr(multi->timetree, &data->timenode, &multi->timetree);
      if (rc) Plix_infof(data, "Internal error clearing splay node = %d\n", rc);
      Plix_infof(data, "Expire cleared\n");
      data->expiretime = timeval{0, 0};
    }
    return;
  }
  const struct timeval now = plixx_tvnow();
  set_deadline(data, add_ms(now, milliseconds), now);
}

bool Plix_multi_canPipeline(const MultiHandle* multi) {
  return multi->pipelining_enabled;
}

void Plix_multi_unpark(MultiHandle* multi, EasyHandle* data) {
  unpark_all(multi, data);
}

void Plix_multi_handlePipeBreak(EasyHandle* data) {
  if (!data->multi_entry) return;
  data->pipe_broke = true;
  data->multi_entry->conn = nullptr;
}

PLIXMcode Plix_multi_rmeasy(MultiHandle* multi, EasyHandle* data) {
  return plix_multi_remove_handle(reinterpret_cast<PLIXM*>(multi), easy_public(data));
}

// ---- the public interface --------------------------------------------------

PLIX_EXTERN PLIXM* plix_multi_init(void) {
  return plix::guard(static_cast<PLIXM*>(nullptr), [&]() -> PLIXM* {
    auto* multi = static_cast<MultiHandle*>(Plix_ccalloc(1, sizeof(MultiHandle)));
    if (!multi) return nullptr;
    multi->hostcache = Plix_mk_dnscache();
    multi->sockhash = Plix_hash_alloc(kSocketHashBuckets, Plix_hash_socket,
                                      Plix_str_key_compare, free_socket_entry);
    multi->connc = Plix_mk_connc(CONNCACHE_MULTI, kInitialConnCache);
    if (!multi->hostcache || !multi->sockhash || !multi->connc) {
      Plix_hash_destroy(multi->hostcache);
      Plix_hash_destroy(multi->sockhash);
      Plix_rm_connc(multi->connc);
      Plix_cfree(multi);
      return nullptr;
    }
    multi->type = kMultiMagic;
    multi->easy.next = multi->easy.prev = &multi->easy;
    return reinterpret_cast<PLIXM*>(multi);
  });
}

PLIX_EXTERN PLIXMcode plix_multi_add_handle(PLIXM* handle, PLIX* easy) {
  MultiHandle* multi = multi_from(handle);
  EasyHandle* data = easy_from(easy);
  if (!good_multi(multi)) return PLIXM_INVALID_MULTI;
  if (!good_easy(data) || data->multi) return PLIXM_INVALID_EASY;
  return plix::guard(PLIXM_NO_MEMORY, [&]() -> PLIXMcode {
    MultiEntry* entry = data->spare_multi_entry;
    if (entry) {
      data->spare_multi_entry = nullptr;
      *entry = MultiEntry{};
    } else {
      entry = static_cast<MultiEntry*>(Plix_ccalloc(1, sizeof(MultiEntry)));
      if (!entry) return PLIXM_NO_MEMORY;
    }
    if (data->multi_pos) {
      remove_from_closure(data->multi_pos, data);
      data->multi_pos = nullptr;
    }
    entry->state = MSTATE_INIT;
    entry->easy = data;
    if (data->hostcache_kind == HCACHE_PRIVATE) {
      Plix_hash_destroy(data->hostcache);
      data->hostcache = nullptr;
      data->hostcache_kind = HCACHE_NONE;
    }
    if (!data->hostcache) {
      data->hostcache = multi->hostcache;
      data->hostcache_kind = HCACHE_MULTI;
    }
    if (data->connc && data->connc->kind == CONNCACHE_PRIVATE) {
      Plix_close_all_idle(data);
      Plix_rm_connc(data->connc);
    }
    data->connc = multi->connc;

    entry->prev = multi->easy.prev;
    entry->next = &multi->easy;
    multi->easy.prev->next = entry;
    multi->easy.prev = entry;
    data->multi_entry = entry;
    Plix_easy_addmulti(data, multi);
    data->interface_mode = MODE_MULTI;
    // Due at once: the first steps need no wait, so the timer callback is
    // told 0 and the application runs them straight away.
    const struct timeval now = plixx_tvnow();
    set_deadline(data, now, now);

    ++multi->num_easy;
    // Counted alive before the cache grows: a failure removes the handle
    // again, and removing a handle not completed counts it down.
    ++multi->num_alive;
    long wanted = 4L * multi->num_easy;
    if (multi->connc->count < wanted) {
      if (multi->maxconnects > 0 && multi->maxconnects < wanted) wanted = multi->maxconnects;
      if (multi->connc->count < wanted &&
          Plix_ch_connc(data, multi->connc, wanted) != PLIXE_OK) {
        remove_handle(multi, data);
        return PLIXM_NO_MEMORY;
      }
    }
    multi->timer_lastcall = timeval{0, 0};
    update_timer(multi);
    return PLIXM_OK;
  });
}

PLIX_EXTERN PLIXMcode plix_multi_remove_handle(PLIXM* handle, PLIX* easy) {
  MultiHandle* multi = multi_from(handle);
  EasyHandle* data = easy_from(easy);
  if (!good_multi(multi)) return PLIXM_INVALID_MULTI;
  if (!good_easy(data) || data->multi != multi) return PLIXM_INVALID_EASY;
  return plix::guard(PLIXM_NO_MEMORY, [&] { return remove_handle(multi, data); });
}

PLIX_EXTERN PLIXMcode plix_multi_perform(PLIXM* handle, int* running) {
  MultiHandle* multi = multi_from(handle);
  if (!good_multi(multi)) return PLIXM_INVALID_MULTI;
  return plix::guard(PLIXM_NO_MEMORY, [&] {
    PLIXMcode result = PLIXM_OK;
    Cork cork(multi);
    for (MultiEntry* entry = multi->easy.next; entry != &multi->easy;) {
      MultiEntry* next = entry->next;
      PLIXMcode code = run_handle(multi, entry);
      if (code != PLIXM_OK) result = code;
      entry = next;
    }
    uncork(multi);
    expire_passed(multi);
    if (running) *running = multi->num_alive;
    if (result <= PLIXM_OK) update_timer(multi);
    return result;
  });
}

PLIX_EXTERN PLIXMcode plix_multi_fdset(PLIXM* handle, fd_set* read_set,
                                       fd_set* write_set, fd_set* except_set,
                                       int* max_fd) {
  (void)except_set;
  MultiHandle* multi = multi_from(handle);
  if (!good_multi(multi)) return PLIXM_INVALID_MULTI;
  int highest = -1;
  for (MultiEntry* entry = multi->easy.next; entry != &multi->easy; entry = entry->next) {
    plix_socket_t socks[kMaxSockets];
    const int mask = entry_sockets(entry, socks, kMaxSockets);
    for (int i = 0; i < kMaxSockets; ++i) {
      bool used = false;
      const plix_socket_t s = socks[i];
      // fd_set holds only sockets below FD_SETSIZE.
      if ((mask & (GETSOCK_READSOCK(i) | GETSOCK_WRITESOCK(i))) &&
          (s < 0 || s >= FD_SETSIZE))
        continue;
      if ((mask & GETSOCK_READSOCK(i)) && read_set) {
        FD_SET(s, read_set);
        used = true;
      }
      if ((mask & GETSOCK_WRITESOCK(i)) && write_set) {
        FD_SET(s, write_set);
        used = true;
      }
      if (!(mask & (GETSOCK_READSOCK(i) | GETSOCK_WRITESOCK(i)))) break;
      if (used && s > highest) highest = s;
    }
  }
  if (max_fd) *max_fd = highest;
  return PLIXM_OK;
}

PLIX_EXTERN PLIXMcode plix_multi_timeout(PLIXM* handle, long* timeout_ms) {
  MultiHandle* multi = multi_from(handle);
  if (!good_multi(multi)) return PLIXM_INVALID_MULTI;
  if (!timeout_ms) return PLIXM_OK;
  return multi_timeout(multi, timeout_ms);
}

PLIX_EXTERN PLIXMcode plix_multi_socket_action(PLIXM* handle, plix_socket_t s,
                                               int events, int* running) {
  MultiHandle* multi = multi_from(handle);
  if (!good_multi(multi)) return PLIXM_INVALID_MULTI;
  int ignored = 0;
  return plix::guard(PLIXM_NO_MEMORY, [&] {
    return socket_action(multi, s, events, running ? running : &ignored);
  });
}

PLIX_EXTERN PLIXMcode plix_multi_socket(PLIXM* handle, plix_socket_t s, int* running) {
  return plix_multi_socket_action(handle, s, 0, running);
}

PLIX_EXTERN PLIXMcode plix_multi_socket_all(PLIXM* handle, int* running) {
  MultiHandle* multi = multi_from(handle);
  if (!good_multi(multi)) return PLIXM_INVALID_MULTI;
  PLIXMcode result = plix_multi_perform(handle, running);
  if (result > PLIXM_OK) return result;
  return plix::guard(PLIXM_NO_MEMORY, [&] {
    for (MultiEntry* entry = multi->easy.next; entry != &multi->easy;
         entry = entry->next)
      update_sockets(multi, entry);
    update_timer(multi);
    return result;
  });
}

PLIX_EXTERN PLIXMcode plix_multi_assign(PLIXM* handle, plix_socket_t s, void* pointer) {
  MultiHandle* multi = multi_from(handle);
  if (!good_multi(multi)) return PLIXM_INVALID_MULTI;
  if (s == PLIX_SOCKET_BAD) return PLIXM_INVALID_SOCKET;
  SocketEntry* known = socket_entry(multi, s);
  if (!known) return PLIXM_INVALID_SOCKET;
  known->socketp = pointer;
  return PLIXM_OK;
}

PLIX_EXTERN struct plix_msg* plix_multi_info_read(PLIXM* handle, int* left) {
  MultiHandle* multi = multi_from(handle);
  if (left) *left = 0;
  if (!good_multi(multi) || multi->num_msgs == 0) return nullptr;
  for (MultiEntry* entry = multi->easy.next; entry != &multi->easy; entry = entry->next) {
    if (entry->msg_num) {
      entry->msg_num = 0;
      --multi->num_msgs;
      if (left) *left = multi->num_msgs;
      return entry->msg;
    }
  }
  return nullptr;
}

PLIX_EXTERN PLIXMcode plix_multi_setopt(PLIXM* handle, PLIXMoption option, ...) {
  MultiHandle* multi = multi_from(handle);
  if (!good_multi(multi)) return PLIXM_INVALID_MULTI;
  va_list args;
  va_start(args, option);
  PLIXMcode result = PLIXM_OK;
  switch (option) {
    case PLIXMULTI_SOCKET_CALLBACK:
      multi->socket_cb = va_arg(args, plix_socket_callback);
      break;
    case PLIXMULTI_SOCKET_DATA:
      multi->socket_userp = va_arg(args, void*);
      break;
    case PLIXMULTI_PIPELINING:
      multi->pipelining_enabled = va_arg(args, long) != 0;
      break;
    case PLIXMULTI_TIMER_CALLBACK:
      multi->timer_cb = va_arg(args, plix_multi_timer_callback);
      break;
    case PLIXMULTI_TIMER_DATA:
      multi->timer_userp = va_arg(args, void*);
      break;
    case PLIXMULTI_CACHE_LIMIT:
      multi->maxconnects = va_arg(args, long);
      break;
    default:
      result = PLIXM_INVALID_OPTION;
      break;
  }
  va_end(args);
  return result;
}

PLIX_EXTERN PLIXMcode plix_multi_cleanup(PLIXM* handle) {
  MultiHandle* multi = multi_from(handle);
  if (!good_multi(multi)) return PLIXM_INVALID_MULTI;
  return plix::guard(PLIXM_NO_MEMORY, [&] {
    multi->type = 0;
    unpark_all(multi, nullptr);
    Plix_cfree(multi->parked);
    Plix_hash_destroy(multi->sockhash);
    multi->sockhash = nullptr;

    // FTP connections say goodbye through their handles while those live.
    ConnectionCache* cache = multi->connc;
    for (long i = 0; i < cache->count; ++i) {
      Connection* conn = cache->slots[i];
      // The owner is a handle still added or one on the deferred list
      // (closed by the application perhaps, but not freed yet).
      if (conn && (conn->protocol_flags & (SCHEME_FTP | SCHEME_FTPS)) && conn->owner &&
          (conn->owner->multi_pos == multi || conn->owner->magic == kEasyMagic)) {
        Plix_disconnect(conn);
        cache->slots[i] = nullptr;
      }
    }
    while (DeferredHandle* node = multi->closure) {
      multi->closure = node->next;
      node->easy->multi_pos = nullptr;
      if (node->easy->closed) Plix_close(node->easy);
      Plix_cfree(node);
    }
    Plix_rm_connc(cache);
    multi->connc = nullptr;
    // Their lookups were given up with the connections.
    Plix_resolver_multi_cleanup(multi);
    // Connections may have held DNS entries: the cache goes after them.
    Plix_hash_destroy(multi->hostcache);
    multi->hostcache = nullptr;

    for (MultiEntry* entry = multi->easy.next; entry != &multi->easy;) {
      MultiEntry* next = entry->next;
      EasyHandle* data = entry->easy;
      if (data->hostcache_kind == HCACHE_MULTI) {
        data->hostcache = nullptr;
        data->hostcache_kind = HCACHE_NONE;
      }
      data->connc = nullptr;
      data->current_conn = nullptr;
      data->expiretime = timeval{0, 0};
      Plix_easy_addmulti(data, nullptr);
      data->multi_entry = nullptr;
      Plix_cfree(entry);
      entry = next;
    }
    Plix_cfree(multi);
    return PLIXM_OK;
  });
}
