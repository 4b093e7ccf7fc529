#include "cfgtree/cache.h"

#include "quillstore/tree.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace wlk {
namespace {

class CacheTest : public testing::Test {
 protected:
  void SetUp() override { cfg_cache_enable(true); }
  void TearDown() override { cfg_cache_enable(false); }

  // What the daemon's reads return: the copy when it knows, else the tree (noted in the copy).
  std::string read(const std::string& path) {
    std::string value;
    if (cfg_cache_lookup(path, &value)) return value;
    value = tree_.get(path);
    cfg_cache_note_read(path, value);
    return value;
  }
  void set(const std::string& path, const std::string& value) {
    ASSERT_EQ(tree_.set(path, value), quill::kTreeOk) << path;
    cfg_cache_note_set(path, value);
  }
  void del(const std::string& path) {
    ASSERT_EQ(tree_.del(path), quill::kTreeOk) << path;
    cfg_cache_note_del(path);
  }

  quill::Tree tree_;
};

TEST_F(CacheTest, ReadsBackWritesWithoutAskingAndFollowsDeletes) {
  const std::string l = "/runtime/corvane/others_assoc";
  del(l);
  std::string v;
  EXPECT_TRUE(cfg_cache_lookup(l + "/entry:7/mac", &v));  // inside a deleted subtree
  EXPECT_EQ(v, "");
  for (int i = 1; i <= 4; ++i)
    set(l + "/entry:" + std::to_string(i) + "/mac", "m" + std::to_string(i));
  ASSERT_TRUE(cfg_cache_lookup(l + "/entry:3/mac", &v));
  EXPECT_EQ(v, "m3");
  // Deleting entry:2 moves entries 3 and 4 down, in the tree and in the copy alike.
  del(l + "/entry:2");
  ASSERT_TRUE(cfg_cache_lookup(l + "/entry:2/mac", &v));
  EXPECT_EQ(v, "m3");
  ASSERT_TRUE(cfg_cache_lookup(l + "/entry:3/mac", &v));
  EXPECT_EQ(v, "m4");
  ASSERT_TRUE(cfg_cache_lookup(l + "/entry:4/mac", &v));
  EXPECT_EQ(v, "");
  // Spellings the tree takes as the same node.
  ASSERT_TRUE(cfg_cache_lookup("//runtime/corvane:1/others_assoc/entry:01/mac/", &v));
  EXPECT_EQ(v, "m1");
  cfg_cache_drop();
  EXPECT_FALSE(cfg_cache_lookup(l + "/entry:1/mac", &v));
  EXPECT_EQ(cfg_cache_size(), 0u);
}

TEST_F(CacheTest, OffUntilEnabled) {
  cfg_cache_enable(false);
  cfg_cache_note_set("/a", "1");
  std::string v;
  EXPECT_FALSE(cfg_cache_lookup("/a", &v));
}

// Whatever the daemon does to the group subtree, a read through the copy returns what the tree
// holds. Random sets, deletes of entries and of whole lists, and reads of every kind of path.
TEST_F(CacheTest, EveryReadAgreesWithTheTree) {
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  const std::vector<std::string> lists = {
      "/runtime/corvane/others_assoc", "/runtime/corvane/better_assoc",
      "/runtime/corvane/my_assoc_list", "/runtime/corvane/slave_list/entry:1/assoc_list",
      "/runtime/corvane/slave_list/entry:2/assoc_list"};
  const std::vector<std::string> fields = {"mac", "band", "rssi"};
  auto any_path = [&]() {
    const std::string& l = lists[static_cast<size_t>(pick(static_cast<int>(lists.size())))];
    switch (pick(4)) {
      case 0:
        return l + "/cnt";
      case 1:
        return l;
      case 2:
        return l + "/entry:" + std::to_string(1 + pick(8));
      default:
        return l + "/entry:" + std::to_string(1 + pick(8)) + "/" +
               fields[static_cast<size_t>(pick(3))];
    }
  };
  for (int round = 0; round < 20000; ++round) {
    const std::string path = any_path();
    switch (pick(10)) {
      case 0:
      case 1:
        del(path);
        break;
      case 2:
      case 3:
      case 4:
        set(path, "v" + std::to_string(round));
        break;
      case 5:
        if (pick(50) == 0) cfg_cache_drop();  // the helper script ran
        break;
      default:
        ASSERT_EQ(read(path), tree_.get(path)) << path << " at round " << round;
    }
    if (HasFatalFailure()) return;
  }
}

}  // namespace
}  // namespace wlk
