// The TLS configuration record and the session cache: which configurations
// may share sessions, what a clone owns, which slot a new session takes and
// what a failed store leaves behind.

#include <gtest/gtest.h>
#include <openssl/ssl.h>

#include <cstring>
#include <vector>

#include "alloc_fault.h"
#include "core/connection.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "tls/sslgen.h"

namespace {

// Drives the configuration and session cache functions directly, without a network connection:
// connections are zeroed records with just the fields these tests need. Each test gets a fresh
// handle, and its connections point back to that handle, which is how stores and lookups made
// through different connections meet in one cache. A cache test first sizes the cache, then stores
// bare OpenSSL sessions and looks them up. Lookups report a hit as false and a miss as true, so
// EXPECT_FALSE means the session was found. Two tests repeat their body under allocation failures.
class SslGen : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The allocator goes in before the library is initialised, so the library's own start-up
    // already runs with it in place.
    ASSERT_TRUE(plixtest::install_counting_allocator());
    ASSERT_EQ(plix_global_init(PLIX_GLOBAL_ALL), PLIXE_OK);
  }

  void SetUp() override { ASSERT_EQ(Plix_open(&data_), PLIXE_OK); }

  void TearDown() override {
    // The configurations own their cloned texts, and nothing else in the fixture releases them.
    // Zeroed fields mean a connection made without a CA file is passed here too, with all its
    // texts null.
    for (Connection& c : conns_) Plix_free_ssl_config(&c.ssl_config);
    Plix_close(data_);
  }

  // A connection to host:port owned by the test's handle; texts borrowed.
  Connection* connection(const char* host, unsigned short port,
                         const char* cafile = nullptr) {
    // A test may make at most eight connections. A ninth would move the vector, leaving earlier
    // Connection pointers dangling, and would index past the end of names_.
    conns_.emplace_back();
    Connection& c = conns_.back();
    std::memset(&c, 0, sizeof c);
    c.owner = data_;
    // Copies at most 63 characters into the 64-byte row. The row starts zeroed and is written
    // once, so the last byte stays a terminator even for a longer host.
    std::strncpy(names_[conns_.size() - 1], host, sizeof names_[0] - 1);
    c.target.name = c.target.display = names_[conns_.size() - 1];
    c.remote_port = port;
    c.ssl_config.sessionid = true;
    c.ssl_config.verifypeer = 1;
    c.ssl_config.verifyhost = 2;
    // The path must be a heap copy because TearDown frees it through Plix_free_ssl_config; a
    // string literal could not be released that way.
    if (cafile) {
      EXPECT_TRUE(clone_text(cafile, &c.ssl_config.CAfile));
    }
    return &c;
  }

  // Gets a copy that Plix_free_ssl_config can release by cloning a configuration whose only text
  // is this one. dest is deliberately not freed, since its single text passes to the caller. On
  // failure out is left untouched.
  static bool clone_text(const char* text, char** out) {
    SslConfig source{};
    source.CAfile = const_cast<char*>(text);
    SslConfig dest{};
    if (!Plix_clone_ssl_config(&source, &dest)) return false;
    *out = dest.CAfile;
    return true;
  }

  EasyHandle* data_ = nullptr;
  // The lambda reserves the space during construction, and the capacity survives the return, so
  // the eight emplace_back calls allowed per test never reallocate.
  std::vector<Connection> conns_ = [] {
    std::vector<Connection> v;
    v.reserve(8);  // the tests keep pointers into it
    return v;
  }();
  char names_[8][64] = {};
};

