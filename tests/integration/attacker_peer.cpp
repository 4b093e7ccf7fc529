// A host on the group's LAN that is not a member, against our real daemons.
//
// security_test.sh runs a master and a slave of ours in network namespaces and this program in a
// third one (the attacker) or in the bridge's namespace (the wiretap). Its packets are built and
// read with the daemon's own codec. Each suite is one step of the script, chosen with
// --gtest_filter; the script checks what the daemons did with their stations around each step.
//
// - ForgedToSlave: requests and synchronisations sent to the slave by a sender other than its
//   master (with the attacker's MAC, and with the master's MAC in the header) are neither answered
//   nor counted as the master's presence.
// - AdmissionFlood: 100 forged MASTER_REQUESTs a second with the group's SSID, from new and from
//   already-seen MACs (the real slave's among them), carrying station records: the master's cycle
//   grows by at most the probation budget, and the forged slaves are asked nothing but one short
//   DATA_REQUEST each, at most 4 a cycle.
// - ForeignKey: packets signed with a key the group does not use are dropped by both members, each
//   with its log line, and change nothing.
// - Wire (in the bridge's namespace, on the slave's port): every group datagram to and from the
//   slave has the wire form of the group's key setting; one packet of a given code sent to the
//   slave is recorded, and later played again, frame for frame, from the master's addresses.
//
// Environment (set by the script; without it the tests skip):
//   WLK_LISTEN, WLK_SSID, WLK_BUILD_DIR     the daemons' LISTENTIMEOUT, the group's SSID, programs
//   WLK_PEER_IFACE, WLK_PEER_IP, WLK_PEER_MAC   the attacker's interface, address and MAC
//   WLK_MASTER_IP, WLK_MASTER_MAC, WLK_MASTER_LOG, WLK_MASTER_ROOT
//   WLK_SLAVE_IP, WLK_SLAVE_MAC, WLK_SLAVE_LOG, WLK_SLAVE_THRESHOLD
//   WLK_STATION, WLK_STATION_BAND           a station associated with the slave
//   WLK_INJECTED                            a station no access point has (named by forgeries)
//   WLK_GROUP_KEY                           the members' GROUP_KEY (empty or unset: none)
//   WLK_FOREIGN_KEY                         ForeignKey: the key the attacker signs with
//   WLK_FLOOD_CYCLES                        AdmissionFlood: master cycles to flood (default 5)
//   WLK_TAP_IFACE                           Wire: the bridge's port of the slave
//   WLK_CAPTURE_CODE, WLK_CAPTURE_FILE      Wire: the code to record, and where the frame goes
//   WLK_CAPTURE_SECONDS                     Wire: how long to wait for it (default 60)
#include "fakes/fake_net.h"
#include "frame/mac.h"
#include "integration/peer_util.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "protocol/records.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <initializer_list>
#include <iterator>
#include <linux/if_packet.h>
#include <map>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace wlk {
namespace {

using peer::Clock;
using peer::count_of;
using peer::env;
using peer::env_or;
using peer::quillctl;
using peer::read_file;
using peer::run;
using peer::seconds_since;
using Attrs = std::vector<std::pair<WlkAttrType, std::string>>;

// The names among `names` that are not set, as one text ("" when all are).
std::string missing(std::initializer_list<const char*> names) {
  std::string out;
  for (const char* n : names) {
    if (env(n) == nullptr) out += std::string(out.empty() ? "" : " ") + n;
  }
  return out;
}

void nap(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }
int listen_window() { return std::atoi(env_or("WLK_LISTEN", "2").c_str()); }

std::string tree_get(const std::string& root, const std::string& path) {
  return quillctl(root, "get '" + path + "'");
}
// The MACs of the master's slave list, in order.
std::vector<std::string> master_slave_macs() {
  std::vector<std::string> macs;
  for (int k = 1; k < 100; ++k) {
    std::string m = tree_get(env_or("WLK_MASTER_ROOT", ""),
                             "/runtime/corvane/slave_list/entry:" + std::to_string(k) + "/mac");
    if (m.empty()) break;
    macs.push_back(m);
  }
  return macs;
}

// A daemon's log, read from an offset taken before a step so that only the step's lines count.
class LogView {
 public:
  explicit LogView(const char* path) : path_(path != nullptr ? path : "") { from_ = size(); }
  std::string text() const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(from_));
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  size_t count(const std::string& what) const {
    const std::string t = text();
    size_t n = 0;
    for (size_t pos = 0; (pos = t.find(what, pos)) != std::string::npos; pos += what.size()) ++n;
    return n;
  }
  // The sum of N over the lines "<prefix>N<suffix>".
  long sum(const std::string& prefix, const std::string& suffix) const {
    std::istringstream lines(text());
    long total = 0;
    for (std::string line; std::getline(lines, line);) {
      const size_t at = line.find(prefix);
      if (at == std::string::npos) continue;
      const size_t number = at + prefix.size();
      const size_t end = line.find(suffix, number);
      if (end == std::string::npos) continue;
      total += std::atol(line.substr(number, end - number).c_str());
    }
    return total;
  }
  template <class Done>
  bool wait(Done&& done, double timeout_s) const {
    const auto start = Clock::now();
    while (!done()) {
      if (seconds_since(start) > timeout_s) return false;
      nap(0.1);
    }
    return true;
  }

