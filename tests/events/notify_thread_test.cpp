// The notification thread running for real beside the main thread: while the thread takes a
// stream of reports, the main thread rebuilds the all-mac list and drains the notify queue, as
// the cycles do. Every report about a station that stays known must be queued and applied exactly
// once. Run under ThreadSanitizer by the tsan test stage.

#include "daemon/reset.h"
#include "decide/merged.h"
#include "events/notify.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "stations/lists.h"
#include "stations/shared_lists.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wlk {
namespace {

// Delivers a fixed stream of reports to the thread, then reports the queue as removed and ends
// the thread. Only the notification thread calls msg_receive and last_errno.
class StreamPlatform : public FakePlatform {
 public:
  long msg_receive(int, void* text, size_t text_size) override {
    if (next >= stream.size()) {
      stop = true;
      return -1;
    }
    // Keep the stream within the notify queue's bound, as a driver reporting at a sane rate
    // would; what happens beyond the bound (the oldest reports dropped) is tested on its own.
    for (;;) {
      {
        std::lock_guard<std::mutex> guard(wlk_lock);
        if (notify_queue_size() < kNotifyQueueLimit / 2) break;
      }
      std::this_thread::yield();
    }
    const std::vector<uint8_t>& m = stream[next++];
    if (next % 64 == 0) std::this_thread::yield();
    size_t n = std::min(text_size, m.size());
    std::memcpy(text, m.data(), n);
    return static_cast<long>(n);
  }
  int last_errno() override { return EIDRM; }

  std::vector<std::vector<uint8_t>> stream;
  size_t next = 0;
  std::atomic<bool> stop{false};
};

std::vector<uint8_t> report(int32_t rssi, int32_t band, const MacBytes& mac) {
  std::vector<uint8_t> text(kNotifyTextSize, 0);
  std::memcpy(text.data(), &rssi, 4);
  std::memcpy(text.data() + 4, &band, 4);
  std::memcpy(text.data() + 8, mac.data(), 6);
  return text;
}

size_t count_lines(const std::string& text, const std::string& prefix) {
  size_t n = 0;
  for (size_t pos = 0; (pos = text.find(prefix, pos)) != std::string::npos; pos += prefix.size()) {
    ++n;
  }
  return n;
}

AssocEntry record(const std::string& mac) {
  AssocEntry e;
  e.mac = mac;
  e.band = "wifia0";
  e.rssi = 70;
  return e;
}

TEST(NotifyThreadTest, ReportsOfKnownStationsAreQueuedAndAppliedOnceWhileTheListChanges) {
  reset_all();
  StreamPlatform platform;
  const MacBytes steady{0x02, 0, 0, 0, 0, 0x01};     // always in the merged list
  const MacBytes sometimes{0x02, 0, 0, 0, 0, 0x02};  // in every other rebuild
  const MacBytes stranger{0x02, 0, 0, 0, 0, 0x03};   // never known
  size_t steady_reports = 0;
  for (int i = 0; i < 3000; ++i) {
    switch (i % 3) {
      case 0:
        platform.stream.push_back(report(-40 - i % 30, 1, steady));
        ++steady_reports;
        break;
      case 1:
        platform.stream.push_back(report(-50, 1, sometimes));
        break;
      default:
        platform.stream.push_back(report(-60, 1, stranger));
        break;
    }
  }
  set_platform(&platform);
  wlk_msg_queue_id = 1;
  // Seed the all-mac list before the thread starts, so no steady report can be missed.
  lists().merged = {record("02:00:00:00:00:01")};
  Corvane_process_create_all_mac_list();

  std::string log_text;
  {
    LogCapture log;
    std::atomic<bool> done{false};
    std::thread thread([&] {
      notify_thread(&platform.stop);
      done = true;
    });
    for (int round = 0; !done; ++round) {
      if (round % 2 == 0) {
        lists().merged = {record("02:00:00:00:00:01"), record("02:00:00:00:00:02")};
      } else {
        lists().merged = {record("02:00:00:00:00:01")};
      }
      Corvane_process_create_all_mac_list();
      NotifyProcessHandler();
      smooth_merged_rssi();
    }
    thread.join();
    lists().merged = {record("02:00:00:00:00:01")};
    for (int i = 0; i < 1000; ++i) {
      NotifyProcessHandler();
      std::lock_guard<std::mutex> guard(wlk_lock);
      if (!notify_queue_nonempty()) break;
    }
    log_text = log.text();
  }
  set_platform(nullptr);
  wlk_msg_queue_id = -1;

  EXPECT_EQ(count_lines(log_text, "ATH=02:00:00:00:00:01 "), steady_reports);
  EXPECT_EQ(count_lines(log_text, "DPT=02:00:00:00:00:01 "), steady_reports);
  EXPECT_EQ(count_lines(log_text, "ATH=02:00:00:00:00:03 "), 0u);
  EXPECT_EQ(count_lines(log_text, "WAVELARK receive error!\n"), 1u);
  {
    std::lock_guard<std::mutex> guard(wlk_lock);
    EXPECT_FALSE(notify_queue_nonempty());
  }
  reset_all();
}

}  // namespace
}  // namespace wlk