TEST_F(SslGen, ConfigurationsMatchOnTheComparedFieldsOnly) {
  char upper[] = "/ETC/CA";
  char lower[] = "/etc/ca";
  char other[] = "/etc/other";
  struct Case {
    const char* what;
    // A plain function pointer takes only lambdas without captures, so the three sample texts are
    // handed in as arguments: upper case, lower case, and a different path.
    void (*change)(SslConfig*, char*, char*, char*);
    bool matches;
  };
  const Case cases[] = {
      {"identical", [](SslConfig*, char*, char*, char*) {}, true},
      {"CA path case", [](SslConfig* b, char* u, char*, char*) { b->CApath = u; }, true},
      {"CA file differs",
       [](SslConfig* b, char*, char*, char* o) { b->CAfile = o; }, false},
      {"CA file absent on one side",
       [](SslConfig* b, char*, char*, char*) { b->CAfile = nullptr; }, false},
      {"version", [](SslConfig* b, char*, char*, char*) { b->version = 1; }, false},
      {"verifypeer", [](SslConfig* b, char*, char*, char*) { b->verifypeer = 0; }, false},
      {"verifyhost", [](SslConfig* b, char*, char*, char*) { b->verifyhost = 1; }, false},
      {"cipher list",
       [](SslConfig* b, char*, char*, char* o) { b->cipher_list = o; }, false},
      {"random file",
       [](SslConfig* b, char*, char*, char* o) { b->random_file = o; }, false},
      {"entropy socket",
       [](SslConfig* b, char*, char*, char* o) { b->egdsocket = o; }, false},
      // Trust and client identity: a reused connection is not examined
      // again and a resumed session keeps what it was made with.
      {"CRL file", [](SslConfig* b, char*, char*, char* o) { b->CRLfile = o; }, false},
      {"CRL file case", [](SslConfig* b, char* u, char*, char*) { b->CRLfile = u; }, true},
      {"issuer", [](SslConfig* b, char*, char*, char* o) { b->issuercert = o; }, false},
      {"client certificate",
       [](SslConfig* b, char*, char*, char* o) { b->clientcert = o; }, false},
      {"client certificate dropped",
       [](SslConfig* b, char*, char*, char*) { b->clientcert = nullptr; }, false},
      {"client key",
       [](SslConfig* b, char*, char*, char* o) { b->clientkey = o; }, false},
      // Not compared: the session flag.
      {"session flag", [](SslConfig* b, char*, char*, char*) { b->sessionid = false; }, true},
  };
  for (const Case& c : cases) {
    // The cipher list, random file and entropy socket stay null here, so their cases compare a
    // null text with a set one, while the CA file case compares two different set texts.
    SslConfig a{};
    a.verifypeer = 1;
    a.verifyhost = 2;
    a.CApath = lower;
    a.CAfile = lower;
    a.CRLfile = lower;
    a.issuercert = lower;
    a.clientcert = lower;
    a.clientkey = lower;
    // A shallow copy: both sides share the same pointers until the case changes one field of b.
    // All texts are local arrays, so neither side may be freed.
    SslConfig b = a;
    c.change(&b, upper, lower, other);
    EXPECT_EQ(Plix_ssl_config_matches(&a, &b), c.matches) << c.what;
    // The swapped call checks that the answer does not depend on the order, for example when the
    // CA file is null on only one side.
    EXPECT_EQ(Plix_ssl_config_matches(&b, &a), c.matches) << c.what;
  }
}

TEST_F(SslGen, CloneOwnsItsTextsAndFailsCleanly) {
  char ca[] = "/etc/ca.pem";
  char path[] = "/etc/certs";
  char ciphers[] = "HIGH";
  char crl[] = "/etc/crl.pem";
  SslConfig source{};
  source.version = 1;
  source.verifypeer = 1;
  source.verifyhost = 2;
  source.sessionid = true;
  source.CAfile = ca;
  source.CApath = path;
  source.cipher_list = ciphers;
  source.CRLfile = crl;
  char issuer[] = "/etc/issuer.pem";
  char cert[] = "/etc/client.pem";
  char key[] = "/etc/client.key";
  source.issuercert = issuer;
  source.clientcert = cert;
  source.clientkey = key;

  plixtest::walk_allocation_failures([&] {
    SslConfig dest{};
    // Failure is an accepted outcome here, so the contents are checked only when the clone reports
    // success.
    bool ok = Plix_clone_ssl_config(&source, &dest);
    if (ok) {
      // Equal text at a different address shows a real copy; a shared pointer would pass the
      // string comparison but make the free below release a local array.
      EXPECT_NE(dest.CAfile, source.CAfile);
      EXPECT_STREQ(dest.CAfile, ca);
      EXPECT_STREQ(dest.CApath, path);
      EXPECT_STREQ(dest.cipher_list, ciphers);
      EXPECT_NE(dest.CRLfile, source.CRLfile);
      EXPECT_STREQ(dest.CRLfile, crl);
      EXPECT_STREQ(dest.issuercert, issuer);
      EXPECT_STREQ(dest.clientcert, cert);
      EXPECT_STREQ(dest.clientkey, key);
      EXPECT_TRUE(Plix_ssl_config_matches(&source, &dest));
    }
    // Runs after a failed clone as well, so a failed clone must leave dest in a state that can be
    // freed.
    Plix_free_ssl_config(&dest);
    return ok;
  });
}