 private:
  size_t size() const {
    std::ifstream in(path_, std::ios::binary | std::ios::ate);
    return in ? static_cast<size_t>(in.tellg()) : 0;
  }
  std::string path_;
  size_t from_ = 0;
};

struct Received {
  uint32_t from = 0;  // network order
  uint8_t code = 0;
};

// The attacker's UDP socket on the group port of its own namespace.
class Attacker {
 public:
  bool setup(std::string* why) {
    own_ip_ = peer::ipv4_of("WLK_PEER_IP");
    own_mac_ = mac_from_text(env("WLK_PEER_MAC"));
    fd_ = peer::open_group_socket(env("WLK_PEER_IFACE"), kWlkPort, why, 1 << 20);
    return fd_ >= 0;
  }
  ~Attacker() {
    if (fd_ >= 0) ::close(fd_);
  }

  // A packet as a member would send it: values scrambled, and with a key, signed in mode 1 with
  // a freshness of its own.
  std::vector<uint8_t> build(uint8_t code, uint8_t sequence, const Attrs& attrs,
                             const MacBytes& sender, const std::string& key = "") {
    WlkPacketPtr p = wlk_packet_new(kWlkVersion, sender.data());
    p->header[kOffCode] = code;
    p->header[kOffSequence] = sequence;
    for (const auto& a : attrs) wlk_packet_add_text(p.get(), a.first, a.second.c_str());
    if (!key.empty()) {
      wlk_packet_add_text(p.get(), ATTR_FRESHNESS,
                          ("00c0ffee00c0ffee:" + std::to_string(++counter_)).c_str());
    }
    wlk_scramble_values(p.get());
    // Without a key, members sign the discovery broadcast alone, under the empty key.
    const int mode = !key.empty() || code == MASTER_REQUEST ? 1 : 0;
    std::vector<uint8_t> buf(kWlkBufferSize);
    const auto* k = reinterpret_cast<const uint8_t*>(key.data());
    buf.resize(wlk_packet_encode(*p, buf.data(), mode, k, key.size()));
    return buf;
  }
  void send(const std::vector<uint8_t>& bytes, const char* ip) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWlkPort);
    ::inet_pton(AF_INET, ip, &to.sin_addr);
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) <
        0) {
      ADD_FAILURE() << "sendto " << ip << ": " << std::strerror(errno);
    }
  }

  // Every datagram that arrives within the time, our own broadcasts left out.
  std::vector<Received> drain(double timeout_s) {
    std::vector<Received> out;
    const auto start = Clock::now();
    for (;;) {
      sockaddr_in from{};
      const std::vector<uint8_t> buf =
          peer::receive_datagram(fd_, timeout_s - seconds_since(start), &from);
      if (buf.empty()) return out;
      if (buf.size() < kWlkHeaderSize || from.sin_addr.s_addr == own_ip_) continue;
      out.push_back(Received{from.sin_addr.s_addr, buf[kOffCode]});
    }
  }

  MacBytes own_mac_{};

 private:
  int fd_ = -1;
  uint32_t own_ip_ = 0;
  uint64_t counter_ = 0;
};

