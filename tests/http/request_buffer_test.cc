// The request buffer: appends keep every byte and the terminating NUL
// across growth, and a failing append releases the buffer and clears the
// caller's pointer (so composing code can return at once).

#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "http/request_buffer.h"

namespace {

TEST(RequestBuffer, GrowsAndStaysTerminated) {
  RequestBuffer* buffer = request_buffer_new();
  ASSERT_NE(buffer, nullptr);
  std::string expected;
  for (int i = 0; i < 200; ++i) {
    std::string piece = "line " + std::to_string(i) + "\r\n";
    ASSERT_EQ(request_buffer_add(&buffer, piece.data(), piece.size()), PLIXE_OK);
    expected += piece;
    ASSERT_EQ(std::string(buffer->data), expected);
    ASSERT_LT(buffer->size_used, buffer->size_max);
  }
  ASSERT_EQ(request_buffer_addf(&buffer, "%s %lld %x", "n", 1234567890123LL, 255u),
            PLIXE_OK);
  expected += "n 1234567890123 ff";
  EXPECT_EQ(std::string(buffer->data, buffer->size_used), expected);
  EXPECT_EQ(buffer->size_used, expected.size());
  request_buffer_free(buffer);
}

// Numbers written without the formatter read as the formatter's "%lld"
// and "%llx" would write them, the extremes included.
TEST(RequestBuffer, NumbersAsTheFormatterWritesThem) {
  const long long decimals[] = {0, 7, 10, -1, -10, 1024, 65535, 1234567890123LL,
                                LLONG_MAX, LLONG_MIN};
  const unsigned long long hexes[] = {0, 9, 10, 15, 16, 0xabcdef, 65536, ULLONG_MAX};
  for (long long value : decimals) {
    RequestBuffer* buffer = request_buffer_new();
    ASSERT_EQ(request_buffer_add_decimal(&buffer, value), PLIXE_OK);
    char* expected = plix_maprintf("%lld", value);
    EXPECT_STREQ(buffer->data, expected) << value;
    plix_free(expected);
    request_buffer_free(buffer);
  }
  for (unsigned long long value : hexes) {
    RequestBuffer* buffer = request_buffer_new();
    ASSERT_EQ(request_buffer_add_text(&buffer, "x"), PLIXE_OK);
    ASSERT_EQ(request_buffer_add_hex(&buffer, value), PLIXE_OK);
    char* expected = plix_maprintf("x%llx", value);
    EXPECT_STREQ(buffer->data, expected) << value;
    plix_free(expected);
    request_buffer_free(buffer);
  }
}

// Formatted text goes straight into the room a buffer has when it fits,
// and through a grown buffer when it does not: every split of a small
// buffer's room between old bytes and new text, across the boundary where
// the text just fits, keeps every byte and the NUL.
TEST(RequestBuffer, FormattedTextAtEveryFillOfTheRoom) {
  for (std::size_t before = 0; before <= 40; ++before) {
    for (std::size_t length = 0; length <= 90; ++length) {
      SCOPED_TRACE(testing::Message() << before << " bytes, then " << length);
      RequestBuffer* buffer = request_buffer_new();
      ASSERT_NE(buffer, nullptr);
      const std::string head(before, 'h');
      ASSERT_EQ(request_buffer_add(&buffer, head.data(), head.size()), PLIXE_OK);
      const std::string text(length, static_cast<char>('a' + length % 26));
      ASSERT_EQ(request_buffer_addf(&buffer, "%s|%d", text.c_str(), 7), PLIXE_OK);
      const std::string expected = head + text + "|7";
      ASSERT_EQ(std::string(buffer->data, buffer->size_used), expected);
      ASSERT_EQ(buffer->data[buffer->size_used], '\0');
      ASSERT_LT(buffer->size_used, buffer->size_max);
      request_buffer_free(buffer);
    }
  }
}

TEST(RequestBuffer, EmbeddedNulBytesAreKept) {
  RequestBuffer* buffer = request_buffer_new();
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(request_buffer_add(&buffer, "a\0b", 3), PLIXE_OK);
  EXPECT_EQ(std::string(buffer->data, buffer->size_used), std::string("a\0b", 3));
  request_buffer_free(buffer);
}

TEST(RequestBuffer, LengthBeyondThirtyTwoBitsReleasesTheBuffer) {
  RequestBuffer* buffer = request_buffer_new();
  ASSERT_NE(buffer, nullptr);
  ASSERT_EQ(request_buffer_add(&buffer, "GET ", 4), PLIXE_OK);
  // The bytes are never read: the size check comes first.
  EXPECT_EQ(request_buffer_add(&buffer, "x", std::size_t{1} << 31), PLIXE_NO_MEMORY);
  EXPECT_EQ(buffer, nullptr);
  EXPECT_EQ(request_buffer_add(&buffer, "x", 1), PLIXE_NO_MEMORY);
}

}  // namespace
