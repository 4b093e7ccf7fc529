// Scripted slaves for the group scale benchmark (bench/group_scale.sh), and the bare config-tree
// round trips it compares the master's cycle with.
//
//   bench_scale_peers peers -i IFACE -m MASTER_IP -a FIRST_IP -k SLAVES -s STATIONS
//                           [-e SSID] [-t THRESHOLD] [-r REJOIN_SECONDS]
//     Plays SLAVES slaves of one group from this network namespace: slave j (0-based) sends from
//     FIRST_IP + j, port 64512, with the sender MAC 02:5c:a1:00:00:<j+1>, and reports its share of
//     STATIONS stations (spread evenly, the first slaves taking one more when they do not divide).
//     Each slave answers its master as a slave of this project does: it looks for the master with
//     MASTER_REQUEST broadcasts (once a second until answered, and again after REJOIN_SECONDS
//     without a word from it, default 30), answers DATA_REQUEST with its stations from its highest
//     entry down, CORVANE_SAVINGDATA_REQUEST and BETTERDATA_REQUEST with empty lists (in as many
//     packets as needed when the request carries the multi-packet attribute "1", else in one packet
//     cut to what fits), and acknowledges every DATA_SYN and BETTERDATA_SYN. It follows the merged
//     list across the DATA_SYN packets: the first carries the count, the following ones continue
//     it. Runs until SIGTERM or SIGINT, then prints one line per slave:
//       slave J IP MAC stations S joined Y requests R multi M answer_packets P syn_packets Q
//         merged_complete C merged_last L
//     (one line each), where M counts requests that asked for several packets, C the merged lists
//     received whole (as many entries as their count announced) and L the size of the last one.
//
//   bench_scale_peers roundtrips SOCKET COUNT
//     Times COUNT gets of one small node through the daemon's config-tree client against the
//     quillstore at SOCKET and prints "roundtrips COUNT seconds S".
//
// Packets are built and read with the daemon's own codec and record fitter.
#include "cfgtree/client.h"
#include "frame/mac.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "protocol/records.h"

#include <arpa/inet.h>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using wlk::MacBytes;
using wlk::WlkRecord;
using wlk::WlkText;

volatile std::sig_atomic_t g_stop = 0;

void on_stop(int) { g_stop = 1; }

double seconds_since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

void usage() {
  std::fprintf(stderr,
               "usage: bench_scale_peers peers -i IFACE -m MASTER_IP -a FIRST_IP -k SLAVES "
               "-s STATIONS [-e SSID] [-t THRESHOLD] [-r REJOIN_SECONDS]\n"
               "       bench_scale_peers roundtrips SOCKET COUNT\n");
  std::exit(2);
}

bool parse_count(const char* text, long max, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < 0 || v > max) return false;
  *out = v;
  return true;
}

struct Options {
  std::string iface;
  uint32_t master_ip = 0;  // network order
  uint32_t first_ip = 0;   // host order
  long slaves = 0;
  long stations = 0;
  std::string ssid = "wavelark-sim";
  std::string threshold = "80";
  long rejoin_seconds = 30;
};

// One scripted slave: its socket, identity, station records and what it has seen.
struct Slave {
  int fd = -1;
  uint32_t ip = 0;  // network order
  MacBytes mac{};
  std::vector<WlkRecord> stations;  // in answer order: the highest entry first
  bool joined = false;
  Clock::time_point last_heard;
  Clock::time_point last_request_sent;
  // Counters for the summary.
  long requests = 0;
  long multi_requests = 0;
  long answer_packets = 0;
  long syn_packets = 0;
  // The merged list being received: its announced count and the entries taken since.
  bool merged_open = false;
  long merged_announced = 0;
  long merged_taken = 0;
  long merged_complete = 0;
  long merged_last = -1;
};

std::string station_mac(long slave, long s) {
  char text[32];
  std::snprintf(text, sizeof(text), "a2:5e:%02lx:%02lx:%02lx:%02lx", (slave + 1) & 0xff,
                (s >> 16) & 0xff, (s >> 8) & 0xff, s & 0xff);
  return text;
}