TEST_F(SslGen, LookupFindsTheStoredSessionIgnoringHostCase) {
  ASSERT_EQ(Plix_ssl_initsessions(data_, 5), PLIXE_OK);
  Connection* upper = connection("WWW.EXAMPLE.COM", 443);
  SSL_SESSION* s = SSL_SESSION_new();
  // A stored session belongs to the cache, so the test does not free it.
  ASSERT_EQ(Plix_ssl_addsessionid(upper, s, 0), PLIXE_OK);

  Connection* lower = connection("www.example.com", 443);
  ssl_session_st* found = nullptr;
  EXPECT_FALSE(Plix_ssl_getsessionid(lower, &found, nullptr));
  EXPECT_EQ(found, s);

  Connection* other_port = connection("www.example.com", 8443);
  EXPECT_TRUE(Plix_ssl_getsessionid(other_port, &found, nullptr));
  // found still held s from the earlier hit, so null here proves that a miss clears the output.
  EXPECT_EQ(found, nullptr);

  // With the cache switched off nothing is ever found.
  lower->ssl_config.sessionid = false;
  // Reset by hand so that the check below does not rest on what the previous lookup left.
  found = nullptr;
  EXPECT_TRUE(Plix_ssl_getsessionid(lower, &found, nullptr));
  EXPECT_EQ(found, nullptr);
}

TEST_F(SslGen, DifferentCaFilesNeverShareASession) {
  ASSERT_EQ(Plix_ssl_initsessions(data_, 5), PLIXE_OK);
  Connection* a = connection("host", 443, "/ca/one.pem");
  ASSERT_EQ(Plix_ssl_addsessionid(a, SSL_SESSION_new(), 0), PLIXE_OK);
  ssl_session_st* found = nullptr;
  EXPECT_TRUE(Plix_ssl_getsessionid(connection("host", 443, "/ca/two.pem"), &found,
                                    nullptr));
  // The same path in other letter case still hits, which shows that the miss above came from the
  // different file name and not from a failed store.
  EXPECT_FALSE(Plix_ssl_getsessionid(connection("host", 443, "/CA/ONE.PEM"), &found,
                                     nullptr));
}

TEST_F(SslGen, OneSlotKeepsOnlyTheNewestHost) {
  ASSERT_EQ(Plix_ssl_initsessions(data_, 1), PLIXE_OK);
  Connection* a = connection("a", 443);
  Connection* b = connection("b", 443);
  SSL_SESSION* sb = SSL_SESSION_new();
  ASSERT_EQ(Plix_ssl_addsessionid(a, SSL_SESSION_new(), 0), PLIXE_OK);
  ASSERT_EQ(Plix_ssl_addsessionid(b, sb, 0), PLIXE_OK);
  ssl_session_st* found = nullptr;
  // Storing b had to reuse the only slot, so a misses although it was never removed explicitly.
  EXPECT_TRUE(Plix_ssl_getsessionid(a, &found, nullptr));
  EXPECT_FALSE(Plix_ssl_getsessionid(b, &found, nullptr));
  EXPECT_EQ(found, sb);
}

TEST_F(SslGen, AFullCacheEvictsTheLowestAge) {
  ASSERT_EQ(Plix_ssl_initsessions(data_, 3), PLIXE_OK);
  Connection* a = connection("a", 443);
  Connection* b = connection("b", 443);
  Connection* c = connection("c", 443);
  Connection* d = connection("d", 443);
  for (Connection* conn : {a, b, c})
    ASSERT_EQ(Plix_ssl_addsessionid(conn, SSL_SESSION_new(), 0), PLIXE_OK);
  // Every slot was stored with age 1; hits raise a and c, leaving b oldest.
  ssl_session_st* found = nullptr;
  ASSERT_FALSE(Plix_ssl_getsessionid(a, &found, nullptr));
  ASSERT_FALSE(Plix_ssl_getsessionid(c, &found, nullptr));
  // All three slots are taken, so this fourth store must push one out. With a and c raised by
  // their hits, b has the lowest age and loses its slot to d.
  ASSERT_EQ(Plix_ssl_addsessionid(d, SSL_SESSION_new(), 0), PLIXE_OK);

  EXPECT_FALSE(Plix_ssl_getsessionid(a, &found, nullptr));
  EXPECT_TRUE(Plix_ssl_getsessionid(b, &found, nullptr));
  EXPECT_FALSE(Plix_ssl_getsessionid(c, &found, nullptr));
  EXPECT_FALSE(Plix_ssl_getsessionid(d, &found, nullptr));
}