// The first few datagrams received, for a failure message.
std::string describe(const std::vector<Received>& got) {
  std::string out = " " + std::to_string(got.size()) + " datagrams:";
  for (size_t i = 0; i < got.size() && i < 6; ++i) {
    const Received& r = got[i];
    char ip[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &r.from, ip, sizeof(ip));
    const char* name = wlk_code_name(r.code);
    out += std::string(" ") + (name != nullptr ? name : "?") + " from " + ip;
  }
  return out;
}

// The fixture of the suites that run in the attacker's namespace.
class AttackerTest : public testing::Test {
 protected:
  void SetUp() override {
    const std::string absent = missing(
        {"WLK_PEER_IFACE", "WLK_PEER_IP", "WLK_PEER_MAC", "WLK_MASTER_IP", "WLK_MASTER_MAC",
         "WLK_MASTER_LOG", "WLK_MASTER_ROOT", "WLK_SLAVE_IP", "WLK_SLAVE_MAC", "WLK_SLAVE_LOG",
         "WLK_STATION", "WLK_STATION_BAND", "WLK_INJECTED", "WLK_SSID", "WLK_BUILD_DIR"});
    if (!absent.empty()) GTEST_SKIP() << "runs inside security_test.sh (no " << absent << ")";
    std::string why;
    if (!attacker_.setup(&why)) GTEST_SKIP() << why;
    master_mac_ = mac_from_text(env("WLK_MASTER_MAC"));
  }
  // Nothing our daemons send may reach the attacker but broadcasts.
  void expect_no_answer(const std::vector<Received>& got, const char* after) {
    std::vector<Received> unicast;
    for (const Received& r : got) {
      if (r.code != MASTER_REQUEST) unicast.push_back(r);
    }
    EXPECT_TRUE(unicast.empty()) << after << " answered by:" << describe(unicast);
  }
  Attacker attacker_;
  MacBytes master_mac_{};
};

// --- requests and synchronisations from a sender other than the master --------------------------

class ForgedToSlave : public AttackerTest {
 protected:
  // One of each message a master starts an exchange with, the BETTERDATA_SYN naming the slave's
  // station, from the attacker's MAC and from the master's MAC: ten datagrams.
  int send_round() {
    const std::string station = env("WLK_STATION");
    const std::string band = env("WLK_STATION_BAND");
    const std::vector<std::pair<uint8_t, Attrs>> messages = {
        {DATA_REQUEST, {{ATTR_MULTI_PACKET, "1"}}},
        {DATA_SYN,
         {{ATTR_ENTRY_CNT, "1"},
          {ATTR_MAC, env("WLK_INJECTED")},
          {ATTR_BAND, band},
          {ATTR_RSSI, "20"}}},
        {BETTERDATA_REQUEST, {}},
        {CORVANE_SAVINGDATA_REQUEST, {}},
        {BETTERDATA_SYN,
         {{ATTR_DEAUTH_CNT, "1"}, {ATTR_DEAUTH_MAC, station}, {ATTR_DEAUTH_BAND, band}}},
    };
    int sent = 0;
    for (const MacBytes& sender : {attacker_.own_mac_, master_mac_}) {
      for (const auto& m : messages) {
        attacker_.send(attacker_.build(m.first, 1, m.second, sender), env("WLK_SLAVE_IP"));
        ++sent;
      }
    }
    return sent;
  }
};

TEST_F(ForgedToSlave, RequestsAndSynsFromOthersAreDroppedAndCounted) {
  LogView slave(env("WLK_SLAVE_LOG"));
  const int sent = send_round();
  expect_no_answer(attacker_.drain(2 * listen_window() + 1), "a forged request");
  // Each listen window that dropped some says how many; together they name every forgery.
  const std::string prefix = "WLK_SlaveListen: dropped ";
  const std::string suffix = " datagrams from senders other than the master";
  EXPECT_TRUE(
      slave.wait([&] { return slave.sum(prefix, suffix) >= sent; }, 3 * listen_window() + 5));
  EXPECT_EQ(slave.sum(prefix, suffix), sent) << slave.text();
}

