// Driver reports: which ones the notification thread keeps, how the main thread folds them into
// the merged list, and how the thread behaves when receiving fails.

#include "events/notify.h"

#include "daemon/reset.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "frame/paths.h"
#include "frame/settings.h"
#include "stations/lists.h"
#include "stations/shared_lists.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <vector>

namespace wlk {
namespace {

constexpr MacBytes kStation{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
constexpr MacBytes kOther{0x00, 0x11, 0x22, 0x33, 0x44, 0x66};

// The 16-byte message text the driver sends.
std::vector<uint8_t> message(int32_t rssi, int32_t band, const MacBytes& mac) {
  std::vector<uint8_t> text(kNotifyTextSize, 0);
  std::memcpy(text.data(), &rssi, 4);
  std::memcpy(text.data() + 4, &band, 4);
  std::memcpy(text.data() + 8, mac.data(), 6);
  return text;
}

AssocEntry merged_record(const std::string& mac, const std::string& band) {
  AssocEntry e;
  e.mac = mac;
  e.band = band;
  e.rssi = 70;
  return e;
}

// Scripted receives and queue look-ups: each call takes the next result of its script; -1
// results set the reported errno. A call that finds its script empty fails (a receive with
// EIDRM) and sets `stop`, which ends a notification thread run with it.
class QueuePlatform : public FakePlatform {
 public:
  struct Result {
    std::vector<uint8_t> text;  // delivered when err == 0
    int err = 0;
  };
  long msg_receive(int queue_id, void* text, size_t text_size) override {
    ++receives;
    last_queue_id = queue_id;
    receive_ids.push_back(queue_id);
    if (script.empty()) {
      stop = true;
      err_ = EIDRM;
      return -1;
    }
    Result r = script.front();
    script.pop_front();
    if (r.err != 0) {
      err_ = r.err;
      return -1;
    }
    size_t n = std::min(text_size, r.text.size());
    std::memcpy(text, r.text.data(), n);
    return static_cast<long>(n);
  }
  int32_t ipc_key(const char* path, int project) override {
    key_calls.push_back(std::string(path) + " " + std::to_string(project));
    if (keys.empty()) return 0x5151;
    int32_t key = keys.front();
    keys.pop_front();
    return key;
  }
  int msg_queue_get(int32_t key) override {
    gets.push_back(key);
    if (queue_ids.empty()) {
      stop = true;
      return -1;
    }
    int id = queue_ids.front();
    queue_ids.pop_front();
    return id;
  }
  int last_errno() override { return err_; }

  std::deque<Result> script;
  int receives = 0;
  int last_queue_id = 0;
  std::vector<int> receive_ids;
  std::deque<int32_t> keys;   // ftok results (0x5151 when empty)
  std::deque<int> queue_ids;  // msgget results
  std::vector<std::string> key_calls;
  std::vector<int32_t> gets;
  std::atomic<bool> stop{false};

 private:
  int err_ = 0;
};

class NotifyTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    notify_queue_reset();
    set_platform(&platform_);
    wlk_msg_queue_id = 7;
  }
  void TearDown() override {
    set_platform(nullptr);
    wlk_msg_queue_id = -1;
    reset_all();
  }

  void know(const std::vector<MacBytes>& macs) {
    std::lock_guard<std::mutex> guard(wlk_lock);
    all_mac_list() = macs;
  }
  size_t queued() {
    std::lock_guard<std::mutex> guard(wlk_lock);
    return notify_queue_size();
  }
  int handle(int32_t rssi, int32_t band, const MacBytes& mac) {
    std::vector<uint8_t> text = message(rssi, band, mac);
    return notify_handle_message(text.data(), static_cast<long>(text.size()));
  }

