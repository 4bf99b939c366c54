/*
 * Checks that moving an OwnedSchema holding an Int32 schema leaves the source invalid, while the
 * target keeps the schema with format string "i".
 */
#include <gtest/gtest.h>

#include <cstring>

#include "dravon/arrow/c_data.hpp"

namespace dravon::arrow {
namespace {

TEST(ArrowCData, OwnerReleasesOnceAndMoves) {
  OwnedSchema a;
  ArrowSchemaInit(a.get());
  ASSERT_EQ(ArrowSchemaSetType(a.get(), NANOARROW_TYPE_INT32), NANOARROW_OK);
  ASSERT_TRUE(a.valid());
  OwnedSchema b(std::move(a));
  EXPECT_FALSE(a.valid());
  ASSERT_TRUE(b.valid());
  EXPECT_STREQ(b->format, "i");
}

}  // namespace
}  // namespace dravon::arrow
