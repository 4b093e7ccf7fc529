// The two station lists that the notification thread shares with the main thread: the all-mac
// list and the notify queue. Both are guarded by wlk_lock (frame/lock.h); every accessor below
// except the resets expects its caller to hold it.
//
// Writers: the all-mac list is rebuilt by the main thread only
// (Corvane_process_create_all_mac_list) and read by the notification thread; the notify queue is
// appended to by the notification thread and drained by the main thread (NotifyProcessHandler).
#pragma once

#include "frame/lock.h"
#include "frame/mac.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <vector>

namespace wlk {

// A driver report about a heard station.
struct NotifyEvent {
  int32_t rssi = 0;  // dBm, negative
  MacBytes mac{};
  int32_t band = 0;  // 0 wifig0, 1 wifia0, 2 wifia1
};

// --- All-mac list (guarded by wlk_lock) ---------------------------------------------------------
// Binary MACs of the merged list. Empty means the list's head is six zero bytes: a zero MAC met
// while the list is empty is not stored, as it would leave the head empty.
std::vector<MacBytes>& all_mac_list();  // caller holds wlk_lock
void all_mac_list_reset();              // takes wlk_lock

// --- Notify queue (guarded by wlk_lock) ---------------------------------------------------------
// The main thread applies at most 50 events per group cycle, while the driver may report faster
// than that for as long as it likes: the queue holds at most this many events, and a push onto a
// full queue drops the oldest one, so that memory stays bounded and what is applied is the newest
// reports.
constexpr size_t kNotifyQueueLimit = 1000;
void notify_queue_reset();     // takes wlk_lock; start-up and tests
bool notify_queue_nonempty();  // caller holds wlk_lock
// Caller holds wlk_lock; a full queue drops its oldest event first.
void notify_queue_push(const NotifyEvent& event);
bool notify_queue_pop(NotifyEvent* event);  // caller holds wlk_lock; false when empty
size_t notify_queue_size();                 // caller holds wlk_lock

}  // namespace wlk
