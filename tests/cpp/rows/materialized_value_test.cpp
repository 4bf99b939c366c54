/*
 * Tests for MaterializedValue, a row built by a fixed call order and read back through ValueRef
 * views. Each value is pushed, or each container opened, and then count_child is called on its
 * parent. Containers are closed innermost first. The row also carries a seal on its root that
 * marks one finished, unchanged row: any later edit clears it, and it travels with moves.
 */
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "dravon/arrow/batch_builder.hpp"
#include "dravon/arrow/record_batch.hpp"
#include "dravon/arrow/schema_mapping.hpp"
#include "dravon/batch/published.hpp"
#include "dravon/decode/materialized_value.hpp"
#include "dravon/decode/materializer.hpp"

namespace dravon::decode {
namespace {

// Builds {a: 1, s: {x: "hi", l: [1.5, null]}, arr: <f32 x2>, b: bytes} and
// reads it back through views, after the arena has had to grow.
TEST(MaterializedValue, BuildsAndReadsNestedRow) {
  MaterializedValue row;
  // Two rounds around clear(): the second checks that reuse leaves nothing from the first round
  // visible.
  for (int round = 0; round < 2; ++round) {
    row.clear();
    auto root = row.open_container(ValueKind::Struct, "");
    row.push_int("a", -1);
    row.count_child(root);
    // count_child(root) right after opening s makes s a member of root, while s's own members are
    // counted on s.
    auto s = row.open_container(ValueKind::Struct, "s");
    row.count_child(root);
    row.push_string("x", std::string(1000, 'h'));
    row.count_child(s);
    auto l = row.open_container(ValueKind::List, "l");
    row.count_child(s);
    row.push_float("", 1.5);
    row.count_child(l);
    row.push_null("");
    row.count_child(l);
    row.close_container(l);
    row.close_container(s);
    // Eight zero bytes read as f32 give numeric_len 2 (8 / 4).
    ByteBuffer f32(8, 0);
    row.push_numeric_array_owned("arr", NumericKind::f32, std::move(f32));
    row.count_child(root);
    const std::uint8_t b[3] = {1, 2, 3};
    row.push_bytes("b", b);
    row.count_child(root);
    row.close_container(root);

    ValueRef r = row.root();
    ASSERT_EQ(r.kind(), ValueKind::Struct);
    EXPECT_EQ(r.size(), 4u);
    std::vector<std::string> names;
    for (ValueRef m : r) names.emplace_back(m.name());
    EXPECT_EQ(names, (std::vector<std::string>{"a", "s", "arr", "b"}));
    EXPECT_EQ(r.member("a").as_int(), -1);
    ValueRef sv = r.member("s");
    EXPECT_EQ(sv.member("x").as_string().size(), 1000u);
    ValueRef lv = sv.member("l");
    ASSERT_EQ(lv.size(), 2u);
    auto it = lv.begin();
    EXPECT_EQ((*it).as_float(), 1.5);
    ++it;
    EXPECT_EQ((*it).kind(), ValueKind::Null);
    ++it;
    EXPECT_TRUE(it == lv.end());
    EXPECT_EQ(r.member("arr").numeric_len(), 2u);
    EXPECT_EQ(r.member("b").as_bytes().size(), 3u);
    // A missing member gives an invalid ref rather than failing.
    EXPECT_FALSE(r.member("zz").valid());
  }
}

// A seal names one complete row: every seal differs, any change drops it,
// and it moves with the values.
TEST(MaterializedValue, SealsNameOneUnchangedRow) {
  const auto sealed = [] {
    MaterializedValue row;
    const auto root = row.open_container(ValueKind::Struct, "");
    row.push_int("a", 1);
    row.count_child(root);
    row.close_container(root);
    row.seal();
    return row;
  };
  MaterializedValue first = sealed();
  MaterializedValue second = sealed();
  // A never-sealed value reports 0, so 0 is the "no seal" answer in every check below.
  EXPECT_EQ(MaterializedValue().root().sealed_row(), 0u);
  EXPECT_NE(first.root().sealed_row(), 0u);
  EXPECT_NE(first.root().sealed_row(), second.root().sealed_row());
  EXPECT_EQ((*first.root().begin()).sealed_row(), 0u) << "only the root carries the seal";

  const std::uint64_t seal = first.root().sealed_row();
  // Moving carries the seal to the target, and the moved-from value reports 0.
  MaterializedValue moved(std::move(first));
  EXPECT_EQ(moved.root().sealed_row(), seal);
  EXPECT_EQ(first.root().sealed_row(), 0u);
  second = std::move(moved);
  EXPECT_EQ(second.root().sealed_row(), seal);
  EXPECT_EQ(moved.root().sealed_row(), 0u);

  const std::vector<std::pair<const char*, std::function<void(MaterializedValue&)>>> changes = {
      {"clear", [](MaterializedValue& r) { r.clear(); }},
      {"a value", [](MaterializedValue& r) { r.push_null("n"); }},
      {"a time", [](MaterializedValue& r) { r.push_time("t", 1, 2); }},
      {"a container", [](MaterializedValue& r) { r.open_container(ValueKind::List, "l"); }},
      {"a member count", [](MaterializedValue& r) { r.count_child(0); }},
      {"a container's end", [](MaterializedValue& r) { r.close_container(0); }},
  };
  // Each change runs on a freshly sealed row. clear() leaves the row empty, so the root is checked
  // only when something remains.
  for (const auto& [what, change] : changes) {
    SCOPED_TRACE(what);
    MaterializedValue row = sealed();
    change(row);
    if (!row.empty()) {
      EXPECT_EQ(row.root().sealed_row(), 0u);
    }
    // Sealing again after any change gives a nonzero seal.
    row.seal();
    if (!row.empty()) {
      EXPECT_NE(row.root().sealed_row(), 0u);
    }
  }
}

}  // namespace
}  // namespace dravon::decode
