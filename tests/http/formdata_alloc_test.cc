// Allocation failures while a form is added, built and freed: every one
// gives the out-of-memory result and leaks nothing, and a form that was
// built and freed leaves no block behind.

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "alloc_fault.h"
#include "http/formdata.h"
#include "plix/plix.h"

namespace {

TEST(FormAlloc, AddBuildAndFree) {
  ASSERT_TRUE(plixtest::install_counting_allocator());
  ASSERT_EQ(plix_global_init(0), PLIXE_OK);
  const std::string path = std::string(::testing::TempDir()) + "form_alloc.txt";
  FILE* fp = std::fopen(path.c_str(), "wb");
  std::fputs("data", fp);
  std::fclose(fp);

  const long before = plixtest::live_blocks();
  long clean = plixtest::walk_allocation_failures([&] {
    plix_httppost* first = nullptr;
    plix_httppost* last = nullptr;
    bool ok = plix_formadd(&first, &last, PLIXFORM_NAME, "a", PLIXFORM_CONTENTS,
                           "b", PLIXFORM_END) == PLIX_FORMADD_OK;
    ok = ok && plix_formadd(&first, &last, PLIXFORM_NAME, "f", PLIXFORM_FILE,
                            path.c_str(), PLIXFORM_FILE, path.c_str(),
                            PLIXFORM_CONTENT_TYPE, "text/x", PLIXFORM_FILENAME,
                            "shown", PLIXFORM_END) == PLIX_FORMADD_OK;
    // A name and a file name that need escaping.
    ok = ok && plix_formadd(&first, &last, PLIXFORM_NAME, "q\"", PLIXFORM_FILE,
                            path.c_str(), PLIXFORM_FILENAME, "line\nbreak",
                            PLIXFORM_END) == PLIX_FORMADD_OK;
    if (ok) {
      FormItem* items = nullptr;
      plix_off_t size = 0;
      PLIXcode r = Plix_getFormData(&items, first, nullptr, &size);
      if (r != PLIXE_OK) {
        EXPECT_EQ(r, PLIXE_NO_MEMORY);
        EXPECT_EQ(items, nullptr);
        ok = false;
      }
      Plix_formclean(&items);
    }
    plix_formfree(first);
    return ok;
  });
  EXPECT_GT(clean, 10);
  EXPECT_EQ(plixtest::live_blocks(), before);
  std::remove(path.c_str());
  plix_global_cleanup();
}

}  // namespace