// Slave j's stations: "MAC BAND RSSI" with bands alternating and RSSI magnitudes from 40 to 70,
// stronger than any threshold the benchmark sets, so that nobody is disconnected.
std::vector<WlkRecord> make_stations(long slave, long count) {
  std::vector<WlkRecord> records;
  for (long s = count - 1; s >= 0; --s) {
    records.push_back({{wlk::kAttrMac, station_mac(slave, s)},
                       {wlk::kAttrBand, s % 2 == 0 ? "wifia0" : "wifig0"},
                       {wlk::kAttrRssi, std::to_string(40 + (s * 7) % 31)}});
  }
  return records;
}

bool send_packet(const Slave& slave, uint32_t to_ip, uint16_t to_port, uint8_t code,
                 uint8_t sequence, const std::vector<WlkText>& attrs, int mode) {
  wlk::WlkPacketPtr packet = wlk::wlk_packet_new(wlk::kWlkVersion, slave.mac.data());
  if (packet == nullptr || !wlk::wlk_add_texts(packet.get(), attrs)) return false;
  wlk::wlk_scramble_values(packet.get());
  wlk::wlk_set_header(packet.get(), code, sequence);
  uint8_t buffer[wlk::kWlkBufferSize];
  size_t size = wlk::wlk_packet_encode(*packet, buffer, mode, nullptr, 0);
  if (size == 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(to_port);
  to.sin_addr.s_addr = to_ip;
  return ::sendto(slave.fd, buffer, size, 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) ==
         static_cast<ssize_t>(size);
}

void broadcast_request(Slave& slave, const Options& options) {
  const std::vector<WlkText> attrs = {{wlk::kAttrSsid, options.ssid},
                                      {wlk::kAttrThreshold, options.threshold},
                                      {wlk::kAttrMemberMac, wlk::mac_to_text(slave.mac)}};
  send_packet(slave, htonl(INADDR_BROADCAST), wlk::kWlkPort, wlk::MASTER_REQUEST, 0, attrs, 1);
  slave.last_request_sent = Clock::now();
}

// A list answer (same code and sequence in every packet, the count in the first only).
void send_list(Slave& slave, const sockaddr_in& to, uint8_t code, uint8_t sequence,
               const std::vector<WlkRecord>& records, bool in_packets) {
  wlk::WlkFitOptions fit;
  fit.operation = "bench_scale_peers";
  fit.max_packets = in_packets ? 0 : 1;
  for (const wlk::WlkListPacket& p : wlk::wlk_fit_records(fit, records)) {
    if (send_packet(slave, to.sin_addr.s_addr, ntohs(to.sin_port), code, sequence, p.attrs, 0)) {
      ++slave.answer_packets;
    }
  }
}

size_t count_attrs(const wlk::WlkPacket& packet, wlk::AttrNum nn) {
  size_t n = 0;
  for (const wlk::WlkAttr& a : packet.attrs) n += wlk::wlk_attr_num(a.type_length, a.type) == nn;
  return n;
}

void take_merged(Slave& slave, const wlk::WlkPacket& packet) {
  const long records = static_cast<long>(count_attrs(packet, wlk::kAttrMac));
  if (const wlk::WlkAttr* count = wlk::wlk_find_attr(packet, wlk::kAttrEntryCnt)) {
    slave.merged_open = true;
    slave.merged_announced = std::atol(wlk::wlk_attr_text(*count).c_str());
    slave.merged_taken = records;
  } else if (slave.merged_open) {
    slave.merged_taken += records;
  }
  if (slave.merged_open && slave.merged_taken == slave.merged_announced) {
    ++slave.merged_complete;
    slave.merged_last = slave.merged_taken;
    slave.merged_open = false;
  }
}

void handle(Slave& slave, const uint8_t* bytes, size_t size, const sockaddr_in& from) {
  if (wlk::wlk_check_header(bytes, size) != wlk::WlkHeaderFault::kNone) return;
  wlk::WlkPacketPtr packet = wlk::wlk_packet_new(bytes[wlk::kOffVersion], nullptr);
  if (packet == nullptr || wlk::wlk_packet_parse(packet.get(), bytes, size) != 0) return;
  const uint8_t code = bytes[wlk::kOffCode];
  const uint8_t sequence = bytes[wlk::kOffSequence];
  slave.last_heard = Clock::now();
  const wlk::WlkAttr* multi = wlk::wlk_find_attr(*packet, wlk::kAttrMultiPacket);
  const bool in_packets = multi != nullptr && wlk::wlk_attr_text(*multi) == "1";
  switch (code) {
    case wlk::MASTER_RESPONSE:
      slave.joined = true;
      break;
    case wlk::DATA_REQUEST:
    case wlk::BETTERDATA_REQUEST:
    case wlk::CORVANE_SAVINGDATA_REQUEST: {
      ++slave.requests;
      if (in_packets) ++slave.multi_requests;
      static const std::vector<WlkRecord> kNone;
      const uint8_t answer = code == wlk::DATA_REQUEST         ? wlk::DATA_RESPONSE
                             : code == wlk::BETTERDATA_REQUEST ? wlk::BETTERDATA_RESPONSE
                                                               : wlk::CORVANE_SAVINGDATA_RESPONSE;
      send_list(slave, from, answer, sequence, code == wlk::DATA_REQUEST ? slave.stations : kNone,
                in_packets);
      break;
    }
    case wlk::DATA_SYN:
      ++slave.syn_packets;
      take_merged(slave, *packet);
      send_packet(slave, from.sin_addr.s_addr, ntohs(from.sin_port), wlk::DATA_SYN_ACK, sequence,
                  {}, 0);
      break;
    case wlk::BETTERDATA_SYN:
      send_packet(slave, from.sin_addr.s_addr, ntohs(from.sin_port), wlk::BETTERDATA_SYN_ACK,
                  sequence, {}, 0);
      break;
    default:
      break;
  }
}

int open_socket(const Options& options, uint32_t ip) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof(one));
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  // The limited broadcast leaves through the group interface only when the socket is bound to
  // it: the namespace has no default route.
  if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, options.iface.c_str(), options.iface.size()) !=
      0) {
    std::fprintf(stderr, "bench_scale_peers: SO_BINDTODEVICE %s: %s\n", options.iface.c_str(),
                 std::strerror(errno));
    ::close(fd);
    return -1;
  }
  // A large receive buffer: the master's DATA_SYN packets to one slave come one per
  // acknowledgement, but its requests to all slaves may meet a slow poll round.
  int bytes = 1 << 20;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(wlk::kWlkPort);
  addr.sin_addr.s_addr = ip;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    char text[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &ip, text, sizeof(text));
    std::fprintf(stderr, "bench_scale_peers: bind %s: %s\n", text, std::strerror(errno));
    ::close(fd);
    return -1;
  }
  return fd;
}

