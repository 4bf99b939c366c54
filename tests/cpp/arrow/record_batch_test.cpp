/*
 * Builds record batches from separately made columns and reads them back as JSON. A uint64 column
 * made from a moved vector keeps that vector's storage, a nullable int64 column turns nullopt
 * entries into nulls, and make_record_batch joins the columns under a struct schema of matching
 * fields. A wrong field count, row count or buffer layout comes back as error text instead of a
 * batch.
 */
#include "dravon/arrow/record_batch.hpp"

#include <gtest/gtest.h>

#include "arrow/arrow_test_util.hpp"

namespace dravon::arrow {
namespace {

using arrow_test::values_of;
using nlohmann::json;

// EXPECT rather than ASSERT because gtest's ASSERT macros can only be used in functions returning
// void; each child gets its type, then its name.
OwnedSchema struct_schema(std::vector<std::pair<const char*, ArrowType>> fields) {
  OwnedSchema s;
  ArrowSchemaInit(s.get());
  EXPECT_EQ(ArrowSchemaSetTypeStruct(s.get(), static_cast<std::int64_t>(fields.size())), NANOARROW_OK);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    EXPECT_EQ(ArrowSchemaSetType(s->children[i], fields[i].second), NANOARROW_OK);
    EXPECT_EQ(ArrowSchemaSetName(s->children[i], fields[i].first), NANOARROW_OK);
  }
  return s;
}

TEST(RecordBatch, ColumnsOfTheCursor) {
  const OwnedSchema schema = struct_schema({{"_row", NANOARROW_TYPE_UINT64}, {"_index", NANOARROW_TYPE_INT64}});
  // Truncating the same three rows to 0 also checks that an empty batch is built and reads back as
  // an empty array.
  for (std::size_t n : {0, 3}) {
    SCOPED_TRACE(n);
    std::vector<std::uint64_t> rows = {10, 11, 12};
    std::vector<std::optional<std::int64_t>> times = {-5, std::nullopt, 7};
    rows.resize(n);
    times.resize(n);
    // The pointer is taken before the move so it can be compared with the data buffer; the check
    // is skipped for n 0 because an empty vector's data pointer says nothing about ownership.
    const std::uint64_t* storage = rows.data();
    auto row_numbers = make_uint64_array(std::move(rows));
    ASSERT_TRUE(row_numbers.ok()) << row_numbers.error();
    if (n != 0) {
      EXPECT_EQ(row_numbers.value()->buffers[1], storage);  // taken, not copied
    }
    auto stamps = make_nullable_int64_array(times);
    ASSERT_TRUE(stamps.ok()) << stamps.error();
    // One nullopt among three entries gives null_count 1.
    EXPECT_EQ(stamps.value()->null_count, n == 0 ? 0 : 1);
    std::vector<OwnedArray> columns;
    columns.push_back(std::move(row_numbers).value());
    columns.push_back(std::move(stamps).value());
    auto batch = make_record_batch(*schema.get(), std::move(columns), static_cast<std::int64_t>(n));
    ASSERT_TRUE(batch.ok()) << batch.error();
    // The second row's null _index is left out of its object.
    const json want = json::parse(R"([{"_row":10,"_index":-5},{"_row":11},{"_row":12,"_index":7}])");
    EXPECT_EQ(values_of(*schema.get(), *batch->get()), n == 0 ? json::array() : want);
  }
}

TEST(RecordBatch, ColumnsThatDisagreeWithTheSchema) {
  const OwnedSchema schema = struct_schema({{"a", NANOARROW_TYPE_UINT64}});
  const auto column = [] { return std::move(make_uint64_array({1, 2})).value(); };
  struct Case {
    const char* what;
    const OwnedSchema* schema;
    std::int64_t rows;
    int columns;
    std::string want;
  };
  const OwnedSchema wrong_type = struct_schema({{"a", NANOARROW_TYPE_STRING}});
  // A string column needs three buffers (validity, offsets, data) while a uint64 column has two,
  // so the third case fails in layout validation before any value is read.
  const std::vector<Case> cases = {
      {"too few columns", &schema, 2, 0, "the schema has 1 fields but 0 columns were given"},
      {"rows differ", &schema, 3, 1, "column 0 has 2 rows, the batch 3"},
      {"type differs", &wrong_type, 2, 1, "Expected array with 3 buffer(s) but found 2 buffer(s)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<OwnedArray> columns;
    for (int i = 0; i < c.columns; ++i) columns.push_back(column());
    auto r = make_record_batch(*c.schema->get(), std::move(columns), c.rows);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.want);
  }
}

}  // namespace
}  // namespace dravon::arrow