// The script has stopped the master: forgeries arriving all the time must not keep it alive in
// the slave's eyes, which gives it up after four of its listen windows without it.
TEST_F(ForgedToSlave, ForgeriesKeepNoStoppedMasterAlive) {
  LogView slave(env("WLK_SLAVE_LOG"));
  std::vector<Received> got;
  const auto start = Clock::now();
  bool given_up = false;
  while (!given_up && seconds_since(start) < 6.0 * (listen_window() + 1) + 10) {
    send_round();
    const std::vector<Received> more = attacker_.drain(0.5);
    got.insert(got.end(), more.begin(), more.end());
    given_up = slave.count("No connect to Master") > 0;
  }
  EXPECT_TRUE(given_up) << "the slave still counts its stopped master as present after "
                        << seconds_since(start) << " s of forgeries";
  expect_no_answer(got, "a forgery");
  // Four windows without the master, and the one that was open when it stopped.
  const std::string before = slave.text().substr(0, slave.text().find("No connect to Master"));
  size_t cycles = 0;
  for (size_t pos = 0; (pos = before.find("==group loop done==", pos)) != std::string::npos;
       ++pos) {
    ++cycles;
  }
  EXPECT_LE(cycles, 5u);
}

// --- the admission flood ------------------------------------------------------------------------

// Times at which the master's log gained a "loop done" line, read as they appear.
class CycleWatch {
 public:
  explicit CycleWatch(const char* path) : log_(path) {}
  // Reads what is new; returns the number of cycle ends seen so far.
  size_t poll() {
    const size_t n = log_.count("loop done==");
    while (ends_.size() < n) ends_.push_back(Clock::now());
    return ends_.size();
  }
  // Lengths of the cycles between the ends first..last (indexes into the ends seen).
  std::vector<double> lengths(size_t first, size_t last) const {
    std::vector<double> out;
    for (size_t i = first + 1; i <= last && i < ends_.size(); ++i) {
      out.push_back(std::chrono::duration<double>(ends_[i] - ends_[i - 1]).count());
    }
    return out;
  }
  Clock::time_point end(size_t i) const { return ends_.at(i); }

 private:
  LogView log_;
  std::vector<Clock::time_point> ends_;
};

std::string seconds_text(const std::vector<double>& v) {
  std::string out;
  char buf[32];
  for (double d : v) {
    std::snprintf(buf, sizeof(buf), " %.1f", d);
    out += buf;
  }
  return out;
}

class AdmissionFlood : public AttackerTest {};

// A sender MAC no member has, the n-th of its kind.
MacBytes forged_mac(uint32_t n) {
  MacBytes mac{0x02, 0x66, 0, 0, 0, 0x01};
  for (size_t i = 0; i < 3; ++i) mac[4 - i] = static_cast<uint8_t>(n >> (8 * i));
  return mac;
}