  QueuePlatform platform_;
};

TEST_F(NotifyTest, WorkedExampleFoldsReportsAndSmooths) {
  lists().merged = {merged_record("00:11:22:33:44:55", "wifia0")};
  know({kStation});
  ASSERT_EQ(handle(-60, 1, kStation), 1);
  NotifyProcessHandler();
  EXPECT_EQ(lists().merged[0].rssi_my, 60);
  EXPECT_EQ(lists().merged[0].rssi_mybest, 60);

  ASSERT_EQ(handle(-70, 1, kStation), 1);
  NotifyProcessHandler();
  EXPECT_EQ(lists().merged[0].rssi_my, 65);
  EXPECT_EQ(lists().merged[0].rssi_mybest, 60);

  smooth_merged_rssi();
  EXPECT_EQ(lists().merged[0].rssi_my, 61);  // (65 + 2 * 60) / 3
  EXPECT_EQ(lists().merged[0].rssi, 70);
}

TEST_F(NotifyTest, SmoothingLeavesUnheardRecordsAlone) {
  AssocEntry unheard = merged_record("00:11:22:33:44:55", "wifia0");
  AssocEntry half = unheard;
  half.rssi_my = 60;  // rssi_mybest still 100
  lists().merged = {unheard, half};
  smooth_merged_rssi();
  EXPECT_EQ(lists().merged[0].rssi_my, 100);
  EXPECT_EQ(lists().merged[1].rssi_my, 60);
}

TEST_F(NotifyTest, BandNumberComesFromTheFirstSixCharacters) {
  struct Case {
    const char* band_text;
    int32_t band;
    bool matches;
  };
  const Case cases[] = {
      {"wifia0.1", 1, true}, {"wifia0", 1, true},  {"wifia1", 2, true},   {"wifia1", 1, false},
      {"wifig0", 0, true},   {"ath0", 0, true},    {"wifia", 1, false},   {"wifia", 0, true},
      {"WIFIA0", 1, false},  {"wifia0", 0, false}, {"wifig0.3", 0, true},
  };
  for (const Case& c : cases) {
    lists().merged = {merged_record("00:11:22:33:44:55", c.band_text)};
    NotifyEvent e{-50, kStation, c.band};
    apply_notify_event(e);
    EXPECT_EQ(lists().merged[0].rssi_my == 50, c.matches) << c.band_text << " band " << c.band;
  }
}

TEST_F(NotifyTest, OnlyTheFirstMatchingRecordOfTheRightBandIsUpdated) {
  lists().merged = {merged_record("00:11:22:33:44:55", "wifia0"),
                    merged_record("00:11:22:33:44:55", "wifig0"),
                    merged_record("00:11:22:33:44:55", "wifig0")};
  LogCapture log;
  apply_notify_event(NotifyEvent{-40, kStation, 0});
  EXPECT_EQ(lists().merged[0].rssi_my, 100);
  EXPECT_EQ(lists().merged[1].rssi_my, 40);
  EXPECT_EQ(lists().merged[2].rssi_my, 100);
  EXPECT_EQ(log.text(), "DPT=00:11:22:33:44:55 R=-40 B=0\n");
}

TEST_F(NotifyTest, UpperCaseMacTextMatchesTheReport) {
  lists().merged = {merged_record("AA:BB:CC:DD:EE:FF", "wifia0")};
  apply_notify_event(NotifyEvent{-55, {0xaa, 0xbb, 0xcc, 0xdd, 0xee, 0xff}, 1});
  EXPECT_EQ(lists().merged[0].rssi_my, 55);
}

// The running value is the mean of the old magnitude and the report's, truncated toward zero;
// reports are outside data, so their extremes must neither overflow nor wrap.
TEST_F(NotifyTest, RunningAndBestValuesInIntegerArithmetic) {
  struct Case {
    int32_t rssi_my, rssi_mybest, report;
    int32_t want_my, want_best;
  };
  const Case cases[] = {
      {100, 100, -60, 60, 60},
      {60, 60, -70, 65, 60},
      {60, 60, -61, 60, 60},  // 121 / 2
      {-5, 100, 2, -3, -2},   // (-5 - 2) / 2 truncates toward zero
      {100, 100, INT32_MIN, INT32_MAX, 100},
      {90, 100, INT32_MIN, 1073741869, 100},  // (90 + 2^31) / 2
      {INT32_MIN, INT32_MIN, INT32_MAX, -INT32_MAX, INT32_MIN},
  };
  for (const Case& c : cases) {
    lists().merged = {merged_record("00:11:22:33:44:55", "wifia0")};
    lists().merged[0].rssi_my = c.rssi_my;
    lists().merged[0].rssi_mybest = c.rssi_mybest;
    apply_notify_event(NotifyEvent{c.report, kStation, 1});
    EXPECT_EQ(lists().merged[0].rssi_my, c.want_my) << c.rssi_my << " with " << c.report;
    EXPECT_EQ(lists().merged[0].rssi_mybest, c.want_best) << c.rssi_mybest << " with " << c.report;
  }
}

TEST_F(NotifyTest, DrainTakesAtMostFiftyEventsPerCycle) {
  lists().merged = {merged_record("00:11:22:33:44:55", "wifia0")};
  know({kStation});
  for (int i = 0; i < 120; ++i) ASSERT_EQ(handle(-60, 1, kStation), 1);
  ASSERT_EQ(queued(), 120u);
  std::vector<size_t> left;
  for (int cycle = 0; cycle < 4; ++cycle) {
    NotifyProcessHandler();
    left.push_back(queued());
  }
  EXPECT_EQ(left, (std::vector<size_t>{70, 20, 0, 0}));
}

// A driver that reports faster than the cycles drain cannot grow the queue without bound: the
// oldest reports make room for the newest.
TEST_F(NotifyTest, FullQueueDropsTheOldestReports) {
  know({kStation});
  const int extra = 5;
  for (int i = 1; i <= static_cast<int>(kNotifyQueueLimit) + extra; ++i) {
    ASSERT_EQ(handle(-i, 1, kStation), 1);
  }
  std::lock_guard<std::mutex> guard(wlk_lock);
  EXPECT_EQ(notify_queue_size(), kNotifyQueueLimit);
  NotifyEvent e;
  ASSERT_TRUE(notify_queue_pop(&e));
  EXPECT_EQ(e.rssi, -extra - 1);
}

TEST_F(NotifyTest, ThreadKeepsOnlyReportsOfKnownStations) {
  LogCapture log;
  // Empty all-mac list: everything is dropped, silently.
  EXPECT_EQ(handle(-60, 1, kStation), 0);
  know({kOther, kStation});
  EXPECT_EQ(handle(-61, 2, kStation), 1);
  EXPECT_EQ(handle(-62, 1, {0x00, 0x11, 0x22, 0x33, 0x44, 0x77}), 0);
  EXPECT_EQ(log.text(), "ATH=00:11:22:33:44:55 B=2\n");

  std::lock_guard<std::mutex> guard(wlk_lock);
  NotifyEvent e;
  ASSERT_TRUE(notify_queue_pop(&e));
  EXPECT_EQ(e.rssi, -61);
  EXPECT_EQ(e.band, 2);
  EXPECT_EQ(e.mac, kStation);
  EXPECT_FALSE(notify_queue_nonempty());
}

TEST_F(NotifyTest, ShortMessageLeavesTheMissingBytesZero) {
  know({{0x00, 0x11, 0x00, 0x00, 0x00, 0x00}});
  std::vector<uint8_t> text = message(-60, 1, kStation);
  // Only rssi, band and the first two MAC bytes arrived.
  EXPECT_EQ(notify_handle_message(text.data(), 10), 1);
}

TEST_F(NotifyTest, FailedReceiveIsLoggedAndPaused) {
  know({kStation});
  platform_.script.push_back({{}, EINTR});
  platform_.script.push_back({message(-60, 1, kStation), 0});
  platform_.script.push_back({{}, ENOMEM});
  LogCapture log;
  notify_thread(&platform_.stop);  // ends when the script is used up
  EXPECT_EQ(platform_.receives, 4);
  EXPECT_EQ(platform_.last_queue_id, 7);
  // One pause per failure it may recover from; none before a queue that is gone is sought.
  EXPECT_EQ(platform_.slept, (std::vector<unsigned>{1, 1}));
  EXPECT_EQ(log.text(),
            "WAVELARK receive error!\n"
            "ATH=00:11:22:33:44:55 B=1\n"
            "WAVELARK receive error!\n"
            "WAVELARK receive error!\n"
            "notify_thread: message queue gone, getting it again every 10 s\n");
  EXPECT_EQ(queued(), 1u);
}

// The driver removes its queue and creates a new one: the thread gets the queue again as start-up
// does, every 10 seconds until that succeeds, and takes the reports from the new id. Start-up
// without a queue (id -1) is handled the same way.
TEST_F(NotifyTest, ThreadComesBackToARecreatedQueue) {
  struct Case {
    int first_id;
    int err;  // of the receive on the removed queue
    int receives_on_first;
  } cases[] = {{7, EIDRM, 1}, {7, EINVAL, 1}, {-1, 0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.err);
    QueuePlatform p;
    set_platform(&p);
    wlk_msg_queue_id = c.first_id;
    know({kStation});
    if (c.err != 0) p.script.push_back({{}, c.err});
    p.script.push_back({message(-60, 1, kStation), 0});
    p.keys = {-1};          // the msgid file is missing at the first attempt
    p.queue_ids = {-1, 8};  // the queue cannot be had at the second
    LogCapture log;
    notify_thread(&p.stop);
    EXPECT_EQ(p.slept, (std::vector<unsigned>{10, 10, 10}));
    EXPECT_EQ(p.key_calls, std::vector<std::string>(3, platform_path(kMsgIdPath) + " 273"));
    EXPECT_EQ(p.gets, (std::vector<int32_t>{0x5151, 0x5151}));
    std::vector<int> ids(static_cast<size_t>(c.receives_on_first), 7);
    ids.insert(ids.end(), {8, 8});
    EXPECT_EQ(p.receive_ids, ids);
    EXPECT_EQ(wlk_msg_queue_id, 8);
    EXPECT_EQ(log.text(),
              "WAVELARK receive error!\n"
              "notify_thread: message queue gone, getting it again every 10 s\n"
              "notify_thread: receiving from message queue 8\n"
              "ATH=00:11:22:33:44:55 B=1\n"
              "WAVELARK receive error!\n"
              "notify_thread: message queue gone, getting it again every 10 s\n");
    EXPECT_EQ(queued(), 1u);
    notify_queue_reset();
  }
  set_platform(&platform_);
}

// An rssi of 0 dBm or above is no measurement: such reports never reach the notify queue, and the
// main thread's next drain says how many there were since the last one.
TEST_F(NotifyTest, ReportsOfZeroOrAboveAreDroppedAndCountedPerDrain) {
  lists().merged = {merged_record("00:11:22:33:44:55", "wifia0")};
  know({kStation});
  LogCapture log;
  EXPECT_EQ(handle(0, 1, kStation), 0);
  EXPECT_EQ(handle(5, 1, kStation), 0);
  EXPECT_EQ(handle(-1, 1, kStation), 1);
  EXPECT_EQ(queued(), 1u);
  NotifyProcessHandler();
  NotifyProcessHandler();  // nothing dropped since: no line
  EXPECT_EQ(handle(3, 1, kStation), 0);
  NotifyProcessHandler();  // an empty queue still reports
  EXPECT_EQ(log.text(),
            "ATH=00:11:22:33:44:55 B=1\n"
            "NotifyProcessHandler: dropped 2 driver reports with RSSI 0 or above\n"
            "DPT=00:11:22:33:44:55 R=-1 B=1\n"
            "NotifyProcessHandler: dropped 1 driver reports with RSSI 0 or above\n");
  EXPECT_EQ(lists().merged[0].rssi_my, 1);
}

// The real queue: a longer message text is accepted and cut to its first 16 bytes.
TEST_F(NotifyTest, RealQueueTruncatesLongMessages) {
  set_platform(nullptr);
  int id = msgget(IPC_PRIVATE, IPC_CREAT | 0600);
  if (id < 0) GTEST_SKIP() << "System V message queues unavailable: " << std::strerror(errno);
  struct {
    long type;
    uint8_t text[24];
  } msg{};
  msg.type = 5;
  std::vector<uint8_t> text = message(-58, 2, kStation);
  std::memcpy(msg.text, text.data(), text.size());
  std::memset(msg.text + 16, 0xAB, 8);
  ASSERT_EQ(msgsnd(id, &msg, sizeof(msg.text), 0), 0);

  wlk_msg_queue_id = id;
  know({kStation});
  EXPECT_EQ(notify_receive_once(), 1);
  msgctl(id, IPC_RMID, nullptr);
  // The removed queue is gone for good.
  EXPECT_EQ(notify_receive_once(), kNotifyQueueGone);

  std::lock_guard<std::mutex> guard(wlk_lock);
  NotifyEvent e;
  ASSERT_TRUE(notify_queue_pop(&e));
  EXPECT_EQ(e.rssi, -58);
  EXPECT_EQ(e.band, 2);
  EXPECT_EQ(e.mac, kStation);
}

}  // namespace
}  // namespace wlk
