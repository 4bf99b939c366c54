/*
 * Table-driven checks of which dotted paths a FieldPathTrie built from a list of paths selects.
 * Every ancestor and every descendant of a listed path is selected. Segments split only at full
 * stops, and empty segments count as segments. A second test builds a trie from two hundred
 * thousand full stops, so that building, lookup, moving and teardown all meet a chain that deep.
 */
#include <gtest/gtest.h>

#include "dravon/decode/field_path.hpp"

using dravon::decode::FieldPathTrie;

TEST(FieldPathTrie, SelectionTable) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> selected;
    std::vector<std::string> refused;
  };
  // Reading the rows: no paths selects nothing, and an empty path selects everything. "ab" is
  // refused under "a" because matching is by whole segments, and "Pose" is refused for "pose"
  // because names are case-sensitive.
  const Case cases[] = {
      {{}, {}, {"a", "", "a.b"}},
      {{"", "x"}, {"a", "", "a.b", "zz.y"}, {}},
      {{"a"}, {"a", "a.b", "a.b.c"}, {"ab", "b", ""}},
      {{"a.b"}, {"a", "a.b", "a.b.c"}, {"a.c", "b"}},
      {{"a", "a.b"}, {"a", "a.b", "a.c", "a.b.c"}, {"b"}},
      {{"a.b", "a.b"}, {"a", "a.b"}, {"a.c"}},
      {{"a."}, {"a", "a.", "a..x"}, {"a.b"}},
      {{".a"}, {"", ".a", ".a.b"}, {"a", ".b"}},
      {{"a..b"}, {"a", "a.", "a..b"}, {"a.b"}},
      {{"Pose"}, {"Pose"}, {"pose"}},
      {{"pose.position.x"},
       {"pose", "pose.position", "pose.position.x", "pose.position.x.y"},
       {"pose.orientation", "header", "pose.position.y"}},
  };
  for (const Case& c : cases) {
    FieldPathTrie trie = FieldPathTrie::build(c.paths);
    for (const auto& p : c.selected) EXPECT_TRUE(trie.selects(p)) << p;
    for (const auto& p : c.refused) EXPECT_FALSE(trie.selects(p)) << p;
  }
}

TEST(FieldPathTrie, PathOfManyFullStopsBuildsSelectsAndTearsDown) {
  // Every full stop adds one level: two hundred thousand empty segments make a chain
  // that deep, which must neither overflow the stack nor fail to select.
  const std::string dots(200'000, '.');
  {
    FieldPathTrie trie = FieldPathTrie::build({dots});
    EXPECT_TRUE(trie.selects(""));
    EXPECT_TRUE(trie.selects(dots));
    EXPECT_TRUE(trie.selects(dots + ".x"));
    EXPECT_FALSE(trie.selects("a"));
    // The moved-to trie must still answer, and a path seven dots shorter is selected as an
    // ancestor of the listed one.
    FieldPathTrie moved = std::move(trie);
    EXPECT_TRUE(moved.selects(dots.substr(7)));
  }
}
