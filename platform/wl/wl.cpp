// wl: the wireless tool's deauthentication command, for a simulated radio.
//
//   wl -i IFACE deauthenticate MAC
//
// The radio of the access point is the text file $WAVELARK_ROOT/var/run/radio_stations, one
// associated station per line: "MAC BAND RSSI". The command removes every line of that station
// (MAC compared without regard to case) and then appends "IFACE MAC" to
// $WAVELARK_ROOT/var/log/wl.log, so that a reader who sees the log line also sees the station
// gone. Any other use prints the usage and ends with status 2.
//
// The radio file is replaced atomically (temporary file and rename), so readers never see a
// partial file; writers that read, change and replace it serialise on an exclusive flock of
// radio_stations.lock beside it.

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int kUsageStatus = 2;

[[noreturn]] void usage(const char* problem) {
  if (problem != nullptr) std::fprintf(stderr, "wl: %s\n", problem);
  std::fputs("usage: wl -i IFACE deauthenticate MAC\n", stderr);
  std::exit(kUsageStatus);
}

bool is_plain_mac(const char* mac) {
  if (std::strlen(mac) != 17) return false;
  for (int i = 0; i < 17; ++i) {
    bool ok = i % 3 == 2 ? mac[i] == ':' : std::isxdigit(static_cast<unsigned char>(mac[i])) != 0;
    if (!ok) return false;
  }
  return true;
}

bool is_interface_name(const char* name) {
  size_t n = std::strlen(name);
  if (n == 0 || n > 15) return false;
  for (const char* p = name; *p != '\0'; ++p) {
    if (!std::isalnum(static_cast<unsigned char>(*p)) && *p != '.' && *p != '_' && *p != '-')
      return false;
  }
  return true;
}

bool iequals(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string root() {
  const char* r = std::getenv("WAVELARK_ROOT");
  return r != nullptr ? std::string(r) : std::string();
}

// mkdir -p for the directories of an absolute or relative path.
void make_parent_dirs(const std::string& path) {
  for (size_t pos = path.find('/', 1); pos != std::string::npos; pos = path.find('/', pos + 1))
    mkdir(path.substr(0, pos).c_str(), 0755);
}

bool read_file(const std::string& path, std::string* out) {
  FILE* f = std::fopen(path.c_str(), "re");
  if (f == nullptr) return false;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out->append(buf, n);
  std::fclose(f);
  return true;
}

bool write_all(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// The first blank-separated word of a line.
std::string first_word(const std::string& line) {
  size_t start = line.find_first_not_of(" \t");
  if (start == std::string::npos) return std::string();
  size_t end = line.find_first_of(" \t\r", start);
  return line.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// Removes the station from the radio file. Returns false (after a message) when the file exists
// but cannot be replaced.
bool disassociate(const std::string& radio, const std::string& mac) {
  std::string lock_path = radio + ".lock";
  int lock = open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (lock < 0 && errno == ENOENT) return true;  // no radio directory: no station to remove
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    std::fprintf(stderr, "wl: cannot lock %s: %s\n", lock_path.c_str(), std::strerror(errno));
    if (lock >= 0) close(lock);
    return false;
  }
  std::string text;
  bool ok = true;
  if (read_file(radio, &text)) {
    std::string kept;
    bool changed = false;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t end = text.find('\n', pos);
      size_t next = end == std::string::npos ? text.size() : end + 1;
      std::string line = text.substr(pos, next - pos);
      if (iequals(first_word(line), mac)) {
        changed = true;
      } else {
        kept += line;
      }
      pos = next;
    }
    if (changed) {
      std::string tmp = radio + ".wl." + std::to_string(getpid());
      int fd = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
      ok = fd >= 0 && write_all(fd, kept);
      if (fd >= 0) ok = close(fd) == 0 && ok;
      ok = ok && rename(tmp.c_str(), radio.c_str()) == 0;
      if (!ok) {
        std::fprintf(stderr, "wl: cannot rewrite %s: %s\n", radio.c_str(), std::strerror(errno));
        unlink(tmp.c_str());
      }
    }
  }
  close(lock);  // releases the flock
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5 || std::strcmp(argv[1], "-i") != 0 || std::strcmp(argv[3], "deauthenticate") != 0)
    usage(nullptr);
  const char* iface = argv[2];
  const char* mac = argv[4];
  if (!is_interface_name(iface)) usage("not an interface name");
  if (!is_plain_mac(mac)) usage("not a MAC address (xx:xx:xx:xx:xx:xx)");

  std::string base = root();
  bool ok = disassociate(base + "/var/run/radio_stations", mac);

  std::string log_path = base + "/var/log/wl.log";
  make_parent_dirs(log_path);
  int fd = open(log_path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  std::string line = std::string(iface) + " " + mac + "\n";
  // One write on an O_APPEND descriptor keeps concurrent lines whole.
  if (fd < 0 || !write_all(fd, line)) {
    std::fprintf(stderr, "wl: cannot append to %s: %s\n", log_path.c_str(), std::strerror(errno));
    ok = false;
  }
  if (fd >= 0) close(fd);
  return ok ? 0 : 1;
}
