// Fixed paths of the access point's platform. When the environment variable WAVELARK_ROOT is set,
// every one of them is placed below that directory, so that several access points can run side
// by side on one machine (tests, the group simulator).
#pragma once

#include <string>

namespace wlk {

constexpr const char* kQuillstoreSocket = "/var/run/quillstore_sock";
constexpr const char* kRunletPath = "/usr/sbin/runlet";
constexpr const char* kMsgIdPath = "/var/msgid";
constexpr const char* kUplinkFlagPath = "/var/run/BRIDGE-1.UP";
constexpr const char* kCommLog1 = "/var/tmp/wlk_comm_log1";
constexpr const char* kCommLog2 = "/var/tmp/wlk_comm_log2";
constexpr const char* kPRpLog1 = "/var/tmp/wlk_PRp_log1";
constexpr const char* kPRpLog2 = "/var/tmp/wlk_PRp_log2";

// The path as the daemon uses it: WAVELARK_ROOT + path when the variable is set and not empty,
// the path itself otherwise. Read from the environment at each call.
std::string platform_path(const char* absolute_path);

}  // namespace wlk