TEST_F(AdmissionFlood, CostsTheMasterAtMostFourProbesOfOneSecondPerCycle) {
  const size_t flood_cycles =
      static_cast<size_t>(std::atoi(env_or("WLK_FLOOD_CYCLES", "5").c_str()));
  constexpr size_t kBaselineCycles = 3;
  constexpr int kPerSecond = 100;
  constexpr double kProbationBudget = 5.0;  // what the flood may add to a cycle
  constexpr double kJitter = 0.5;           // helper script runs, polling of the log

  CycleWatch watch(env("WLK_MASTER_LOG"));
  const auto start = Clock::now();
  while (watch.poll() < kBaselineCycles + 1 && seconds_since(start) < 60) nap(0.05);
  ASSERT_EQ(watch.poll(), kBaselineCycles + 1) << "the master completes no cycles";
  const std::vector<double> baseline = watch.lengths(0, kBaselineCycles);
  const double usual = *std::max_element(baseline.begin(), baseline.end());

  // Half the requests come from MACs never seen before, half from a small pool that repeats (the
  // real slave's among them, with its own threshold); each names a station as a slave's report
  // would. The master must take none of those records.
  const MacBytes slave_mac = mac_from_text(env("WLK_SLAVE_MAC"));
  std::vector<MacBytes> pool;
  for (uint8_t i = 0; i < 9; ++i) pool.push_back(MacBytes{0x02, 0x66, 0xee, 0x00, 0x00, i});
  pool.push_back(slave_mac);
  const std::string threshold = env_or("WLK_SLAVE_THRESHOLD", "80");
  const Attrs request = {{ATTR_SSID, env("WLK_SSID")},
                         {ATTR_THRESHOLD, threshold},
                         {ATTR_MEMBER_MAC, env("WLK_PEER_MAC")},
                         {ATTR_ENTRY_CNT, "1"},
                         {ATTR_MAC, env("WLK_INJECTED")},
                         {ATTR_BAND, env("WLK_STATION_BAND")},
                         {ATTR_RSSI, "10"}};
  LogView master(env("WLK_MASTER_LOG"));
  const size_t flood_start = watch.poll() - 1;
  std::printf("flood begins; the master's usual cycle:%s s\n", seconds_text(baseline).c_str());
  std::fflush(stdout);
  uint32_t fresh = 0;
  std::map<uint8_t, int> asked;  // what the master sent the forged slaves, by code
  std::vector<Clock::time_point> probes;
  int responses = 0;
  int tree_samples = 0, injected_seen = 0;
  const auto flood_began = Clock::now();
  while (watch.poll() < flood_start + flood_cycles + 1 &&
         seconds_since(flood_began) < flood_cycles * (usual + 15)) {
    // The records of a discovery request would land under some slave's entry until that slave's
    // next answer replaces them: look for them there a few times a second.
    if (++tree_samples % 3 == 0 &&
        quillctl(env("WLK_MASTER_ROOT"), "dump /runtime/corvane").find(env("WLK_INJECTED")) !=
            std::string::npos) {
      ++injected_seen;
    }
    for (int i = 0; i < kPerSecond / 10; ++i) {
      MacBytes sender = pool[fresh % pool.size()];
      if (i % 2 == 0) {
        ++fresh;
        sender = forged_mac(fresh);
      }
      attacker_.send(attacker_.build(MASTER_REQUEST, 0, request, sender), "255.255.255.255");
    }
    for (const Received& r : attacker_.drain(0.1)) {
      if (r.from != peer::ipv4_of("WLK_MASTER_IP")) continue;
      if (r.code == MASTER_RESPONSE) {
        ++responses;
      } else {
        ++asked[r.code];
        if (r.code == DATA_REQUEST) probes.push_back(Clock::now());
      }
    }
  }
  const size_t seen = watch.poll();
  ASSERT_GE(seen, flood_start + flood_cycles + 1) << "the master's cycles stalled under the flood";
  const std::vector<double> flooded = watch.lengths(flood_start, flood_start + flood_cycles);
  std::printf("master cycle without the flood:%s s; with it:%s s; %d MASTER_RESPONSEs, %d probes\n",
              seconds_text(baseline).c_str(), seconds_text(flooded).c_str(), responses,
              asked[DATA_REQUEST]);
  std::fflush(stdout);
  for (double d : flooded) EXPECT_LE(d, usual + kProbationBudget + kJitter);

  // Slaves on probation: one DATA_REQUEST of one attempt each, at most four a cycle, nothing else.
  EXPECT_GT(asked[DATA_REQUEST], 0) << "no forged slave was ever probed";
  for (size_t i = flood_start + 1; i <= flood_start + flood_cycles; ++i) {
    const auto in_cycle = std::count_if(probes.begin(), probes.end(), [&](Clock::time_point t) {
      return t > watch.end(i - 1) && t <= watch.end(i);
    });
    EXPECT_LE(in_cycle, 4) << "probes in flooded cycle " << i - flood_start;
  }
  for (const auto& a : asked) {
    if (a.first != DATA_REQUEST) {
      ADD_FAILURE() << wlk_code_name(a.first) << " sent to a slave on probation " << a.second
                    << " times";
    }
  }
  EXPECT_EQ(injected_seen, 0) << "the master stored a discovery request's station records";
  EXPECT_GT(master.count("master requests refused in this window"), 0u);
  EXPECT_EQ(master.count("apply stand alone rule"), 0u) << "the master lost its real slave";
}

// --- a key the group does not use ----------------------------------------------------------------

class ForeignKey : public AttackerTest {};

