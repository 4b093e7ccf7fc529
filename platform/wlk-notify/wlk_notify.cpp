// wlk-notify: sends driver notification messages about heard stations to the daemon's queue.
//
//   wlk-notify [-n COUNT] [-i INTERVAL_MS] RSSI BAND MAC
//   wlk-notify [-n COUNT] [-i INTERVAL_MS] -          (reports as "RSSI BAND MAC" lines on stdin)
//
// RSSI  the signal in dBm. A negative value is sent as it is; a positive value is taken as the
//       magnitude and sent negated, so "60" and "-60" both send -60. 0 is sent as 0.
// BAND  0, 1 or 2, or the interface name "wifig0", "wifia0" or "wifia1".
// MAC   six hexadecimal pairs separated by ':' or '-'.
// -n    sends each report COUNT times (default 1).
// -i    waits INTERVAL_MS milliseconds after each message (default 0).
//
// The queue is the one keyed by ftok($WAVELARK_ROOT/var/msgid, 0x111); the key file (and its
// directory) is created when missing, and the queue too (mode 0666), so reports can be queued
// before the daemon starts. Message: type 1, then 16 bytes of text in host byte order:
// i32 rssi, i32 band, 6 bytes MAC, 2 bytes zero.
//
// Exit status: 0 when every message was sent, 1 on a bad argument or input line, 2 when the
// queue could not be reached or a message could not be sent.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <errno.h>
#include <string>
#include <sys/ipc.h>
#include <sys/msg.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kProject = 0x111;
constexpr size_t kTextSize = 16;
// A full queue is waited out for this long before the send counts as failed.
constexpr int kFullQueueWaitMs = 5000;

struct Report {
  int32_t rssi = 0;
  int32_t band = 0;
  uint8_t mac[6] = {};
};

void usage(FILE* out) {
  std::fprintf(out,
               "usage: wlk-notify [-n COUNT] [-i INTERVAL_MS] RSSI BAND MAC\n"
               "       wlk-notify [-n COUNT] [-i INTERVAL_MS] -   (\"RSSI BAND MAC\" lines on "
               "stdin)\n"
               "  RSSI  dBm; a positive value is a magnitude and is sent negated (60 -> -60)\n"
               "  BAND  0|1|2 or wifig0|wifia0|wifia1\n"
               "  MAC   xx:xx:xx:xx:xx:xx\n");
}

