#include <gtest/gtest.h>

#include "dravon/decode/field_path.hpp"

using dravon::decode::FieldPathTrie;

TEST(FieldPathTrie, SelectionTable) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> selected;
    std::vector<std::string> refused;
  };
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
