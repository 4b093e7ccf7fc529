// The in-memory tree model of the quillstore stand-in.
#include "quillstore/tree.h"

#include <gtest/gtest.h>
#include <string>

namespace {

using quill::Tree;

TEST(Tree, MissingNodesReadEmpty) {
  Tree t;
  EXPECT_EQ(t.get("/runtime/corvane/slave_list/cnt"), "");
  EXPECT_FALSE(t.exists("/runtime"));
  ASSERT_EQ(t.set("/runtime/corvane/slave_list/cnt", "3"), quill::kTreeOk);
  EXPECT_EQ(t.get("/runtime/corvane/slave_list/cnt"), "3");
  EXPECT_EQ(t.get("/runtime/corvane/slave_list/cnt:1"), "3");   // a plain name is name:1
  EXPECT_EQ(t.get("//runtime/corvane//slave_list/cnt/"), "3");  // empty steps are ignored
  EXPECT_TRUE(t.exists("/runtime/corvane"));                    // created on the way
  EXPECT_EQ(t.get("/runtime/corvane"), "");
  EXPECT_EQ(t.get("/runtime/corvane/slave_list/cnt:2"), "");
}

TEST(Tree, SettingEntryNCreatesTheMissingEarlierEntries) {
  Tree t;
  ASSERT_EQ(t.set("/l/entry:3/mac", "c"), quill::kTreeOk);
  EXPECT_TRUE(t.exists("/l/entry:1"));
  EXPECT_TRUE(t.exists("/l/entry:2"));
  EXPECT_FALSE(t.exists("/l/entry:1/mac"));
  EXPECT_EQ(t.get("/l/entry:3/mac"), "c");
  EXPECT_FALSE(t.exists("/l/entry:4"));
  ASSERT_EQ(t.set("/l/entry:1/mac", "a"), quill::kTreeOk);
  EXPECT_EQ(t.get("/l/entry/mac"), "a");
  EXPECT_EQ(t.node_count(), 6u);  // l, 3 entries, 2 macs
}

TEST(Tree, DelRemovesSubtreeAndLaterSiblingsMoveDown) {
  Tree t;
  const char* macs[] = {"a", "b", "c"};
  for (int n = 1; n <= 3; ++n) {
    std::string e = "/l/entry:" + std::to_string(n);
    t.set(e + "/mac", macs[n - 1]);
    t.set(e + "/rssi", "50");
  }
  t.set("/l/cnt", "3");
  size_t bytes_before = t.byte_count();
  ASSERT_EQ(t.del("/l/entry:2"), quill::kTreeOk);
  EXPECT_EQ(t.get("/l/entry:1/mac"), "a");
  EXPECT_EQ(t.get("/l/entry:2/mac"), "c");
  EXPECT_FALSE(t.exists("/l/entry:3"));
  EXPECT_EQ(t.get("/l/cnt"), "3");  // siblings of other names are untouched
  EXPECT_EQ(t.byte_count(), bytes_before - (5 + 3 + 1 + 4 + 2));  // entry, mac, b, rssi, 50
  EXPECT_EQ(t.del("/l/entry:9"), quill::kTreeOk);                 // absent: nothing to do
  EXPECT_EQ(t.del("/nothing/here"), quill::kTreeOk);
  ASSERT_EQ(t.del("/l"), quill::kTreeOk);
  EXPECT_EQ(t.node_count(), 0u);
  EXPECT_EQ(t.byte_count(), 0u);
}

TEST(Tree, ChildrenKeepInsertionOrderInDump) {
  Tree t;
  t.set("/r/c/zeta", "1");
  t.set("/r/c/alpha", "two words");
  t.set("/r/c/entry:2/mac", "m2");
  t.set("/r/c/entry:1/mac", "m1");
  t.set("/r/other", "");
  EXPECT_EQ(t.dump("/r/c"),
            "c = \n"
            "  zeta = 1\n"
            "  alpha = two words\n"
            "  entry:1 = \n"
            "    mac = m1\n"
            "  entry:2 = \n"
            "    mac = m2\n");
  EXPECT_EQ(t.dump("/r/c/entry:2"), "entry:2 = \n  mac = m2\n");
  EXPECT_EQ(t.dump("/"),
            "r = \n  c = \n    zeta = 1\n    alpha = two words\n    entry:1 = \n"
            "      mac = m1\n    entry:2 = \n      mac = m2\n  other = \n");
  EXPECT_EQ(t.dump("/missing"), "");
}

TEST(Tree, RefusedPathsChangeNothing) {
  const std::string deep = [] {
    std::string p;
    for (size_t i = 0; i <= quill::kMaxDepth; ++i) p += "/d";
    return p;
  }();
  struct Case {
    std::string path;
    const char* why;
  } cases[] = {
      {"", "empty"},
      {"relative/path", "not absolute"},
      {"/", "the root has no value"},
      {"/l/entry:0", "index 0"},
      {"/l/entry:4097", "index above the limit"},
      {"/l/entry:99999999999999999999", "index overflowing"},
      {"/l/:3", "index without a name"},
      {"/" + std::string(quill::kMaxPathLength, 'x'), "too long"},
      {deep, "too deep"},
  };
  for (const Case& c : cases) {
    Tree t;
    EXPECT_EQ(t.set(c.path, "v"), quill::kTreeBadPath) << c.why;
    EXPECT_EQ(t.node_count(), 0u) << c.why;
    EXPECT_EQ(t.get(c.path), "") << c.why;
  }
  Tree t;
  EXPECT_EQ(t.set(deep.substr(2), "deepest allowed"), quill::kTreeOk);
  EXPECT_EQ(t.set("/n/a:b", "colon in a name"), quill::kTreeOk);
  EXPECT_EQ(t.get("/n/a:b"), "colon in a name");
  EXPECT_EQ(t.set("/v", std::string(quill::kMaxValueLength + 1, 'v')), quill::kTreeTooLong);
}

TEST(Tree, GrowthBeyondTheNodeLimitIsRefusedWhole) {
  Tree t;
  // Each list holds kMaxIndex entries; fill until the next list no longer fits.
  size_t lists = 0;
  while (t.node_count() + quill::kMaxIndex + 1 <= quill::kMaxNodes) {
    ASSERT_EQ(t.set("/l" + std::to_string(lists++) + "/entry:4096", "x"), quill::kTreeOk);
  }
  size_t before = t.node_count();
  EXPECT_EQ(t.set("/full/entry:4096", "x"), quill::kTreeFull);
  EXPECT_EQ(t.node_count(), before);
  EXPECT_FALSE(t.exists("/full"));
  EXPECT_EQ(t.set("/l0/entry:1", "still settable"), quill::kTreeOk);  // existing node
  EXPECT_EQ(t.del("/"), quill::kTreeOk);
  EXPECT_EQ(t.node_count(), 0u);
}

}  // namespace
