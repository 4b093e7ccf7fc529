// How far the decisions walk down a slave's stored station list.
#pragma once

#include "protocol/packet.h"

#include <cstdint>

namespace wlk {

// A slave's station list arrives in one packet, and each entry takes at least an ATTR_MAC with an
// empty text: entries above this index can never have been stored, so a walk down from a larger
// count (a hostile or corrupt "cnt") starts here instead of reading millions of empty nodes.
constexpr int32_t kMaxSlaveEntries =
    static_cast<int32_t>((kWlkBufferSize - kWlkHeaderSize) / wlk_attr_encoded_size(3, 1));

}  // namespace wlk
