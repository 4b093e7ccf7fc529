// The in-memory tree model of the quillstore stand-in.
#include "quillstore/tree.h"

#include <algorithm>
#include <chrono>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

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

TEST(Tree, DumpLongerThanItsBoundIsCutAfterAWholeLine) {
  Tree t;
  t.set("/r/a", "1");
  t.set("/r/entry:2/mac", "m2");
  const std::string full = "r = \n  a = 1\n  entry:1 = \n  entry:2 = \n    mac = m2\n";
  ASSERT_EQ(t.dump("/r"), full);
  auto cut = [](const std::string& lines, size_t bound) {
    return lines + quill::kDumpCutNote + std::to_string(bound) + " bytes)\n";
  };
  struct Case {
    size_t bound;
    std::string want;
  } cases[] = {
      {full.size(), full},  // fits exactly: not cut
      {full.size() - 1, cut(full.substr(0, full.size() - 13), full.size() - 1)},
      {13, cut("r = \n  a = 1\n", 13)},
      {12, cut("r = \n", 12)},
      {4, cut("", 4)},  // not even the first line
  };
  for (const Case& c : cases) EXPECT_EQ(t.dump("/r", c.bound), c.want) << "bound " << c.bound;
  EXPECT_EQ(t.dump("/", 5), cut("r = \n", 5));
  EXPECT_EQ(t.dump("/missing", 3), "");
}

// A list at the largest index a path can name, checked against a plain vector through appends,
// entries created as gaps, rewrites and deletes at random places, then trimmed to nothing: the
// index by name must agree with the order of the children and with the accounting at every step.
TEST(Tree, LongListAgreesWithAModelWhenExtendedAndTrimmed) {
  const unsigned seed =
      static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  const uint32_t max = quill::kMaxIndex;
  Tree t;
  ASSERT_EQ(t.set("/l/cnt", "0"), quill::kTreeOk);  // a sibling of another name, first in order
  std::vector<std::string> model;                   // mac of entry:k; "" for an entry without one
  auto entry = [](size_t k) { return "/l/entry:" + std::to_string(k); };
  auto check = [&](const char* stage) {
    SCOPED_TRACE(stage);
    size_t macs = 0;
    size_t mac_bytes = 0;
    std::string listing = "l = \n  cnt = 0\n";
    for (size_t k = 1; k <= model.size(); ++k) {
      ASSERT_EQ(t.get(entry(k) + "/mac"), model[k - 1]) << "entry " << k;
      ASSERT_EQ(t.exists(entry(k) + "/mac"), !model[k - 1].empty()) << "entry " << k;
      listing += "  entry" + (model.size() > 1 ? ":" + std::to_string(k) : "") + " = \n";
      if (!model[k - 1].empty()) {
        ++macs;
        mac_bytes += 3 + model[k - 1].size();
        listing += "    mac = " + model[k - 1] + "\n";
      }
    }
    if (model.size() < max) {
      EXPECT_FALSE(t.exists(entry(model.size() + 1)));
    }
    EXPECT_EQ(t.node_count(), 2 + model.size() + macs);
    EXPECT_EQ(t.byte_count(), 1 + 4 + 5 * model.size() + mac_bytes);  // l, cnt0, entries, macs
    EXPECT_EQ(t.dump("/l"), listing);
  };

  for (uint32_t k = 1; k <= max; ++k) {
    model.push_back("m" + std::to_string(k));
    ASSERT_EQ(t.set(entry(k) + "/mac", model.back()), quill::kTreeOk);
  }
  EXPECT_EQ(t.set(entry(max + 1) + "/mac", "x"), quill::kTreeBadPath);
  check("extended to the largest index");

  for (int i = 0; i < 4000; ++i) {
    const std::string value = "v" + std::to_string(i);
    const int what = static_cast<int>(rng() % 4);
    if (what == 0 && !model.empty()) {  // delete anywhere: the later entries move down
      const size_t k = 1 + rng() % model.size();
      ASSERT_EQ(t.del(entry(k)), quill::kTreeOk);
      model.erase(model.begin() + static_cast<long>(k - 1));
    } else if (what == 1 && !model.empty()) {  // rewrite an existing entry
      const size_t k = 1 + rng() % model.size();
      ASSERT_EQ(t.set(entry(k) + "/mac", value), quill::kTreeOk);
      model[k - 1] = value;
    } else if (model.size() < max) {  // append, sometimes beyond the end: the gap is created empty
      const size_t k = std::min<size_t>(max, model.size() + 1 + rng() % 3);
      ASSERT_EQ(t.set(entry(k) + "/mac", value), quill::kTreeOk);
      model.resize(k - 1);
      model.push_back(value);
    }
  }
  check("after random changes");

  // Trimmed the way the callers do: from the highest index down, every other one, then the first
  // one over and over.
  for (size_t k = model.size(); k >= 1; k -= k > 1 ? 2 : 1) {
    ASSERT_EQ(t.del(entry(k)), quill::kTreeOk);
    model.erase(model.begin() + static_cast<long>(k - 1));
  }
  check("every other entry deleted");
  while (!model.empty()) {
    ASSERT_EQ(t.del(entry(1)), quill::kTreeOk);
    model.erase(model.begin());
  }
  check("trimmed to nothing");
  ASSERT_EQ(t.set(entry(3) + "/mac", "again"), quill::kTreeOk);  // the name can start over
  model = {"", "", "again"};
  check("extended again");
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
