#include "frame/log.h"

#include "frame/lock.h"
#include "frame/paths.h"
#include "frame/platform.h"
#include "frame/settings.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace wlk {

namespace {

struct LogChannel {
  const char* file1;
  const char* file2;
  FILE* file = nullptr;
  int current = 0;
  int32_t bytes = 0;
};

LogChannel g_comm{kCommLog1, kCommLog2};
LogChannel g_prp{kPRpLog1, kPRpLog2};

// Deletes the file and creates it empty for writing; on failure reports it and leaves the channel
// closed with its current file unchanged.
bool create_file(LogChannel* ch, const char* name, int which) {
  std::string path = platform_path(name);
  // Deleted and created afresh, private to the daemon and close-on-exec (children never inherit
  // it); a link someone planted in the log directory is refused, not followed.
  ch->file = platform().create_private_file(path.c_str());
  if (ch->file == nullptr) {
    std::printf("open %s failed\n", path.c_str());
    std::fflush(stdout);
    return false;
  }
  ch->current = which;
  ch->bytes = 0;
  return true;
}

void close_channel(LogChannel* ch) {
  if (ch->file != nullptr) std::fclose(ch->file);
  ch->file = nullptr;
}

void open_channel(LogChannel* ch) {
  close_channel(ch);
  ch->bytes = 0;
  create_file(ch, ch->file1, 1);
}

// Switches to the other file of the pair after an entry took the count over the limit.
void switch_file(LogChannel* ch) {
  close_channel(ch);
  if (ch->current == 1) {
    create_file(ch, ch->file2, 2);
  } else {
    create_file(ch, ch->file1, 1);
  }
  ch->bytes = 0;
}

// Not locked here: the comm log belongs to the main thread, and every PRp entry is written while
// the writer holds wlk_lock, which keeps the entry and the byte count of its channel indivisible.
__attribute__((format(printf, 2, 0))) void write_entry(LogChannel* ch, const char* format,
                                                       va_list args) {
  // Without -v and an open file the entry goes nowhere: spare the formatting.
  if (!wlk_settings.verbose && ch->file == nullptr) return;
  std::string entry = log_timestamp(platform().now());
  char small[512];
  va_list copy;
  va_copy(copy, args);
  int n = std::vsnprintf(small, sizeof(small), format, copy);
  va_end(copy);
  if (n < 0) return;
  if (static_cast<size_t>(n) < sizeof(small)) {
    entry.append(small, static_cast<size_t>(n));
  } else {
    std::string big(static_cast<size_t>(n) + 1, '\0');
    std::vsnprintf(&big[0], big.size(), format, args);
    big.resize(static_cast<size_t>(n));
    entry += big;
  }
  // One write per entry, so that entries of the two threads never interleave on standard output.
  if (wlk_settings.verbose) {
    std::fwrite(entry.data(), 1, entry.size(), stdout);
    std::fflush(stdout);
    return;
  }
  size_t written = std::fwrite(entry.data(), 1, entry.size(), ch->file);
  ch->bytes += static_cast<int32_t>(written);
  std::fflush(ch->file);
  if (ch->bytes > wlk_settings.log_size_limit) switch_file(ch);
}

}  // namespace

std::string log_timestamp(int64_t seconds) {
  time_t t = static_cast<time_t>(seconds);
  struct tm tm_utc;
  char buf[30] = {0};
  if (gmtime_r(&t, &tm_utc) != nullptr)
    std::strftime(buf, sizeof(buf), "[%Y-%m-%d %H:%M:%S]", &tm_utc);
  return buf;
}

void wlk_log_open() {
  if (!wlk_settings.log_to_file) return;
  open_channel(&g_comm);
  open_channel(&g_prp);
}

void wlk_log_close() {
  close_channel(&g_comm);
  // The notification thread may still be writing a PRp entry: it does so under wlk_lock.
  std::lock_guard<std::mutex> guard(wlk_lock);
  close_channel(&g_prp);
}

void wlk_comm_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_entry(&g_comm, format, args);
  va_end(args);
}

void wlk_PRp_log(const char* format, ...) {
  va_list args;
  va_start(args, format);
  write_entry(&g_prp, format, args);
  va_end(args);
}

LogChannelState comm_log_state() { return {g_comm.current, g_comm.bytes, g_comm.file != nullptr}; }
LogChannelState prp_log_state() { return {g_prp.current, g_prp.bytes, g_prp.file != nullptr}; }

void log_reset() {
  wlk_log_close();
  for (LogChannel* ch : {&g_comm, &g_prp}) {
    ch->current = 0;
    ch->bytes = 0;
  }
}

}  // namespace wlk
