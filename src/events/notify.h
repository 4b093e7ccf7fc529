// Driver notification intake: the thread that takes driver reports from the System V message
// queue, and the main thread's folding of the queued reports into the merged list.
//
// Message text (16 bytes, host byte order): i32 rssi (negative dBm), i32 band (0 wifig0,
// 1 wifia0, 2 wifia1), 6 bytes MAC, 2 reserved. A report with an rssi of 0 or above is no
// measurement: it is dropped and counted, and the next drain logs how many there were.
//
// The driver may remove its queue and create a new one (when it is reloaded). The thread then
// gets the queue again the way start-up does, every kNotifyQueueRetrySeconds until it succeeds,
// and goes on receiving from the new id.
#pragma once

#include "stations/shared_lists.h"

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace wlk {

constexpr int kMsgProject = 0x111;
constexpr size_t kNotifyTextSize = 16;
constexpr int kNotifyDrainLimit = 50;
constexpr unsigned kNotifyQueueRetrySeconds = 10;

// The message-queue id read by the notification thread. Written by start-up before the thread
// starts, and afterwards only by the thread itself when it gets a new queue.
extern std::atomic<int> wlk_msg_queue_id;

// Forgets the queue id and the count of dropped reports (start-up, shutdown and tests; no
// notification thread may be running).
void notify_reset();

// Body of the notification thread. stop, when not null, points to a std::atomic<bool> that ends
// the loop once set (tests); the daemon passes null, and the thread never returns.
void* notify_thread(void* stop);
// One pass of the thread's loop over one received message text (the part after the receive),
// exposed for tests: returns 1 when the message was queued.
int notify_handle_message(const uint8_t* text, long length);
// One pass of the thread's loop: receive one message and handle it. Returns 1 when it was
// queued, 0 when it was dropped, kNotifyReceiveFailed after a failed receive (logged, then a
// pause of one second) and kNotifyQueueGone when the queue id names no queue (logged; nothing
// can arrive on that id any more).
constexpr int kNotifyReceiveFailed = -1;
constexpr int kNotifyQueueGone = -2;
int notify_receive_once();
// After kNotifyQueueGone: logs once, then every kNotifyQueueRetrySeconds gets the queue as
// start-up does (ftok on the msgid path, project kMsgProject, msgget with create) until that
// succeeds, and stores the new id. Returns early, without a queue, when stop is set.
void notify_wait_for_queue(const std::atomic<bool>* stop);
// Starts the thread (default attributes); 0 on success.
int notify_thread_start();

NotifyEvent notify_event_new(const uint8_t* text);
// Main thread, once per cycle: logs how many reports were dropped since the last drain (when
// any were), then applies at most kNotifyDrainLimit queued reports to the merged list.
void NotifyProcessHandler();
void apply_notify_event(const NotifyEvent& event);
void smooth_merged_rssi();

}  // namespace wlk