int run_peers(const Options& options) {
  std::vector<Slave> slaves(static_cast<size_t>(options.slaves));
  for (long j = 0; j < options.slaves; ++j) {
    Slave& s = slaves[static_cast<size_t>(j)];
    s.ip = htonl(options.first_ip + static_cast<uint32_t>(j));
    s.mac = {0x02, 0x5c, 0xa1, 0x00, 0x00, static_cast<uint8_t>(j + 1)};
    long share = options.stations / options.slaves + (j < options.stations % options.slaves);
    s.stations = make_stations(j, share);
    s.fd = open_socket(options, s.ip);
    if (s.fd < 0) return 1;
  }
  std::signal(SIGTERM, on_stop);
  std::signal(SIGINT, on_stop);

  std::vector<pollfd> fds;
  for (const Slave& s : slaves) fds.push_back({s.fd, POLLIN, 0});
  std::vector<uint8_t> buffer(65536);
  while (g_stop == 0) {
    for (Slave& s : slaves) {
      // A slave the master has not spoken to for a while looks for it again, as a slave whose
      // master stayed silent for several windows does.
      if (s.joined && seconds_since(s.last_heard) > static_cast<double>(options.rejoin_seconds)) {
        s.joined = false;
      }
      if (!s.joined && seconds_since(s.last_request_sent) >= 1.0) broadcast_request(s, options);
    }
    if (::poll(fds.data(), fds.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if ((fds[i].revents & POLLIN) == 0) continue;
      // Everything queued on this socket, so that a burst of requests is answered in one round.
      for (;;) {
        sockaddr_in from{};
        socklen_t len = sizeof(from);
        ssize_t n = ::recvfrom(fds[i].fd, buffer.data(), buffer.size(), MSG_DONTWAIT,
                               reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) break;
        if (from.sin_addr.s_addr != options.master_ip) continue;
        handle(slaves[i], buffer.data(), static_cast<size_t>(n), from);
      }
    }
  }

  for (size_t j = 0; j < slaves.size(); ++j) {
    const Slave& s = slaves[j];
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &s.ip, ip, sizeof(ip));
    std::printf(
        "slave %zu %s %s stations %zu joined %d requests %ld multi %ld answer_packets %ld "
        "syn_packets %ld merged_complete %ld merged_last %ld\n",
        j + 1, ip, wlk::mac_to_text(s.mac).c_str(), s.stations.size(), s.joined ? 1 : 0, s.requests,
        s.multi_requests, s.answer_packets, s.syn_packets, s.merged_complete, s.merged_last);
    ::close(s.fd);
  }
  return 0;
}