bool parse_long(const char* text, long min, long max, long* out) {
  if (text == nullptr || *text == '\0') return false;
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || v < min || v > max) return false;
  *out = v;
  return true;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool parse_mac(const char* text, uint8_t mac[6]) {
  if (std::strlen(text) != 17) return false;
  for (int i = 0; i < 6; ++i) {
    const char* p = text + 3 * i;
    int hi = hex_digit(p[0]);
    int lo = hex_digit(p[1]);
    if (hi < 0 || lo < 0) return false;
    if (i < 5 && p[2] != ':' && p[2] != '-') return false;
    mac[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

bool parse_band(const char* text, int32_t* band) {
  static const char* const kNames[] = {"wifig0", "wifia0", "wifia1"};
  for (int32_t i = 0; i < 3; ++i) {
    if (std::strcmp(text, kNames[i]) == 0) {
      *band = i;
      return true;
    }
  }
  long v = 0;
  if (!parse_long(text, 0, 2, &v)) return false;
  *band = static_cast<int32_t>(v);
  return true;
}

bool parse_report(const char* rssi, const char* band, const char* mac, Report* out) {
  long v = 0;
  if (!parse_long(rssi, -1000, 1000, &v)) {
    std::fprintf(stderr, "wlk-notify: bad RSSI '%s'\n", rssi);
    return false;
  }
  out->rssi = static_cast<int32_t>(v > 0 ? -v : v);
  if (!parse_band(band, &out->band)) {
    std::fprintf(stderr, "wlk-notify: bad BAND '%s'\n", band);
    return false;
  }
  if (!parse_mac(mac, out->mac)) {
    std::fprintf(stderr, "wlk-notify: bad MAC '%s'\n", mac);
    return false;
  }
  return true;
}

void sleep_ms(long ms) {
  if (ms <= 0) return;
  struct timespec ts;
  ts.tv_sec = ms / 1000;
  ts.tv_nsec = (ms % 1000) * 1000000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The queue's key file below WAVELARK_ROOT, created with its directory when missing.
std::string key_file() {
  const char* root = std::getenv("WAVELARK_ROOT");
  std::string base = (root != nullptr && root[0] != '\0') ? root : "";
  while (!base.empty() && base.back() == '/') base.pop_back();
  std::string dir = base + "/var";
  std::string path = dir + "/msgid";
  if (access(path.c_str(), F_OK) != 0) {
    mkdir(dir.c_str(), 0755);  // an existing directory is fine
    FILE* f = std::fopen(path.c_str(), "a");
    if (f != nullptr) std::fclose(f);
  }
  return path;
}

int open_queue() {
  std::string path = key_file();
  key_t key = ftok(path.c_str(), kProject);
  if (key == -1) {
    std::fprintf(stderr, "wlk-notify: ftok %s: %s\n", path.c_str(), std::strerror(errno));
    return -1;
  }
  int id = msgget(key, IPC_CREAT | 0666);
  if (id < 0) std::fprintf(stderr, "wlk-notify: msgget: %s\n", std::strerror(errno));
  return id;
}

bool send_report(int queue, const Report& r) {
  struct {
    long type;
    uint8_t text[kTextSize];
  } msg;
  std::memset(&msg, 0, sizeof(msg));
  msg.type = 1;
  std::memcpy(msg.text + 0, &r.rssi, 4);
  std::memcpy(msg.text + 4, &r.band, 4);
  std::memcpy(msg.text + 8, r.mac, 6);
  for (int waited = 0;; waited += 10) {
    if (msgsnd(queue, &msg, kTextSize, IPC_NOWAIT) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN || waited >= kFullQueueWaitMs) {
      std::fprintf(stderr, "wlk-notify: msgsnd: %s\n", std::strerror(errno));
      return false;
    }
    sleep_ms(10);
  }
}

bool send_repeated(int queue, const Report& r, long count, long interval_ms) {
  for (long i = 0; i < count; ++i) {
    if (!send_report(queue, r)) return false;
    sleep_ms(interval_ms);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  long count = 1;
  long interval_ms = 0;
  int opt;
  while ((opt = getopt(argc, argv, "hn:i:")) != -1) {
    switch (opt) {
      case 'n':
        if (!parse_long(optarg, 1, 1000000, &count)) {
          std::fprintf(stderr, "wlk-notify: bad COUNT '%s'\n", optarg);
          return 1;
        }
        break;
      case 'i':
        if (!parse_long(optarg, 0, 3600000, &interval_ms)) {
          std::fprintf(stderr, "wlk-notify: bad INTERVAL_MS '%s'\n", optarg);
          return 1;
        }
        break;
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 1;
    }
  }
  int rest = argc - optind;
  bool batch = rest == 1 && std::strcmp(argv[optind], "-") == 0;
  if (!batch && rest != 3) {
    usage(stderr);
    return 1;
  }

  Report single;
  if (!batch && !parse_report(argv[optind], argv[optind + 1], argv[optind + 2], &single)) return 1;

  int queue = open_queue();
  if (queue < 0) return 2;
  if (!batch) return send_repeated(queue, single, count, interval_ms) ? 0 : 2;

  // Batch: every line is one report; blank lines and lines starting with '#' are skipped.
  char line[256];
  long line_no = 0;
  while (std::fgets(line, sizeof(line), stdin) != nullptr) {
    ++line_no;
    // A line longer than the buffer is read to its end here, so that its rest is not taken for
    // a line of its own; only a comment may be that long.
    size_t length = std::strlen(line);
    bool too_long = length > 0 && line[length - 1] != '\n' && !std::feof(stdin);
    if (too_long) {
      int c;
      while ((c = std::getchar()) != EOF && c != '\n') {
      }
    }
    char rssi[64], band[64], mac[64], extra[2];
    int n = std::sscanf(line, "%63s %63s %63s %1s", rssi, band, mac, extra);
    if (n <= 0 || rssi[0] == '#') continue;
    Report r;
    if (too_long || n != 3 || !parse_report(rssi, band, mac, &r)) {
      std::fprintf(stderr, "wlk-notify: line %ld: expected \"RSSI BAND MAC\"\n", line_no);
      return 1;
    }
    if (!send_repeated(queue, r, count, interval_ms)) return 2;
  }
  return 0;
}
