// A scripted slave against the real daemon running as master.
//
// master_netns_test.sh starts the master (its own quillstore, runlet, helper script and wl) in
// one network namespace and runs this program in another, joined to it by a bridge. The program
// plays a slave on the wire, with packets built and read by the daemon's own codec, and checks
// what the master does: admission, a new slave's probation, the retries of a request to a slave
// that answered before and falls silent, the merged list of
// DATA_SYN, the folding of driver reports into the published merged list, and the better table
// through the tree up to the deauth list of BETTERDATA_SYN.
//
// Environment (set by the script; without it every test skips):
//   WLK_PEER_IFACE              this slave's group interface
//   WLK_PEER_IP, WLK_PEER_MAC   its address and MAC
//   WLK_MASTER_IP               the master's address
//   WLK_MASTER_ROOT             the master's WAVELARK_ROOT (config tree socket, driver queue key)
//   WLK_MASTER_LOG              the master's debug log (written with -v)
//   WLK_MAINTAIN_LOG            where the master's helper script notes the slave list each time
//                               it is asked to maintain it
//   WLK_MASTER_STATION          "MAC BAND RSSI" of the station associated with the master
//   WLK_SSID, WLK_LISTEN        the group's SSID and the master's LISTENTIMEOUT
//   WLK_BUILD_DIR               the built programs (quillctl, wlk-notify)
//
// The three tests are phases of one run and depend on each other's outcome; they run in order.
#include "fakes/fake_net.h"
#include "frame/mac.h"
#include "frame/text.h"
#include "integration/peer_util.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"
#include "protocol/records.h"

#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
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

// Stations the slave reports (DATA_RESPONSE order: its highest entry first).
constexpr const char* kStationX = "a2:5e:00:00:08:0a";  // heard much better by the master
constexpr const char* kStationY = "a2:5e:00:00:08:0b";
constexpr const char* kStranger = "a2:5e:00:00:08:0f";  // reported by the driver, unknown
constexpr const char* kThreshold = "80";

struct Message {
  uint8_t code = 0;
  uint8_t sequence = 0;
  std::vector<std::string> attrs;  // "NN=text", values unscrambled
  double at = 0;                   // seconds since the run started
};

// Everything the phases share: the socket, the master's coordinates, the log of what arrived.
class Peer {
 public:
  bool setup(std::string* why) {
    const char* names[] = {"WLK_PEER_IFACE",   "WLK_PEER_IP",        "WLK_PEER_MAC",
                           "WLK_MASTER_IP",    "WLK_MASTER_ROOT",    "WLK_MASTER_LOG",
                           "WLK_MAINTAIN_LOG", "WLK_MASTER_STATION", "WLK_SSID",
                           "WLK_LISTEN",       "WLK_BUILD_DIR"};
    for (const char* n : names) {
      if (env(n) == nullptr) {
        *why = std::string("runs inside the group set up by master_netns_test.sh (no ") + n + ")";
        return false;
      }
    }
    own_ip_ = peer::ipv4_of("WLK_PEER_IP");
    master_ip_ = peer::ipv4_of("WLK_MASTER_IP");
    mac_ = mac_from_text(env("WLK_PEER_MAC"));
    fd_ = peer::open_group_socket(env("WLK_PEER_IFACE"), kWlkPort, why);
    if (fd_ < 0) return false;
    start_ = Clock::now();
    return true;
  }

