// Driver notification intake: the thread that takes driver reports from the System V message
// queue, and the main thread's folding of the queued reports into the merged list.
//
// Message text (16 bytes, host byte order): i32 rssi (negative dBm), i32 band (0 wifig0,
// 1 wifia0, 2 wifia1), 6 bytes MAC, 2 reserved.
#pragma once

#include "events/shared.h"

#include <cstddef>
#include <cstdint>

namespace wlk {

constexpr int kMsgProject = 0x111;
constexpr size_t kNotifyTextSize = 16;
constexpr int kNotifyDrainLimit = 50;

// The message-queue id read by the notification thread (set by start-up).
extern int wlk_msg_queue_id;

// Body of the notification thread; never returns.
void* notify_thread(void* unused);
// One pass of the thread's loop over one received message text (the part after the receive),
// exposed for tests: returns 1 when the message was queued.
int notify_handle_message(const uint8_t* text, long length);
// One pass of the thread's loop: receive one message and handle it. Returns 1 when it was
// queued, 0 when it was dropped, kNotifyReceiveFailed after a failed receive (logged, then a
// pause of one second) and kNotifyQueueGone when the queue id names no queue (logged; the
// thread ends, as nothing can arrive any more).
constexpr int kNotifyReceiveFailed = -1;
constexpr int kNotifyQueueGone = -2;
int notify_receive_once();
// Starts the thread (default attributes); 0 on success.
int notify_thread_start();

NotifyEvent notify_event_new(const uint8_t* text);
void NotifyProcessHandler();
void apply_notify_event(const NotifyEvent& event);
void smooth_merged_rssi();

}  // namespace wlk
