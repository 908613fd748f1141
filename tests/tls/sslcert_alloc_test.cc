// The chain report with each of its allocations failed in turn: every
// failure answers PLIXE_NO_MEMORY, leaves no certificate with a partial
// list and leaks nothing once the report is released.

#include <gtest/gtest.h>

#include <string>

#include "alloc_fault.h"
#include "cert_factory.h"
#include "core/connection.h"
#include "easy_handle.h"
#include "plix/plix.h"
#include "tls/sslcert.h"
#include "tls/sslgen.h"

namespace {

using certtest::CertPtr;
using certtest::CertRecipe;

class SslcertAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(plixtest::install_counting_allocator());
    CertRecipe ca;
    ca.subject = certtest::cn("Alloc CA");
    ca.ca = true;
    ca.serial_hex = "0102030405060708";  // the long serial form
    ca_ = certtest::make_cert(ca, certtest::ec_key());
    CertRecipe leaf;
    leaf.subject = certtest::cn("localhost");
    leaf.has_san = true;
    leaf.san_dns = {"localhost"};
    leaf_ = certtest::make_cert(leaf, certtest::rsa_key(), ca_.get(),
                                certtest::ec_key());
    ASSERT_TRUE(ca_ && leaf_);
  }

  // A failed run keeps a consistent report: each list is complete (ends
  // with the PEM entry) or absent.
  static void expect_consistent(const plix_certinfo& certs) {
    for (int i = 0; i < certs.num_of_certs; ++i) {
      const plix_slist* list = certs.certinfo[i];
      if (!list) continue;
      EXPECT_EQ(std::string(list->data).rfind("Subject:", 0), 0u);
      while (list->next) list = list->next;
      EXPECT_EQ(std::string(list->data).rfind("Cert:", 0), 0u) << i;
    }
  }

  CertPtr ca_;
  CertPtr leaf_;
};

TEST_F(SslcertAllocTest, ChainReport) {
  certtest::TlsPair pair(leaf_.get(), certtest::rsa_key(), {ca_.get()},
                         ca_.get());
  ASSERT_TRUE(pair.ok()) << pair.error();
  certtest::FakeConnection fake("localhost");
  long clean = plixtest::walk_allocation_failures([&] {
    PLIXcode result = Plix_ossl_certchain(&fake.conn, pair.client());
    if (result != PLIXE_OK) {
      EXPECT_EQ(result, PLIXE_NO_MEMORY);
      expect_consistent(fake.data->certs);
    } else {
      EXPECT_EQ(fake.data->certs.num_of_certs, 2);
    }
    Plix_ssl_free_certinfo(fake.data);
    return result == PLIXE_OK;
  });
  // Two allocations per entry, more than ten entries per certificate.
  EXPECT_GT(clean, 40);
}

TEST_F(SslcertAllocTest, ExaminationWithReport) {
  certtest::TlsPair pair(leaf_.get(), certtest::rsa_key(), {ca_.get()},
                         ca_.get());
  ASSERT_TRUE(pair.ok()) << pair.error();
  certtest::FakeConnection fake("localhost");
  fake.data->ssl_config.certinfo = true;
  fake.conn.ssl_config.verifypeer = 1;
  fake.conn.ssl_config.verifyhost = 2;
  fake.conn.ssl[0].handle = pair.client();
  plixtest::walk_allocation_failures([&] {
    fake.conn.ssl[0].connecting_state = ssl_connect_3;
    PLIXcode result = Plix_ossl_servercert(&fake.conn, 0, true);
    if (result != PLIXE_OK) {
      EXPECT_EQ(result, PLIXE_NO_MEMORY);
    }
    EXPECT_EQ(fake.conn.ssl[0].connecting_state == ssl_connect_done,
              result == PLIXE_OK);
    Plix_ssl_free_certinfo(fake.data);
    return result == PLIXE_OK;
  });
}

}  // namespace
