#include "client/connection/records/latin1_text.h"

#include <gtest/gtest.h>

namespace kq {
namespace {

TEST(Latin1TextTest, TakesOnlyCharactersUpToFf) {
  EXPECT_EQ(encodeLatin1("GET /generate_204 HTTP/1.1\r\n"), "GET /generate_204 HTTP/1.1\r\n");
  EXPECT_EQ(encodeLatin1("caf\xC3\xA9 \xC2\xA0"), std::string("caf\xE9 \xA0"));
  EXPECT_FALSE(encodeLatin1("\xE4\xB8\xAD"));  // U+4E2D
  EXPECT_FALSE(encodeLatin1("\xC3"));          // cut sequence
  EXPECT_FALSE(encodeLatin1("\xC1\x81"));      // over-long form of "A"
}

}  // namespace
}  // namespace kq
