// The status dumps: exact headers and lines of every table, and silence without a log.

#include "decide/dump.h"

#include "daemon/reset.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "stations/lists.h"

#include <gtest/gtest.h>
#include <string>

namespace wlk {
namespace {

class DumpTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    StationLists& l = lists();
    AssocEntry a;
    a.mac = "00:00:00:00:00:01";
    a.band = "wifia0";
    a.rssi = 40;
    a.rssi_my = 62;
    l.assoc = {a};
    l.merged = {a};
    l.saving = {{"00:00:00:00:00:02", 1700}};
    l.saving_table = {{"00:00:00:00:00:02", 0}, {"00:00:00:00:00:03", 2}};
    l.history = {{"00:00:00:00:00:04", 1650, 3, 0}};
    l.deauth = {{"00:00:00:00:00:05", "wifig0", kReasonThreshold},
                {"00:00:00:00:00:06", "wifia1", kReasonBetterAp},
                {"00:00:00:00:00:07", "wifia1", 9}};  // no line for an unknown reason
    l.better = {{"00:00:00:00:00:08", "wifia0", 33, 2, 0}};
  }
  void TearDown() override { reset_all(); }

  std::string dump(unsigned selector) {
    LogCapture log;
    Corvane_process_dump_table(selector);
    return log.text();
  }
};

TEST_F(DumpTest, EveryTableHasItsHeaderAndLines) {
  struct Case {
    unsigned selector;
    const char* text;
  };
  const Case cases[] = {
      {0, "My assoclist:\nM=00:00:00:00:00:01 B=wifia0 R=40\n"},
      {1, "All assoclist:\nM=00:00:00:00:00:01 B=wifia0 R=40 myR=62\n"},
      {2, ""},
      {3, "Protect list:\nM=00:00:00:00:00:02 T=1700\n"},
      {4, "Protect table:\nM=00:00:00:00:00:02 F=0\nM=00:00:00:00:00:03 F=2\n"},
      {5, "Deauth history:\nM=00:00:00:00:00:04 T=1650 C=3 F=0\n"},
      {6,
       "Deauth list:\nM=00:00:00:00:00:05 B=wifig0 R=threshold\n"
       "M=00:00:00:00:00:06 B=wifia1 R=BetterP.R.\n"},
      {7, "Better table:\nM=00:00:00:00:00:08 B=wifia0 R=33 F=2 T=0\n"},
      {8, ""},
      {1000, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(dump(c.selector), c.text) << "selector " << c.selector;
}

// Station texts come from the helper script and from peers: a line break in one cannot start a
// forged line of the log.
TEST_F(DumpTest, TextsOfStationsAreEscaped) {
  lists_reset();
  lists().deauth = {{"aa\nM=forged", "wifia0\r", kReasonThreshold}};
  EXPECT_EQ(dump(6), "Deauth list:\nM=aa\\x0aM=forged B=wifia0\\x0d R=threshold\n");
}

TEST_F(DumpTest, EmptyTableGivesItsHeaderOnly) {
  lists_reset();
  EXPECT_EQ(dump(6), "Deauth list:\n");
  EXPECT_EQ(dump(0), "My assoclist:\n");
}

}  // namespace
}  // namespace wlk