TEST_F(ForeignKey, SignedPacketsAreDroppedByBothMembers) {
  const std::string key = env_or("WLK_FOREIGN_KEY", "not-the-group-key");
  const bool group_keyed = env("WLK_GROUP_KEY") != nullptr;
  LogView master(env("WLK_MASTER_LOG"));
  LogView slave(env("WLK_SLAVE_LOG"));
  const Attrs request = {
      {ATTR_SSID, env("WLK_SSID")}, {ATTR_THRESHOLD, "80"}, {ATTR_MEMBER_MAC, env("WLK_PEER_MAC")}};
  const MacBytes me = attacker_.own_mac_;
  // To the master: a discovery request, broadcast (the slave hears it too) and unicast.
  attacker_.send(attacker_.build(MASTER_REQUEST, 0, request, me, key), "255.255.255.255");
  attacker_.send(attacker_.build(MASTER_REQUEST, 0, request, me, key), env("WLK_MASTER_IP"));
  // To the slave, as if from its master: a request and a deauth list naming its station.
  attacker_.send(attacker_.build(DATA_REQUEST, 0, {}, master_mac_, key), env("WLK_SLAVE_IP"));
  attacker_.send(attacker_.build(BETTERDATA_SYN, 3,
                                 {{ATTR_DEAUTH_CNT, "1"},
                                  {ATTR_DEAUTH_MAC, env("WLK_STATION")},
                                  {ATTR_DEAUTH_BAND, env("WLK_STATION_BAND")}},
                                 master_mac_, key),
                 env("WLK_SLAVE_IP"));
  expect_no_answer(attacker_.drain(2 * listen_window() + 1), "a packet signed with another key");

  const std::string prefix = ": dropped ";
  const std::string suffix = group_keyed ? " packets that do not verify under the group key"
                                         : " packets signed with a group key; this access point "
                                           "has none";
  for (const auto& member : {std::make_pair("master", &master), std::make_pair("slave", &slave)}) {
    const long expected = member.first == std::string("master") ? 2 : 3;
    const LogView& log = *member.second;
    EXPECT_TRUE(
        log.wait([&] { return log.sum(prefix, suffix) >= expected; }, 3 * listen_window() + 5))
        << "the " << member.first << " did not report the packets:\n"
        << log.text();
    EXPECT_EQ(log.sum(prefix, suffix), expected) << member.first;
  }
  const std::vector<std::string> slaves = master_slave_macs();
  EXPECT_EQ(std::count(slaves.begin(), slaves.end(), env("WLK_PEER_MAC")), 0)
      << "the master admitted the attacker";
}

// --- the wire, seen from the bridge --------------------------------------------------------------

// A packet socket on one port of the bridge: it sees every frame to and from that port's access
// point, and can put a frame on the wire toward it.
class Tap {
 public:
  bool open(const char* iface, std::string* why) {
    fd_ = ::socket(AF_PACKET, SOCK_RAW, htons(ETH_P_ALL));
    if (fd_ < 0) {
      *why = std::string("packet socket: ") + std::strerror(errno);
      return false;
    }
    index_ = static_cast<int>(::if_nametoindex(iface));
    sockaddr_ll at{};
    at.sll_family = AF_PACKET;
    at.sll_protocol = htons(ETH_P_ALL);
    at.sll_ifindex = index_;
    if (index_ == 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&at), sizeof(at)) != 0) {
      *why = std::string("bind to ") + iface + ": " + std::strerror(errno);
      return false;
    }
    return true;
  }
  ~Tap() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The next frame within the time; empty when none came.
  std::vector<uint8_t> next(double timeout_s) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(timeout_s * 1000)) <= 0) return {};
    std::vector<uint8_t> frame(65536);
    const ssize_t n = ::recv(fd_, frame.data(), frame.size(), 0);
    frame.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return frame;
  }
  bool put(const std::vector<uint8_t>& frame) {
    sockaddr_ll to{};
    to.sll_family = AF_PACKET;
    to.sll_ifindex = index_;
    to.sll_halen = 6;
    std::memcpy(to.sll_addr, frame.data(), 6);
    return ::sendto(fd_, frame.data(), frame.size(), 0, reinterpret_cast<sockaddr*>(&to),
                    sizeof(to)) == static_cast<ssize_t>(frame.size());
  }

 private:
  int fd_ = -1;
  int index_ = 0;
};

