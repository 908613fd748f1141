// The generic TLS layer: configuration records, the session cache and the
// dispatch to the OpenSSL binding.

#include "tls/sslgen.h"

#include <atomic>
#include <cstring>

#include "core/connection.h"
#include "core/progress.h"
#include "core/sendf.h"
#include "easy_handle.h"
#include "support/memory.h"
#include "support/strequal.h"
#include "tls/ssluse.h"

namespace {

// Whether the TLS library's start-up has run: at global initialisation
// when the application asks for it, else at the first TLS connect.
std::atomic<bool> g_initialised{false};

// Both absent, or both present and equal ignoring letter case.
bool safe_strequal(const char* a, const char* b) {
  if (a && b) return Plix_raw_equal(a, b);
  return !a && !b;
}

// Duplicates source into *dest when present; false when that fails.
bool clone_text(const char* source, char** dest) {
  *dest = nullptr;
  if (!source) return true;
  *dest = plix::dup_text(source);
  return *dest != nullptr;
}

void free_text(char** text) {
  Plix_cfree(*text);
  *text = nullptr;
}

// The session pointer marks a slot as taken, so an empty slot returns at once. The slot's
// reference goes back to OpenSSL; a TLS handle that uses the session holds one of its own. Age 0
// ranks the emptied slot below stored sessions, whose ages start at 1.
void kill_session(SessionCacheEntry* entry) {
  if (!entry->sessionid) return;
  Plix_ossl_session_free(entry->sessionid);
  entry->sessionid = nullptr;
  entry->age = 0;
  Plix_free_ssl_config(&entry->ssl_config);
  free_text(&entry->name);
}

}  // namespace

bool Plix_ssl_config_matches(const SslConfig* a, const SslConfig* b) {
  // Version, verifypeer and verifyhost compare as plain numbers, so verifyhost 1 and 2 do not
  // match although both examine the name.
  return a->version == b->version && a->verifypeer == b->verifypeer &&
         a->verifyhost == b->verifyhost && safe_strequal(a->CApath, b->CApath) &&
         safe_strequal(a->CAfile, b->CAfile) &&
         safe_strequal(a->random_file, b->random_file) &&
         safe_strequal(a->egdsocket, b->egdsocket) &&
         safe_strequal(a->cipher_list, b->cipher_list) &&
         // A connection or session checked under other trust settings, or
         // made as another client, never stands in for this one: a reused
         // connection is not examined again, and a resumed session keeps
         // its verification result and client identity.
         safe_strequal(a->CRLfile, b->CRLfile) &&
         safe_strequal(a->issuercert, b->issuercert) &&
         safe_strequal(a->clientcert, b->clientcert) &&
         safe_strequal(a->clientkey, b->clientkey);
}

// Copies the settings that Plix_ssl_config_matches compares, plus sessionid; certinfo,
// numsessions, certverifyresult and the context callback of dest stay as they were. Existing
// pointers in dest are overwritten without being freed, so it must own no texts yet. The chain
// stops at the first failed copy: if CApath fails, CAfile is owned and cipher_list onwards is
// untouched, so dest must start zeroed for Plix_free_ssl_config to work afterwards.
bool Plix_clone_ssl_config(const SslConfig* source, SslConfig* dest) {
  dest->sessionid = source->sessionid;
  dest->verifyhost = source->verifyhost;
  dest->verifypeer = source->verifypeer;
  dest->version = source->version;
  return clone_text(source->CAfile, &dest->CAfile) &&
         clone_text(source->CApath, &dest->CApath) &&
         clone_text(source->cipher_list, &dest->cipher_list) &&
         clone_text(source->egdsocket, &dest->egdsocket) &&
         clone_text(source->random_file, &dest->random_file) &&
         clone_text(source->CRLfile, &dest->CRLfile) &&
         clone_text(source->issuercert, &dest->issuercert) &&
         clone_text(source->clientcert, &dest->clientcert) &&
         clone_text(source->clientkey, &dest->clientkey);
}

// For clones only, since a handle's own record borrows its texts. The list must name the same nine
// texts as Plix_clone_ssl_config, or a text added there would leak.
void Plix_free_ssl_config(SslConfig* config) {
  free_text(&config->CAfile);
  free_text(&config->CApath);
  free_text(&config->cipher_list);
  free_text(&config->egdsocket);
  free_text(&config->random_file);
  free_text(&config->CRLfile);
  free_text(&config->issuercert);
  free_text(&config->clientcert);
  free_text(&config->clientkey);
}

