#include "events/notify.h"

#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/mac.h"
#include "frame/paths.h"
#include "frame/platform.h"
#include "stations/lists.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <pthread.h>

namespace wlk {

std::atomic<int> wlk_msg_queue_id{-1};

namespace {

// Reports with an rssi of 0 or above dropped since the last drain: counted by the notification
// thread, read and cleared by the main thread.
std::atomic<int> g_dropped_reports{0};

// A receive that failed because the queue id names no queue (never created, or removed) cannot
// succeed later: the same id is never handed out again for this key's queue.
bool queue_id_is_gone(int queue_id, int err) {
  return queue_id < 0 || err == EINVAL || err == EIDRM;
}

bool stop_requested(const std::atomic<bool>* stop) { return stop != nullptr && *stop; }

// The queue as start-up gets it: its id, or -1.
int open_queue() {
  int32_t key = platform().ipc_key(platform_path(kMsgIdPath).c_str(), kMsgProject);
  if (key < 0) return -1;
  return platform().msg_queue_get(key);
}

// Band number of a band text: only the first six characters count, so "wifia0.1" is band 1.
// A text shorter than six characters equals neither name.
int32_t band_number(const std::string& band) {
  if (band.compare(0, 6, "wifia1") == 0) return 2;
  if (band.compare(0, 6, "wifia0") == 0) return 1;
  return 0;
}

}  // namespace

void notify_reset() {
  wlk_msg_queue_id = -1;
  g_dropped_reports = 0;
}

NotifyEvent notify_event_new(const uint8_t* text) {
  // The driver writes the fields in the host's byte order at fixed offsets: rssi at 0, band at 4,
  // MAC at 8; copied byte-wise because the text carries no alignment.
  NotifyEvent event;
  std::memcpy(&event.rssi, text + 0, sizeof(event.rssi));
  std::memcpy(&event.band, text + 4, sizeof(event.band));
  std::memcpy(event.mac.data(), text + 8, event.mac.size());
  return event;
}

int notify_handle_message(const uint8_t* text, long length) {
  // A short message leaves the rest of the text zero, as the receive buffer is cleared first;
  // a longer one is used up to its first 16 bytes.
  uint8_t full[kNotifyTextSize] = {};
  if (length > 0) {
    size_t n = static_cast<size_t>(length) < kNotifyTextSize ? static_cast<size_t>(length)
                                                             : kNotifyTextSize;
    std::memcpy(full, text, n);
  }
  NotifyEvent event = notify_event_new(full);
  if (event.rssi >= 0) {
    ++g_dropped_reports;
    return 0;
  }

  return with_thread_alloc_guard("notify_thread", [&] {
    std::lock_guard<std::mutex> guard(wlk_lock);
    for (const MacBytes& mac : all_mac_list()) {
      if (mac != event.mac) continue;
      notify_queue_push(event);
      wlk_PRp_log("ATH=%s B=%d\n", mac_to_text(mac).c_str(), event.band);
      return 1;
    }
    return 0;
  });
}

int notify_receive_once() {
  uint8_t text[kNotifyTextSize] = {};
  int queue_id = wlk_msg_queue_id;
  long n = queue_id < 0 ? -1 : platform().msg_receive(queue_id, text, sizeof(text));
  if (n < 0) {
    int err = queue_id < 0 ? EINVAL : platform().last_errno();
    {
      std::lock_guard<std::mutex> guard(wlk_lock);
      wlk_PRp_log("WAVELARK receive error!\n");
    }
    if (queue_id_is_gone(queue_id, err)) return kNotifyQueueGone;
    // Anything else (an interrupted wait, a passing resource shortage) may clear up; a pause
    // keeps a lasting fault from turning into a busy loop that floods the log.
    platform().sleep_seconds(1);
    return kNotifyReceiveFailed;
  }
  return notify_handle_message(text, n);
}

void notify_wait_for_queue(const std::atomic<bool>* stop) {
  {
    std::lock_guard<std::mutex> guard(wlk_lock);
    wlk_PRp_log("notify_thread: message queue gone, getting it again every %u s\n",
                kNotifyQueueRetrySeconds);
  }
  // The pause comes first: an id that keeps failing at once must not turn into a busy loop.
  while (!stop_requested(stop)) {
    platform().sleep_seconds(kNotifyQueueRetrySeconds);
    int queue_id = open_queue();
    if (queue_id >= 0) {
      wlk_msg_queue_id = queue_id;
      std::lock_guard<std::mutex> guard(wlk_lock);
      wlk_PRp_log("notify_thread: receiving from message queue %d\n", queue_id);
      return;
    }
  }
}

void* notify_thread(void* stop) {
  const auto* stop_flag = static_cast<const std::atomic<bool>*>(stop);
  // Any allocation that fails on this thread ends the process here, without running the exit
  // handlers under the main thread's feet.
  with_thread_alloc_guard("notify_thread", [&] {
    while (!stop_requested(stop_flag)) {
      if (notify_receive_once() == kNotifyQueueGone) notify_wait_for_queue(stop_flag);
    }
  });
  return nullptr;
}

int notify_thread_start() {
  pthread_t thread;
  if (pthread_create(&thread, nullptr, notify_thread, nullptr) != 0) return -1;
  pthread_detach(thread);
  return 0;
}

void apply_notify_event(const NotifyEvent& event) {
  for (AssocEntry& rec : lists().merged) {
    if (mac_from_text(rec.mac) != event.mac || band_number(rec.band) != event.band) continue;
    wlk_PRp_log("DPT=%s R=%d B=%d\n", mac_to_text(event.mac, MacCase::kUpper).c_str(), event.rssi,
                event.band);
    // Reports carry negative dBm; the list keeps magnitudes. The running value is the mean of the
    // old magnitude and the new one, truncated toward zero; the best value keeps the strongest
    // reception. Worked in 64 bits: a report is outside data, and -INT32_MIN does not fit 32 bits
    // (the mean of two such values always does; the first magnitude alone is saturated).
    const int64_t magnitude = -int64_t{event.rssi};
    if (rec.rssi_my == 100) {
      rec.rssi_my = static_cast<int32_t>(std::min<int64_t>(magnitude, INT32_MAX));
    } else {
      rec.rssi_my = static_cast<int32_t>((rec.rssi_my + magnitude) / 2);
    }
    // A stored value above the magnitude means the magnitude is below INT32_MAX.
    if (rec.rssi_mybest > magnitude) rec.rssi_mybest = static_cast<int32_t>(magnitude);
    return;
  }
}

void NotifyProcessHandler() {
  std::lock_guard<std::mutex> guard(wlk_lock);
  const int dropped = g_dropped_reports.exchange(0);
  if (dropped > 0) {
    wlk_PRp_log("NotifyProcessHandler: dropped %d driver reports with RSSI 0 or above\n", dropped);
  }
  if (!notify_queue_nonempty()) return;
  NotifyEvent event;
  for (int i = 0; i < kNotifyDrainLimit && notify_queue_pop(&event); ++i) {
    apply_notify_event(event);
  }
}

void smooth_merged_rssi() {
  for (AssocEntry& rec : lists().merged) {
    if (rec.rssi_my <= 99 && rec.rssi_mybest <= 99) {
      rec.rssi_my = static_cast<int32_t>((int64_t{rec.rssi_my} + 2 * int64_t{rec.rssi_mybest}) / 3);
    }
  }
}

}  // namespace wlk
