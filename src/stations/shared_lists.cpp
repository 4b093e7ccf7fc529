/*
 * Keeps the all-mac list and the notify queue in function-local statics that are never destroyed,
 * and hands them out by reference. The queue is bounded and is drained from the front. Only the
 * two resets take wlk_lock themselves.
 */
#include "stations/shared_lists.h"

#include "frame/no_destructor.h"

namespace wlk {

namespace {
// The notification thread is never joined, so both structures must outlive the static
// destructors that run at exit.
std::vector<MacBytes>& mac_storage() {
  static NoDestructor<std::vector<MacBytes>> v;
  return v.get();
}
std::deque<NotifyEvent>& queue_storage() {
  static NoDestructor<std::deque<NotifyEvent>> q;
  return q.get();
}
}  // namespace

std::vector<MacBytes>& all_mac_list() { return mac_storage(); }

void all_mac_list_reset() {
  std::lock_guard<std::mutex> guard(wlk_lock);
  // Swapping with an empty temporary frees the storage as well as the elements, which clear()
  // would keep.
  std::vector<MacBytes>().swap(mac_storage());
}

void notify_queue_reset() {
  std::lock_guard<std::mutex> guard(wlk_lock);
  std::deque<NotifyEvent>().swap(queue_storage());
}

bool notify_queue_nonempty() { return !queue_storage().empty(); }

void notify_queue_push(const NotifyEvent& event) {
  auto& q = queue_storage();
  // With kNotifyQueueLimit 1000, the 1001st push drops the oldest event, so the size stays at
  // 1000.
  if (q.size() >= kNotifyQueueLimit) q.pop_front();
  q.push_back(event);
}

bool notify_queue_pop(NotifyEvent* event) {
  auto& q = queue_storage();
  if (q.empty()) return false;
  *event = q.front();
  q.pop_front();
  return true;
}

size_t notify_queue_size() { return queue_storage().size(); }

}  // namespace wlk
