// The accessors of the group subtree, against the in-memory fake config tree.
#include "cfgtree/subtree.h"

#include "cfgtree/client.h"
#include "fakes/fake_cfgtree.h"
#include "frame/settings.h"

#include <gtest/gtest.h>
#include <new>
#include <string>
#include <vector>

namespace wlk {
namespace {

// This is the slave list's entry prefix: appending "3/mac" names the mac field of entry 3.
const std::string E = kSlaveListPrefix;

class SubtreeTest : public testing::Test {
 protected:
  ScopedFakeCfgTree tree;
};

TEST_F(SubtreeTest, SlaveCountInitWritesZeroOnlyWhenAbsent) {
  // On an empty tree the init variant returns 0 and writes "0" to cnt, which get_slave_count then
  // reads back.
  EXPECT_EQ(get_slave_count_init(), 0);
  EXPECT_EQ(tree.get(kSlaveListCnt), "0");
  EXPECT_EQ(get_slave_count(), 0);

  tree.set(kSlaveListCnt, "7");
  tree.fake.clear_ops();
  EXPECT_EQ(get_slave_count_init(), 7);
  // When cnt is already present as "7", the init variant only reads it, and the fake records no
  // write.
  EXPECT_TRUE(tree.fake.writes().empty());

  // get_slave_count reads at most 4 characters, get_slave_count_init at most 9.
  tree.set(kSlaveListCnt, "123456");
  // Four characters of "123456" give 1234, while the init variant's nine characters take the whole
  // 123456.
  EXPECT_EQ(get_slave_count(), 1234);
  EXPECT_EQ(get_slave_count_init(), 123456);
  tree.set(kSlaveListCnt, "x2");
  // A count whose text starts with a non-digit reads as 0.
  EXPECT_EQ(get_slave_count(), 0);
}

TEST_F(SubtreeTest, FindEntryByMac) {
  int not_found = -1;
  // With no entries, the first free index, 1, is returned and not_found is set to 1.
  EXPECT_EQ(find_entry_by_mac("00:11:22:33:44:55", kSlaveListPrefix, &not_found), 1);
  EXPECT_EQ(not_found, 1);

  tree.set(E + "1/mac", "00:11:22:33:44:55");
  tree.set(E + "2/mac", "AA:BB:CC:DD:EE:FF");
  struct Case {
    const char* mac;
    int index;
    int not_found;
  } cases[] = {
      {"00:11:22:33:44:55", 1, 0},
      {"aa:bb:cc:dd:ee:ff", 2, 0},  // stored upper case, asked lower case
      {"aa:bb:cc", 2, 0},           // compared over the given text's length
      {"aa:bb:cc:dd:ee:f0", 3, 1},  // the first free index
      {"00:11:22:33:44:55:66", 3, 1},
  };
  // Each case resets not_found to -1, so a call that left it unset would show. A match gives its
  // index and 0. A miss gives index 3, just after the two stored entries, and 1. A text longer
  // than the stored mac does not match.
  for (const Case& c : cases) {
    not_found = -1;
    EXPECT_EQ(find_entry_by_mac(c.mac, kSlaveListPrefix, &not_found), c.index) << c.mac;
    EXPECT_EQ(not_found, c.not_found) << c.mac;
  }
}

TEST_F(SubtreeTest, WriteSlaveEntryOrderAndCount) {
  tree.set(kSlaveListCnt, "9");
  // cnt is written first and set to this entry's index, 3, replacing 9, and then the five fields
  // follow in a fixed order.
  write_slave_entry(3, "00:11:22:33:44:55", "10.0.0.3", 64512, -1, "70", kSlaveListPrefix);
  EXPECT_EQ(tree.fake.writes(), (std::vector<std::string>{
                                    "set /runtime/corvane/slave_list/cnt 3",
                                    "set " + E + "3/mac 00:11:22:33:44:55",
                                    "set " + E + "3/ip 10.0.0.3",
                                    "set " + E + "3/port 64512",
                                    "set " + E + "3/aging -1",
                                    "set " + E + "3/threshold 70",
                                }));
  // Each value is cut to 127 characters.
  write_slave_entry(1, std::string(200, 'm'), "ip", 1, 0, std::string(130, '9'), kSlaveListPrefix);
  EXPECT_EQ(tree.get(E + "1/mac"), std::string(127, 'm'));
  EXPECT_EQ(tree.get(E + "1/threshold"), std::string(127, '9'));
  // Writing entry 1 sets cnt to 1 even though entry 3 exists, so cnt follows the index last
  // written, not the largest one.
  EXPECT_EQ(tree.get(kSlaveListCnt), "1");
}

TEST_F(SubtreeTest, SaveMasterEntryAddsOnlyUnknownMasters) {
  PeerInfo peer;
  peer.mac = {0x00, 0x1A, 0x2B, 0x3C, 0x4D, 0x5E};
  peer.ip = "192.168.0.1";
  peer.port = 64512;
  // An unknown master takes the first free index, 1. Its MAC bytes are written as lower-case colon
  // text, and aging and threshold start at 0.
  EXPECT_EQ(save_master_entry(peer), 1);
  EXPECT_EQ(tree.dump(kSlaveListRoot),
            "slave_list = \n"
            "  cnt = 1\n"
            "  entry = \n"
            "    mac = 00:1a:2b:3c:4d:5e\n"
            "    ip = 192.168.0.1\n"
            "    port = 64512\n"
            "    aging = 0\n"
            "    threshold = 0\n");
  set_entry_aging(kSlaveListPrefix, 1, 100);
  peer.ip = "192.168.0.9";
  tree.fake.clear_ops();
  EXPECT_EQ(save_master_entry(peer), 1);
  // The existing entry is found by MAC and keeps its old ip and the aging of 100 set just before.
  EXPECT_TRUE(tree.fake.writes().empty());  // an existing entry is left unchanged
  EXPECT_EQ(tree.get(E + "1/aging"), "100");
  reset_master_aging();
  EXPECT_EQ(tree.get(E + "1/aging"), "0");

  peer.mac[5] = 0x5f;
  // Changing the last byte gives an unknown MAC, which takes index 2 and raises cnt to 2.
  // save_master_entry still returns 1.
  EXPECT_EQ(save_master_entry(peer), 1);
  EXPECT_EQ(tree.get(E + "2/mac"), "00:1a:2b:3c:4d:5f");
  EXPECT_EQ(tree.get(kSlaveListCnt), "2");
}

// Any allocation that fails inside save_master_entry (not only its MAC text) gives the message
// and 0 instead of an exception that would end the slave.
TEST(SaveMasterEntry, AllocationFailureIsReportedNotThrown) {
  struct ExhaustedTree : FakeCfgTree {
    // Every tree read throws, so the failure arises inside the tree access rather than while
    // building the MAC text.
    int get(const char*, char*, size_t) override { throw std::bad_alloc(); }
  } exhausted;
  cfgtree_set_backend(&exhausted);
  testing::internal::CaptureStdout();
  int result = -1;
  EXPECT_NO_THROW(result = save_master_entry(PeerInfo{}));
  std::string out = testing::internal::GetCapturedStdout();
  cfgtree_set_backend(nullptr);
  EXPECT_EQ(result, 0);
  // The message goes to standard output, where CaptureStdout collects it, and it has a space
  // before the newline.
  EXPECT_EQ(out, "memory malloc fail \n");
  // Nothing is written once the first read has failed.
  EXPECT_TRUE(exhausted.writes().empty());
}

TEST_F(SubtreeTest, ReceivedListsAreClearedFilledAndDeleted) {
  tree.set(E + "2/assoc_list/entry:1/mac", "old");
  tree.set(E + "2/assoc_list/entry:1/rssi", "40");
  tree.set(E + "2/mac", "keep");
  // Deleting the assoc_list of entry 2 removes that whole subtree but keeps the entry's own
  // fields.
  delete_slave_assoc_list(2, kSlaveListPrefix);
  EXPECT_FALSE(tree.fake.exists(E + "2/assoc_list"));
  EXPECT_EQ(tree.get(E + "2/mac"), "keep");

  tree.fake.clear_ops();
  clear_slave_assoc_macs(kSlaveListPrefix, 2, 2);
  set_slave_assoc_cnt(2, "2");
  set_slave_assoc_field(2, 1, "mac", "m1");
  set_slave_assoc_field(2, 1, "band", "wifia0");
  set_slave_assoc_field(2, 1, "rssi", "55");
  // Clearing comes before filling. Both macs are first created empty, then cnt is written, then
  // the fields of entry 1, so entry 2 exists with an empty mac.
  EXPECT_EQ(tree.fake.writes(), (std::vector<std::string>{
                                    "set " + E + "2/assoc_list/entry:1/mac ",
                                    "set " + E + "2/assoc_list/entry:2/mac ",
                                    "set " + E + "2/assoc_list/cnt 2",
                                    "set " + E + "2/assoc_list/entry:1/mac m1",
                                    "set " + E + "2/assoc_list/entry:1/band wifia0",
                                    "set " + E + "2/assoc_list/entry:1/rssi 55",
                                }));
  EXPECT_EQ(tree.get(E + "2/assoc_list/entry:2/mac"), "");  // pre-created, stays empty
  EXPECT_TRUE(tree.fake.exists(E + "2/assoc_list/entry:2/mac"));

  clear_slave_better_macs(kSlaveListPrefix, 1, 1);
  set_slave_better_cnt(1, "1");
  set_slave_better_field(1, 1, "rssi", "61");
  EXPECT_EQ(tree.get(E + "1/better_assoc/cnt"), "1");
  EXPECT_EQ(tree.get(E + "1/better_assoc/entry:1/rssi"), "61");
  delete_slave_better_assoc(1, kSlaveListPrefix);
  // delete_slave_better_assoc removes the better_assoc subtree, its cnt included.
  EXPECT_FALSE(tree.fake.exists(E + "1/better_assoc"));
}

TEST_F(SubtreeTest, ClearingIsBoundedForAbsurdCounts) {
  clear_slave_assoc_macs(kSlaveListPrefix, 1, 2000000000);
  // A count of 2000000000 writes only kMaxGroupStations empty macs, and a count of -5 writes none.
  EXPECT_EQ(tree.fake.writes().size(), static_cast<size_t>(kMaxGroupStations));
  tree.fake.clear_ops();
  clear_slave_better_macs(kSlaveListPrefix, 1, -5);
  EXPECT_TRUE(tree.fake.writes().empty());
}

TEST_F(SubtreeTest, UnreachableDaemonReadsEmptyAndWritesNothing) {
  // With the daemon unreachable, counts read 0 and find_entry_by_mac still answers index 1 as not
  // found. The empty dump shows that the init variant wrote nothing.
  tree.fake.reachable = false;
  int not_found = 0;
  EXPECT_EQ(get_slave_count(), 0);
  EXPECT_EQ(get_slave_count_init(), 0);
  EXPECT_EQ(find_entry_by_mac("00:11:22:33:44:55", kSlaveListPrefix, &not_found), 1);
  EXPECT_EQ(not_found, 1);
  EXPECT_EQ(tree.dump("/"), "");
}

}  // namespace
}  // namespace wlk
