#include "frame/lock.h"

namespace wlk {

std::mutex wlk_lock;

}  // namespace wlk