  std::vector<uint8_t> build(uint8_t code, uint8_t sequence,
                             const std::vector<std::pair<WlkAttrType, std::string>>& attrs) {
    WlkPacketPtr p = wlk_packet_new(kWlkVersion, mac_.data());
    p->header[kOffCode] = code;
    p->header[kOffSequence] = sequence;
    for (const auto& a : attrs) wlk_packet_add_text(p.get(), a.first, a.second.c_str());
    wlk_scramble_values(p.get());
    std::vector<uint8_t> buf(kWlkBufferSize);
    buf.resize(wlk_packet_encode(*p, buf.data(), 0, nullptr, 0));
    return buf;
  }
  void send(const std::vector<uint8_t>& bytes, uint32_t to_ip) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kWlkPort);
    to.sin_addr.s_addr = to_ip;
    if (::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof(to)) <
        0) {
      ADD_FAILURE() << "sendto: " << std::strerror(errno);
    }
  }
  void to_master(uint8_t code, uint8_t sequence,
                 const std::vector<std::pair<WlkAttrType, std::string>>& attrs = {}) {
    send(build(code, sequence, attrs), master_ip_);
  }
  void broadcast_request(const std::string& ssid) {
    send(build(MASTER_REQUEST, 0,
               {{ATTR_SSID, ssid},
                {ATTR_THRESHOLD, kThreshold},
                {ATTR_MEMBER_MAC, env("WLK_PEER_MAC")}}),
         htonl(INADDR_BROADCAST));
  }

  // The next datagram from the master within the timeout; false when none came. Our own
  // broadcasts, looped back, are skipped.
  bool receive(double timeout_s, Message* out) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      sockaddr_in from{};
      std::vector<uint8_t> buf =
          peer::receive_datagram(fd_, timeout_s - seconds_since(start), &from);
      if (buf.empty()) return false;
      if (buf.size() < kWlkHeaderSize || from.sin_addr.s_addr != master_ip_) continue;
      WlkPacketPtr packet = fake_decode(buf);
      if (packet == nullptr) {
        ADD_FAILURE() << "the master sent a datagram that does not parse";
        continue;
      }
      out->code = buf[kOffCode];
      out->sequence = buf[kOffSequence];
      out->attrs = fake_attr_texts(*packet);
      out->at = seconds_since(start_);
      return true;
    }
  }
  // Waits for a message with the code, skipping others; false when none came in time.
  bool receive_code(uint8_t code, double timeout_s, Message* out) {
    auto start = Clock::now();
    while (seconds_since(start) < timeout_s) {
      if (!receive(timeout_s - seconds_since(start), out)) return false;
      if (out->code == code) return true;
    }
    return false;
  }

  std::string tree(const std::string& path) {
    return quillctl(env("WLK_MASTER_ROOT"), "get '" + path + "'");
  }
  // Index of the others_assoc entry with this mac, 0 if none.
  int others_entry(const std::string& mac) {
    for (int i = 1; i < 20; ++i) {
      std::string m = tree("/runtime/corvane/others_assoc/entry:" + std::to_string(i) + "/mac");
      if (m.empty()) return 0;
      if (m == mac) return i;
    }
    return 0;
  }
  // Driver reports to the master's queue, one "RSSI BAND MAC" line each.
  int notify(const std::vector<std::string>& lines) {
    std::string command = "printf '%s\\n'";
    for (const std::string& l : lines) command += " '" + l + "'";
    command += std::string(" | WAVELARK_ROOT='") + env("WLK_MASTER_ROOT") + "' '" +
               env("WLK_BUILD_DIR") + "/wlk-notify' - >/dev/null";
    return std::system(command.c_str());
  }
  std::string master_log() { return read_file(env("WLK_MASTER_LOG")); }
  // Waits until the master's log holds the text at least `count` times.
  bool wait_log(const std::string& text, size_t count, double timeout_s) {
    auto start = Clock::now();
    while (seconds_since(start) < timeout_s) {
      if (count_of(master_log(), text) >= count) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  // Broadcasts MASTER_REQUEST once a second until the master answers; false when it does not
  // within the timeout.
  bool join(const std::string& ssid, double timeout_s, Message* response) {
    auto start = Clock::now();
    while (seconds_since(start) < timeout_s) {
      broadcast_request(ssid);
      if (receive_code(MASTER_RESPONSE, 1.0, response)) return true;
    }
    return false;
  }

  int listen() const { return std::atoi(env("WLK_LISTEN")); }
  std::string station_line() const { return env("WLK_MASTER_STATION"); }
  std::string peer_ip() const { return env("WLK_PEER_IP"); }
  std::string peer_mac() const { return env("WLK_PEER_MAC"); }

  int fd_ = -1;
  uint32_t own_ip_ = 0;
  uint32_t master_ip_ = 0;
  MacBytes mac_{};
  Clock::time_point start_;
  bool failed_ = false;
};

Peer& peer() {
  static Peer p;
  return p;
}

class MasterPeerTest : public testing::Test {
 protected:
  static void SetUpTestSuite() { ready_ = peer().setup(&why_); }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << why_;
    if (peer().failed_) GTEST_SKIP() << "an earlier phase failed";
  }
  void TearDown() override {
    if (HasFailure()) peer().failed_ = true;
  }
  static bool ready_;
  static std::string why_;
};
bool MasterPeerTest::ready_ = false;
std::string MasterPeerTest::why_;