bool Plix_ssl_init() {
  if (g_initialised.load(std::memory_order_acquire)) return true;
  // Threads that connect at once may all get here: OpenSSL's start-up
  // guards itself and runs once.
  if (!Plix_ossl_init()) return false;
  // Set after a successful start-up, so a failed one is tried again by the next connect. The
  // release store pairs with the acquire load above: a thread that reads true also sees the
  // finished start-up.
  g_initialised.store(true, std::memory_order_release);
  return true;
}

void Plix_ssl_cleanup() {
  if (!g_initialised.load(std::memory_order_acquire)) return;
  Plix_ossl_cleanup();
  g_initialised.store(false, std::memory_order_release);
}

namespace {

// Starts the TLS library on its first use.
PLIXcode start_tls_library(Connection* conn) {
  if (Plix_ssl_init()) return PLIXE_OK;
  Plix_failf(conn->owner, "SSL: couldn't initialise the TLS library");
  return PLIXE_TLS_CONNECT_FAILED;
}

}  // namespace

PLIXcode Plix_ssl_connect(Connection* conn, int index) {
  if (PLIXcode result = start_tls_library(conn); result != PLIXE_OK) return result;
  conn->ssl[index].use = true;
  conn->ssl[index].state = ssl_connection_negotiating;
  PLIXcode result = Plix_ossl_connect(conn, index);
  if (result == PLIXE_OK) Plix_pgrsTime(conn->owner, TIMER_APPCONNECT);
  return result;
}

PLIXcode Plix_ssl_connect_nonblocking(Connection* conn, int index, bool* done) {
  if (PLIXcode result = start_tls_library(conn); result != PLIXE_OK) return result;
  conn->ssl[index].use = true;
  PLIXcode result = Plix_ossl_connect_nonblocking(conn, index, done);
  // PLIXE_OK alone can mean that the handshake still waits for the socket; the time is recorded by
  // the call that completes it.
  if (result == PLIXE_OK && *done) Plix_pgrsTime(conn->owner, TIMER_APPCONNECT);
  return result;
}

void Plix_ssl_close(Connection* conn, int index) {
  Plix_ossl_close(&conn->ssl[index]);
}

void Plix_ssl_close_all(EasyHandle* data) {
  if (data->ssl_sessions) {
    for (long i = 0; i < data->ssl_session_slots; ++i)
      kill_session(&data->ssl_sessions[i]);
    Plix_cfree(data->ssl_sessions);
    data->ssl_sessions = nullptr;
  }
  Plix_ossl_close_all(data);
}

PLIXcode Plix_ssl_shutdown(Connection* conn, int index) {
  // On failure use and state stay as they were. On success the handle is gone, but the context
  // stays in the record until Plix_ssl_close or the next connect releases it.
  if (Plix_ossl_shutdown(conn, index) != 0) return PLIXE_TLS_SHUTDOWN_FAILED;
  conn->ssl[index].use = false;
  conn->ssl[index].state = ssl_connection_none;
  return PLIXE_OK;
}

ssize_t Plix_ssl_send(Connection* conn, int index, const void* data,
                      std::size_t length) {
  return Plix_ossl_send(conn, index, data, length);
}

ssize_t Plix_ssl_recv(Connection* conn, int index, char* buffer,
                      std::size_t size) {
  bool wouldblock = false;
  ssize_t got = Plix_ossl_recv(conn, index, buffer, size, &wouldblock);
  if (got == -1) return wouldblock ? -1 : -2;
  return got;
}

bool Plix_ssl_data_pending(const Connection* conn, int index) {
  return conn->ssl[index].use && Plix_ossl_data_pending(conn, index);
}

int Plix_ssl_check_cxn(Connection* conn) { return Plix_ossl_check_cxn(conn); }

std::size_t Plix_ssl_version(char* buffer, std::size_t size) {
  return Plix_ossl_version(buffer, size);
}

PLIXcode Plix_ssl_set_engine(EasyHandle* data, const char* name) {
  return Plix_ossl_set_engine(data, name);
}

