// Allocation failures while a response's headers are read: growing the
// header buffer for a long line, copying Content-Type and Location, and
// copying the Location into the next URL. Each failure gives
// PLIXE_NO_MEMORY and leaks nothing; the growth failure says so.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "alloc_fault.h"
#include "support/memory.h"
#include "transfer_harness.h"

namespace {

using plixtest::TransferHarness;

TEST(HeaderParseAlloc, EveryAllocationOfAResponse) {
  ASSERT_TRUE(plixtest::install_counting_allocator());
  TransferHarness t;
  ASSERT_TRUE(t.ok());
  plix_easy_setopt(t.handle(), PLIXOPT_FOLLOWLOCATION, 1L);
  // The long line arrives in two reads, so that it is collected in the
  // header buffer (a whole line of no interpreted header is not copied).
  const std::vector<std::string> response = {
      "HTTP/1.1 302 Found\r\nContent-Type: text/html\r\nX-Long: ",
      std::string(600, 'a') + "\r\nLocation: /next\r\nContent-Length: 0\r\n\r\n"};
  int growth_failures = 0;

  long clean = plixtest::walk_allocation_failures([&] {
    // Each run starts with a header buffer of the initial size, so that
    // the long line makes it grow.
    EasyHandle* data = t.data();
    void* initial = Plix_crealloc(data->headerbuff, 256);
    if (!initial) return false;
    data->headerbuff = static_cast<char*>(initial);
    data->headersize = 256;
    t.reset();
    t.begin();
    plixtest::Outcome o = t.run(response, false);
    TransferState& k = data->req;
    std::string newurl = k.newurl ? k.newurl : "";
    Plix_cfree(k.newurl);
    Plix_cfree(k.location);
    k.newurl = k.location = nullptr;
    std::string content_type = data->info.contenttype ? data->info.contenttype : "";
    Plix_cfree(data->info.contenttype);  // the handle's, until the next request
    data->info.contenttype = nullptr;
    if (o.result == PLIXE_NO_MEMORY) {
      if (o.error == "Failed to alloc memory for big header!") ++growth_failures;
      return false;
    }
    EXPECT_EQ(o.result, PLIXE_OK);
    EXPECT_EQ(newurl, "/next");
    EXPECT_EQ(content_type, "text/html");
    return o.result == PLIXE_OK;
  });
  // Buffer reset, growth, Content-Type, Location, next URL.
  EXPECT_EQ(clean, 5);
  EXPECT_EQ(growth_failures, 1);
}

}  // namespace
