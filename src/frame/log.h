// Debug logs: the comm log (cycles, protocol, config tree, decisions) and the PRp log (driver
// events). Each is a pair of files under /var/tmp used in turn; with -v entries go to standard
// output instead; without -l and -v nothing is written. An entry is the UTC timestamp
// "[%Y-%m-%d %H:%M:%S]" followed by the caller's text, which carries its own "\n".
//
// The comm log is written by the main thread only. The PRp log is written by both threads, and
// every PRp entry is written while the writer holds wlk_lock, which keeps the entry and its byte
// accounting indivisible between the two threads.
#pragma once

#include <cstdint>
#include <string>

namespace wlk {

void wlk_log_open();
void wlk_log_close();
void wlk_comm_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void wlk_PRp_log(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The 21-character UTC timestamp of an entry written at the given time.
std::string log_timestamp(int64_t seconds);

// Inspection and reset for tests: which file of the pair is open (0, 1 or 2) and the bytes
// written to it since it was opened.
struct LogChannelState {
  int current_file;
  int32_t bytes_written;
  bool open;
};
LogChannelState comm_log_state();
LogChannelState prp_log_state();
void log_reset();

}  // namespace wlk