// An Ethernet frame holding a UDP datagram of the group port: where its payload starts.
struct GroupFrame {
  size_t ip = 14;
  size_t udp = 0;
  size_t payload = 0;
  uint32_t source = 0, destination = 0;  // network order
};
bool group_frame(const std::vector<uint8_t>& f, GroupFrame* g) {
  if (f.size() < 14 + 20 + 8 || f[12] != 0x08 || f[13] != 0x00) return false;
  const size_t ihl = static_cast<size_t>(f[14] & 0x0f) * 4;
  if (f[14 + 9] != IPPROTO_UDP || f.size() < 14 + ihl + 8) return false;
  g->udp = 14 + ihl;
  g->payload = g->udp + 8;
  std::memcpy(&g->source, &f[14 + 12], 4);
  std::memcpy(&g->destination, &f[14 + 16], 4);
  const uint16_t sport = wlk_get_be16(&f[g->udp]);
  const uint16_t dport = wlk_get_be16(&f[g->udp + 2]);
  return sport == kWlkPort || dport == kWlkPort;
}

uint16_t checksum(uint32_t sum, const uint8_t* p, size_t n) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += wlk_get_be16(p + i);
  if (n % 2 != 0) sum += static_cast<uint32_t>(p[n - 1]) << 8;
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}
// A frame recorded where it left its sender may carry a checksum the sender's card was to finish;
// one put on the wire again needs its real checksums.
void finish_checksums(std::vector<uint8_t>* frame, const GroupFrame& g) {
  uint8_t* f = frame->data();
  wlk_put_be16(f + g.ip + 10, 0);
  wlk_put_be16(f + g.ip + 10, checksum(0, f + g.ip, g.udp - g.ip));
  const size_t udp_length = frame->size() - g.udp;
  uint32_t pseudo = 0;
  for (size_t i = 0; i < 8; i += 2) pseudo += wlk_get_be16(f + g.ip + 12 + i);
  pseudo += IPPROTO_UDP + static_cast<uint32_t>(udp_length);
  wlk_put_be16(f + g.udp + 6, 0);
  uint16_t sum = checksum(pseudo, f + g.udp, udp_length);
  wlk_put_be16(f + g.udp + 6, sum == 0 ? 0xffff : sum);
}

// "<16 hexadecimal digits>:<decimal counter>"
bool freshness_form(const std::string& t, uint64_t* counter) {
  if (t.size() < 18 || t[16] != ':') return false;
  for (size_t i = 0; i < 16; ++i) {
    if (std::isxdigit(static_cast<unsigned char>(t[i])) == 0) return false;
  }
  for (size_t i = 17; i < t.size(); ++i) {
    if (std::isdigit(static_cast<unsigned char>(t[i])) == 0) return false;
  }
  *counter = std::strtoull(t.c_str() + 17, nullptr, 10);
  return true;
}

class Wire : public testing::Test {
 protected:
  void SetUp() override {
    const std::string absent = missing({"WLK_TAP_IFACE", "WLK_SLAVE_IP"});
    if (!absent.empty()) GTEST_SKIP() << "runs inside security_test.sh (no " << absent << ")";
    std::string why;
    if (!tap_.open(env("WLK_TAP_IFACE"), &why)) GTEST_SKIP() << why;
  }
  Tap tap_;
};