TEST_F(MasterPeerTest, OnlyARequestWithTheGroupsSsidIsAdmitted) {
  Peer& p = peer();
  const double window = p.listen();
  // Other SSID: asked for two whole listen windows, never answered, never recorded.
  Message m;
  auto start = Clock::now();
  while (seconds_since(start) < 2 * window + 2) {
    p.broadcast_request("not-" + std::string(env("WLK_SSID")));
    EXPECT_FALSE(p.receive_code(MASTER_RESPONSE, 1.0, &m)) << "answered a foreign SSID";
  }
  EXPECT_TRUE(p.wait_log("master_cb: SSID not match with master\n", 1, 1));
  EXPECT_EQ(p.tree("/runtime/corvane/slave_list/entry:1/mac"), "");

  ASSERT_TRUE(p.join(env("WLK_SSID"), 3 * window + 4, &m)) << "no MASTER_RESPONSE";
  EXPECT_TRUE(m.attrs.empty());
  const std::string e = "/runtime/corvane/slave_list/entry:1/";
  EXPECT_EQ(p.tree("/runtime/corvane/slave_list/cnt"), "1");
  EXPECT_EQ(p.tree(e + "mac"), p.peer_mac());
  EXPECT_EQ(p.tree(e + "ip"), p.peer_ip());
  EXPECT_EQ(p.tree(e + "port"), std::to_string(kWlkPort));
  EXPECT_EQ(p.tree(e + "threshold"), kThreshold);
  EXPECT_EQ(p.tree(e + "aging"), "0");
}