int run_roundtrips(const std::string& socket, long count) {
  const std::string path = "/runtime/corvane/slave_list/cnt";
  char value[64];
  long failed = 0;
  const Clock::time_point start = Clock::now();
  for (long i = 0; i < count; ++i) {
    std::memset(value, 0, sizeof(value));
    if (wlk::cfgtree_get(socket.c_str(), 0, path.c_str(), value, sizeof(value) - 1) != 0) ++failed;
  }
  const double seconds = seconds_since(start);
  if (failed > 0) {
    std::fprintf(stderr, "bench_scale_peers: %ld of %ld gets failed\n", failed, count);
    return 1;
  }
  std::printf("roundtrips %ld seconds %.6f\n", count, seconds);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) usage();
  const std::string mode = argv[1];
  if (mode == "roundtrips") {
    long count = 0;
    if (argc != 4 || !parse_count(argv[3], 100000000, &count)) usage();
    return run_roundtrips(argv[2], count);
  }
  if (mode != "peers") usage();

  Options options;
  bool have_master = false, have_first = false;
  optind = 2;
  int opt;
  while ((opt = ::getopt(argc, argv, "i:m:a:k:s:e:t:r:")) != -1) {
    in_addr addr{};
    switch (opt) {
      case 'i':
        options.iface = optarg;
        break;
      case 'm':
        have_master = ::inet_pton(AF_INET, optarg, &addr) == 1;
        options.master_ip = addr.s_addr;
        break;
      case 'a':
        have_first = ::inet_pton(AF_INET, optarg, &addr) == 1;
        options.first_ip = ntohl(addr.s_addr);
        break;
      case 'k':
        if (!parse_count(optarg, 250, &options.slaves)) usage();
        break;
      case 's':
        if (!parse_count(optarg, 1000000, &options.stations)) usage();
        break;
      case 'e':
        options.ssid = optarg;
        break;
      case 't':
        options.threshold = optarg;
        break;
      case 'r':
        if (!parse_count(optarg, 3600, &options.rejoin_seconds)) usage();
        break;
      default:
        usage();
    }
  }
  if (optind != argc || options.iface.empty() || !have_master || !have_first ||
      options.slaves < 1) {
    usage();
  }
  return run_peers(options);
}