TEST_F(SslGen, TheCacheSizeIsFixedByTheFirstTransfer) {
  ASSERT_EQ(Plix_ssl_initsessions(data_, 2), PLIXE_OK);
  // The second call succeeds but leaves the two slots alone; asking for 50 is not an error.
  ASSERT_EQ(Plix_ssl_initsessions(data_, 50), PLIXE_OK);
  EXPECT_EQ(data_->ssl_session_slots, 2);
}

TEST_F(SslGen, RemovingDropsExactlyThatSession) {
  ASSERT_EQ(Plix_ssl_initsessions(data_, 5), PLIXE_OK);
  Connection* a = connection("a", 443);
  Connection* b = connection("b", 443);
  SSL_SESSION* sa = SSL_SESSION_new();
  ASSERT_EQ(Plix_ssl_addsessionid(a, sa, 0), PLIXE_OK);
  ASSERT_EQ(Plix_ssl_addsessionid(b, SSL_SESSION_new(), 0), PLIXE_OK);
  // After this call sa must not be used again, as the cache held the session. The lookup of b
  // below shows that its neighbour stays.
  Plix_ssl_delsessionid(a, sa);
  ssl_session_st* found = nullptr;
  EXPECT_TRUE(Plix_ssl_getsessionid(a, &found, nullptr));
  EXPECT_FALSE(Plix_ssl_getsessionid(b, &found, nullptr));
}

TEST_F(SslGen, FailedStoresReportNoMemoryAndLeakNothing) {
  // Each run uses a handle of its own so that every block it made is gone
  // once the handle is closed.
  plixtest::walk_allocation_failures([&] {
    EasyHandle* data = nullptr;
    // With no handle there is nothing to close, so the run ends here as failed.
    if (Plix_open(&data) != PLIXE_OK) return false;
    bool ok = Plix_ssl_initsessions(data, 2) == PLIXE_OK;
    Connection conn;
    std::memset(&conn, 0, sizeof conn);
    conn.owner = data;
    char host[] = "host";
    conn.target.name = conn.target.display = host;
    conn.remote_port = 443;
    char ca[] = "/etc/ca.pem";
    // The text is borrowed from a local array, so this connection's configuration is never freed;
    // the cache keeps its own clone.
    conn.ssl_config.CAfile = ca;
    conn.ssl_config.sessionid = true;
    if (ok) {
      SSL_SESSION* s = SSL_SESSION_new();
      PLIXcode rc = Plix_ssl_addsessionid(&conn, s, 0);
      if (rc == PLIXE_OK) {
        ssl_session_st* found = nullptr;
        EXPECT_FALSE(Plix_ssl_getsessionid(&conn, &found, nullptr));
        EXPECT_EQ(found, s);
      } else {
        EXPECT_EQ(rc, PLIXE_NO_MEMORY);
        // Without the name nothing was stored; without the clone the slot
        // holds the session but no configuration texts.
        SessionCacheEntry& slot = data->ssl_sessions[1];
        // Decides who frees the session: if the slot holds it, closing the handle releases it;
        // otherwise it still belongs to the test. Freeing it in both places would be a double
        // free, in neither a leak.
        if (slot.sessionid) {
          EXPECT_EQ(slot.sessionid, s);
          EXPECT_EQ(slot.ssl_config.CAfile, nullptr);
        } else {
          SSL_SESSION_free(s);
        }
        ok = false;
      }
    }
    // Reached even when sizing the cache or storing failed, so each opened handle is closed before
    // the run reports its result.
    Plix_close(data);
    return ok;
  });
}

}  // namespace