// A slave that has never answered is on probation: the admitting cycle asks for its stations
// once, with a short wait, and not again until it searches for its master again.
TEST_F(MasterPeerTest, SilentNewSlaveIsAskedOnceAndAges) {
  Peer& p = peer();
  Message m;
  ASSERT_TRUE(p.receive_code(DATA_REQUEST, 3 * p.listen() + 8, &m));
  EXPECT_EQ(m.sequence, 0);
  // The one attribute: this master takes lists in several packets.
  EXPECT_EQ(m.attrs, std::vector<std::string>{"12=1"});
  EXPECT_FALSE(p.receive_code(DATA_REQUEST, 2 * p.listen() + 4, &m)) << "asked twice";
  // The slave's entry is marked, and the helper script's maintenance (run next) finds it aged.
  const std::string aged = "entry:1 " + p.peer_mac() + " aging=100";
  auto start = Clock::now();
  while (read_file(env("WLK_MAINTAIN_LOG")).find(aged) == std::string::npos &&
         seconds_since(start) < 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_NE(read_file(env("WLK_MAINTAIN_LOG")).find(aged), std::string::npos)
      << read_file(env("WLK_MAINTAIN_LOG"));
  // The helper script drops the aged slave: the master has no slave left.
  EXPECT_TRUE(p.wait_log("apply stand alone rule\n", 1, 2 * p.listen() + 4));
}

TEST_F(MasterPeerTest, AnsweringSlaveMergedListDriverReportsAndBetterTable) {
  Peer& p = peer();
  Message m;
  ASSERT_TRUE(p.join(env("WLK_SSID"), 3 * p.listen() + 4, &m)) << "not admitted again";

  // Our stations, from our highest entry down: the master stores them in arrival order and
  // merges them from its highest entry down, so Y comes before X.
  ASSERT_TRUE(p.receive_code(DATA_REQUEST, 2 * p.listen() + 5, &m));
  p.to_master(DATA_RESPONSE, m.sequence,
              {{ATTR_ENTRY_CNT, "2"},
               {ATTR_MAC, kStationX},
               {ATTR_BAND, "wifia0"},
               {ATTR_RSSI, "70"},
               {ATTR_MAC, kStationY},
               {ATTR_BAND, "wifig0"},
               {ATTR_RSSI, "50"}});

  ASSERT_TRUE(p.receive_code(DATA_SYN, 10, &m));
  std::istringstream own(p.station_line());
  std::string own_mac, own_band, own_rssi;
  own >> own_mac >> own_band >> own_rssi;
  EXPECT_EQ(m.sequence, 1);  // the request set 0; one increment for the first slave
  EXPECT_EQ(m.attrs,
            (std::vector<std::string>{"1=3", "2=" + own_mac, "3=" + own_band, "4=" + own_rssi,
                                      std::string("2=") + kStationY, "3=wifig0", "4=50",
                                      std::string("2=") + kStationX, "3=wifia0", "4=70"}));

  // While the master waits for our acknowledgement its all-mac list holds the merged list:
  // the driver reports X twice on band 1 (wifia0); the stranger is dropped.
  const std::string ath = std::string("ATH=") + kStationX + " B=1\n";
  const size_t ath_before = count_of(p.master_log(), ath);
  ASSERT_EQ(p.notify({std::string("-60 1 ") + kStationX, std::string("-62 1 ") + kStranger,
                      std::string("-70 wifia0 ") + kStationX}),
            0);
  EXPECT_TRUE(p.wait_log(ath, ath_before + 2, 5));
  p.to_master(DATA_SYN_ACK, m.sequence);

  // By the time the master asks for our protected stations it has folded the reports into its
  // merged list and published it: 100/100, -60 -> 60/60, -70 -> 65/60, smoothed -> 61.
  ASSERT_TRUE(p.receive_code(CORVANE_SAVINGDATA_REQUEST, 10, &m));
  const int x = p.others_entry(kStationX);
  const int y = p.others_entry(kStationY);
  ASSERT_GT(x, 0);
  ASSERT_GT(y, 0);
  const std::string ex = "/runtime/corvane/others_assoc/entry:" + std::to_string(x) + "/";
  const std::string ey = "/runtime/corvane/others_assoc/entry:" + std::to_string(y) + "/";
  EXPECT_EQ(p.tree(ex + "rssi"), "70");
  EXPECT_EQ(p.tree(ex + "rssi_my"), "61");
  EXPECT_EQ(p.tree(ex + "rssi_mybest"), "60");
  EXPECT_EQ(p.tree(ey + "rssi_my"), "100");
  EXPECT_EQ(p.tree(ey + "rssi_mybest"), "100");
  EXPECT_EQ(count_of(p.master_log(), std::string("ATH=") + kStranger), 0u);
  // 61 + 5 < 70: X is the master's own better candidate.
  EXPECT_EQ(p.tree("/runtime/corvane/better_assoc/cnt"), "1");
  EXPECT_EQ(p.tree("/runtime/corvane/better_assoc/entry:1/mac"), kStationX);
  EXPECT_EQ(p.tree("/runtime/corvane/better_assoc/entry:1/rssi"), "61");
  EXPECT_EQ(p.tree("/runtime/corvane/better_assoc/entry:1/band"), "wifia0");
  p.to_master(CORVANE_SAVINGDATA_RESPONSE, m.sequence, {{ATTR_ENTRY_CNT, "0"}});

  // Our own candidate: the master's station, which we hear better than the master does.
  ASSERT_TRUE(p.receive_code(BETTERDATA_REQUEST, 10, &m));
  p.to_master(
      BETTERDATA_RESPONSE, m.sequence,
      {{ATTR_ENTRY_CNT, "1"}, {ATTR_MAC, own_mac}, {ATTR_BAND, own_band}, {ATTR_RSSI, "30"}});

  // The better table: X from us (1) to the master (0), the master's station from the master (0)
  // to us (1); both go out for deauthentication, in the table's order.
  ASSERT_TRUE(p.receive_code(BETTERDATA_SYN, 10, &m));
  EXPECT_EQ(m.sequence, 1);
  EXPECT_EQ(m.attrs, (std::vector<std::string>{"6=2", std::string("7=") + kStationX, "8=wifia0",
                                               "7=" + own_mac, "8=" + own_band}));
  p.to_master(BETTERDATA_SYN_ACK, m.sequence);
  EXPECT_EQ(p.tree("/runtime/corvane/slave_list/entry:1/better_assoc/entry:1/mac"), own_mac);

  // The master disconnects its own station; the cycle completes.
  EXPECT_TRUE(p.wait_log("Corvane_process_run_decision: run command=wl -i " + own_band +
                             " deauthenticate " + own_mac + "\n",
                         1, 5));
  EXPECT_TRUE(p.wait_log("==group loop done==\n", 1, 5));
}

// Having answered, the slave has the full attempts: five requests five seconds apart when it
// falls silent, then its entry ages.
TEST_F(MasterPeerTest, SilentProvenSlaveGetsFiveDataRequestsFiveSecondsApart) {
  Peer& p = peer();
  std::vector<double> at;
  Message m;
  while (at.size() < 5 && p.receive_code(DATA_REQUEST, 3 * p.listen() + 8, &m)) {
    EXPECT_EQ(m.sequence, 0);
    at.push_back(m.at);
  }
  ASSERT_EQ(at.size(), 5u);
  for (size_t i = 1; i < at.size(); ++i) {
    EXPECT_GT(at[i] - at[i - 1], 4.5) << "attempt " << i + 1;
    EXPECT_LT(at[i] - at[i - 1], 6.5) << "attempt " << i + 1;
  }
  EXPECT_FALSE(p.receive_code(DATA_REQUEST, 6.5, &m));  // no sixth
  const std::string aged = "entry:1 " + p.peer_mac() + " aging=100";
  auto start = Clock::now();
  while (count_of(read_file(env("WLK_MAINTAIN_LOG")), aged) < 2 && seconds_since(start) < 5) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(count_of(read_file(env("WLK_MAINTAIN_LOG")), aged), 2u);
}

}  // namespace
}  // namespace wlk