PLIXcode Plix_ssl_set_engine_default(EasyHandle* data) {
  return Plix_ossl_set_engine_default(data);
}

struct plix_slist* Plix_ssl_engines_list() { return Plix_ossl_engines_list(); }

PLIXcode Plix_ssl_initsessions(EasyHandle* data, long amount) {
  if (data->ssl_sessions) return PLIXE_OK;
  // At least one slot must exist, because Plix_ssl_addsessionid reads slot 0 without a test. The
  // zeroed memory matters as well: a null sessionid means free, and null texts are what the clone
  // expects.
  if (amount < 1) amount = 1;
  auto* slots = static_cast<SessionCacheEntry*>(
      Plix_ccalloc(static_cast<std::size_t>(amount), sizeof(SessionCacheEntry)));
  if (!slots) return PLIXE_NO_MEMORY;
  data->ssl_session_slots = amount;
  data->ssl_sessions = slots;
  data->ssl_session_age = 1;
  return PLIXE_OK;
}

bool Plix_ssl_getsessionid(Connection* conn, ssl_session_st** session,
                           std::size_t* size) {
  EasyHandle* data = conn->owner;
  // With the cache switched off the answer is that of a miss, but *session is not written, so
  // callers preset it to null.
  if (!conn->ssl_config.sessionid) return true;
  if (data->ssl_sessions) {
    for (long i = 0; i < data->ssl_session_slots; ++i) {
      SessionCacheEntry* entry = &data->ssl_sessions[i];
      if (!entry->sessionid) continue;
      if (Plix_raw_equal(conn->target.name, entry->name) &&
          conn->remote_port == entry->remote_port &&
          Plix_ssl_config_matches(&conn->ssl_config, &entry->ssl_config)) {
        // A hit makes the entry the youngest: with the counter at 4 it gets age 5. The caller
        // receives the slot's pointer without a reference of its own, so it is good while the slot
        // keeps the session.
        entry->age = ++data->ssl_session_age;
        *session = entry->sessionid;
        if (size) *size = entry->idsize;
        return false;
      }
    }
  }
  *session = nullptr;
  return true;
}

PLIXcode Plix_ssl_addsessionid(Connection* conn, ssl_session_st* session,
                               std::size_t size) {
  EasyHandle* data = conn->owner;
  // The name is copied before a slot is touched: if that fails, the cache is unchanged and the
  // session still belongs to the caller.
  char* name = plix::dup_text(conn->target.name);
  if (!name) return PLIXE_NO_MEMORY;
  SessionCacheEntry* slots = data->ssl_sessions;
  const long count = data->ssl_session_slots;
  // The first slot is the eviction candidate; walk on while slots are in
  // use, remembering the oldest. A full walk evicts it, otherwise the first
  // free slot after the first is taken.
  SessionCacheEntry* store = &slots[0];
  // Four used slots with ages 5, 3, 7 and 4: oldest drops from 5 to 3 at slot 1, i reaches 4 and
  // slot 1 is evicted. Were slot 2 free, the walk would stop there and take it. If slot 0 alone is
  // empty, its age 0 keeps it the candidate and kill_session finds nothing to do.
  long oldest = store->age;
  long i = 1;
  for (; i < count && slots[i].sessionid; ++i) {
    if (slots[i].age < oldest) {
      oldest = slots[i].age;
      store = &slots[i];
    }
  }
  if (i == count)
    kill_session(store);
  else
    store = &slots[i];

  store->sessionid = session;
  store->idsize = size;
  // Storing does not advance the counter, so sessions stored with no hit between them share an
  // age; on a tie the strict comparison above keeps the lower slot.
  store->age = data->ssl_session_age;
  Plix_cfree(store->name);
  store->name = name;
  store->remote_port = conn->remote_port;
  if (!Plix_clone_ssl_config(&conn->ssl_config, &store->ssl_config))
    return PLIXE_NO_MEMORY;
  return PLIXE_OK;
}

void Plix_ssl_delsessionid(Connection* conn, ssl_session_st* session) {
  EasyHandle* data = conn->owner;
  if (!data->ssl_sessions) return;
  for (long i = 0; i < data->ssl_session_slots; ++i) {
    if (data->ssl_sessions[i].sessionid == session) {
      kill_session(&data->ssl_sessions[i]);
      return;
    }
  }
}