TEST_F(Wire, GroupDatagramsHaveTheKeysFormAndOneIsRecorded) {
  ASSERT_NE(env("WLK_CAPTURE_CODE"), nullptr);
  ASSERT_NE(env("WLK_CAPTURE_FILE"), nullptr);
  const auto wanted = static_cast<uint8_t>(std::atoi(env("WLK_CAPTURE_CODE")));
  const std::string key = env_or("WLK_GROUP_KEY", "");
  const auto* k = reinterpret_cast<const uint8_t*>(key.data());
  const uint32_t slave = peer::ipv4_of("WLK_SLAVE_IP");
  const double timeout = std::atof(env_or("WLK_CAPTURE_SECONDS", "60").c_str());

  std::set<uint8_t> codes;
  std::map<std::string, uint64_t> last_counter;  // by sender nonce
  size_t datagrams = 0;
  bool recorded = false;
  const auto start = Clock::now();
  while (!recorded && seconds_since(start) < timeout) {
    const std::vector<uint8_t> frame = tap_.next(0.5);
    GroupFrame g;
    if (frame.empty() || !group_frame(frame, &g)) continue;
    const uint8_t* d = frame.data() + g.payload;
    const size_t size = frame.size() - g.payload;
    if (wlk_check_header(d, size) != WlkHeaderFault::kNone) continue;
    ++datagrams;
    const uint8_t code = d[kOffCode];
    const char* name = wlk_code_name(code);
    const std::string what =
        std::string(name != nullptr ? name : "?") + " #" + std::to_string(datagrams);
    codes.insert(code);
    std::string fresh, echo;
    const bool has_fresh = wlk_scan_text(d, size, kAttrFreshness, &fresh);
    const bool has_echo = wlk_scan_text(d, size, kAttrEcho, &echo);
    if (key.empty()) {
      // As without the key setting: only the discovery broadcast is signed, under the empty key.
      if (code == MASTER_REQUEST) {
        EXPECT_TRUE(wlk_verify_authenticator(d, size, nullptr, 0)) << what;
      } else {
        EXPECT_EQ(d[kOffFlags], 0) << what;
        EXPECT_TRUE(std::all_of(d + kOffAuth, d + kOffAuth + 16, [](uint8_t b) { return b == 0; }))
            << what;
      }
      EXPECT_FALSE(has_fresh) << what;
      EXPECT_FALSE(has_echo) << what;
    } else {
      EXPECT_EQ(d[kOffFlags], 0x10) << what;
      EXPECT_TRUE(wlk_verify_authenticator(d, size, k, key.size())) << what;
      uint64_t counter = 0;
      EXPECT_TRUE(has_fresh && freshness_form(fresh, &counter)) << what << " freshness " << fresh;
      // Each sender counts every packet it sends: no two of its packets share a counter.
      const std::string nonce = fresh.substr(0, 16);
      if (last_counter.count(nonce) > 0) {
        EXPECT_GT(counter, last_counter[nonce]) << what;
      }
      last_counter[nonce] = counter;
      uint64_t echoed = 0;
      if (wlk_is_reply(code)) {
        EXPECT_TRUE(has_echo && freshness_form(echo, &echoed)) << what << " echo " << echo;
      } else {
        EXPECT_FALSE(has_echo) << what;
      }
    }
    if (code == wanted && g.destination == slave) {
      std::ofstream out(env("WLK_CAPTURE_FILE"), std::ios::binary);
      out.write(reinterpret_cast<const char*>(frame.data()),
                static_cast<std::streamsize>(frame.size()));
      recorded = static_cast<bool>(out);
    }
  }
  ASSERT_TRUE(recorded) << "no " << wlk_code_name(wanted) << " to the slave within " << timeout
                        << " s (" << datagrams << " group datagrams seen)";
  // The tap ran from before the daemons started: every message of the exchanges up to the one
  // recorded went by and was checked.
  for (uint8_t c : {MASTER_REQUEST, MASTER_RESPONSE, DATA_REQUEST, DATA_RESPONSE, DATA_SYN,
                    DATA_SYN_ACK, CORVANE_SAVINGDATA_REQUEST, CORVANE_SAVINGDATA_RESPONSE,
                    BETTERDATA_REQUEST, BETTERDATA_RESPONSE}) {
    if (c == wanted) break;
    EXPECT_EQ(codes.count(c), 1u) << "no " << wlk_code_name(c) << " seen";
  }
  std::printf("%zu group datagrams checked before the %s was recorded\n", datagrams,
              wlk_code_name(wanted));
}

TEST_F(Wire, ReplayedPacketIsRefusedAsNotFresh) {
  ASSERT_NE(env("WLK_CAPTURE_FILE"), nullptr);
  ASSERT_NE(env("WLK_SLAVE_LOG"), nullptr);
  std::ifstream in(env("WLK_CAPTURE_FILE"), std::ios::binary);
  std::vector<uint8_t> frame((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
  GroupFrame g;
  ASSERT_TRUE(group_frame(frame, &g)) << "no recorded frame";
  finish_checksums(&frame, g);
  LogView slave(env("WLK_SLAVE_LOG"));
  ASSERT_TRUE(tap_.put(frame)) << std::strerror(errno);
  // The slave read it (it came from its master's address, port and MAC, signed under the key) and
  // refused it for its freshness alone.
  const std::string prefix = ": dropped ";
  const std::string suffix = " packets that are not fresh";
  EXPECT_TRUE(slave.wait([&] { return slave.sum(prefix, suffix) >= 1; }, 3 * listen_window() + 5))
      << slave.text();
  EXPECT_EQ(slave.sum(prefix, suffix), 1);
  EXPECT_EQ(slave.count("senders other than the master"), 0u);
}

}  // namespace
}  // namespace wlk
