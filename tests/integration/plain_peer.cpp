// Access points that know nothing of lists spanning several packets, against our real daemons.
//
// mixed_group_test.sh runs our daemons in network namespaces and this program in another one. It
// plays an access point that follows the plain wire rules, on the wire only, with the tests' own
// packet builders (fakes/fake_net.h):
//
// - OldRulesSlave: a slave of our master, beside a slave of ours. It never sends or reads the
//   multi-packet attribute, so it answers every request with one packet: its station list is
//   longer than a datagram holds, and it sends what fits, the count saying how many went. It
//   takes a DATA_SYN without a count by appending its records to the list the last count started.
//   It checks that our master stores exactly what it sent under its entry, that the master's
//   merged list (longer than one datagram) reaches it whole across the DATA_SYN packets, and that
//   our slave's part of the group is as it would be without it.
// - OldRulesMaster: a master of one slave of ours. It never sends the multi-packet attribute and
//   sends the merged list as one DATA_SYN cut to what fits. It checks that our slave answers every
//   request with exactly one packet whose count is the records in it, takes each merged list as
//   sent, and keeps nothing of a longer list under indexes the shorter one does not use.
//
// Environment (set by the script; without it the tests skip):
//   WLK_PEER_IFACE, WLK_PEER_IP, WLK_PEER_MAC   this access point's interface, address and MAC
//   WLK_SSID, WLK_LISTEN                        the group's SSID and our daemons' LISTENTIMEOUT
//   WLK_BUILD_DIR                               the built programs (quillctl)
//   WLK_OUR_SLAVE_ROOT, WLK_OUR_SLAVE_MAC       our slave's WAVELARK_ROOT and group MAC
//   WLK_MASTER_IP, WLK_MASTER_ROOT              OldRulesSlave: our master
//   WLK_OUR_SLAVE_IP                            OldRulesMaster: our slave's address
// The tests of a suite are phases of one run and depend on each other; they run in order.
#include "fakes/fake_net.h"
#include "frame/mac.h"
#include "integration/peer_util.h"
#include "protocol/endpoint.h"
#include "protocol/packet.h"

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <map>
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
using Attrs = std::vector<std::pair<uint8_t, std::string>>;

constexpr size_t kDatagramLimit = 4000;  // what a receiver of the group takes
// Stations this access point reports: more than one datagram holds (about 86 of them fit).
constexpr int kOwnStations = 120;

struct Station {
  std::string mac, band, rssi;
  bool operator==(const Station& o) const {
    return mac == o.mac && band == o.band && rssi == o.rssi;
  }
};

std::ostream& operator<<(std::ostream& out, const Station& s) {
  return out << s.mac << " " << s.band << " " << s.rssi;
}

std::vector<Station> make_stations(int prefix, int count) {
  std::vector<Station> out;
  for (int s = 0; s < count; ++s) {
    char mac[32];
    std::snprintf(mac, sizeof(mac), "a2:5e:%02x:00:%02x:%02x", prefix, s >> 8, s & 0xff);
    out.push_back({mac, s % 2 == 0 ? "wifia0" : "wifig0", std::to_string(40 + s % 30)});
  }
  return out;
}

// The stations of an access point's simulated radio, in file order.
std::vector<Station> read_radio(const std::string& root) {
  std::vector<Station> out;
  std::ifstream in(root + "/var/run/radio_stations");
  Station s;
  while (in >> s.mac >> s.band >> s.rssi) out.push_back(s);
  return out;
}

std::set<std::string> macs_of(const std::vector<Station>& list) {
  std::set<std::string> out;
  for (const Station& s : list) out.insert(s.mac);
  return out;
}

// A list of the config tree (cnt and entry:k/{mac,band,rssi}) read whole with one dump.
struct TreeList {
  std::string cnt;
  std::map<int, Station> entries;
  std::vector<Station> in_order() const {
    std::vector<Station> out;
    for (const auto& e : entries) out.push_back(e.second);
    return out;
  }
};

// Parses quillctl's dump of a list: "name = value" lines indented two spaces per level; an only
// child is shown without its ":1".
TreeList read_tree_list(const std::string& root, const std::string& path) {
  TreeList list;
  std::istringstream lines(quillctl(root, "dump '" + path + "'"));
  std::string line;
  int entry = 0;
  while (std::getline(lines, line)) {
    const size_t indent = line.find_first_not_of(' ');
    const size_t eq = line.find(" = ");
    if (indent == std::string::npos || eq == std::string::npos) continue;
    const std::string name = line.substr(indent, eq - indent);
    const std::string value = line.substr(eq + 3);
    if (indent == 2 && name == "cnt") list.cnt = value;
    if (indent == 2) {
      entry = name == "entry" ? 1 : name.rfind("entry:", 0) == 0 ? std::atoi(name.c_str() + 6) : 0;
    }
    if (indent != 4 || entry == 0) continue;
    Station& s = list.entries[entry];
    if (name == "mac") s.mac = value;
    if (name == "band") s.band = value;
    if (name == "rssi") s.rssi = value;
  }
  return list;
}

std::string tree_get(const std::string& root, const std::string& path) {
  return quillctl(root, "get '" + path + "'");
}

// A station list in one datagram, as the plain rules make it: the count attribute, then as many
// whole records (mac, band, rssi) as fit, the count saying how many went.
Attrs one_packet_list(const std::vector<Station>& records, size_t* sent) {
  auto attr_size = [](const std::string& text) { return 6 + text.size() + 1; };
  size_t room = kDatagramLimit - kWlkHeaderSize - attr_size(std::to_string(records.size()));
  Attrs body;
  size_t n = 0;
  for (const Station& s : records) {
    const size_t need = attr_size(s.mac) + attr_size(s.band) + attr_size(s.rssi);
    if (need > room) break;
    room -= need;
    body.insert(body.end(), {{kAttrMac, s.mac}, {kAttrBand, s.band}, {kAttrRssi, s.rssi}});
    ++n;
  }
  Attrs attrs = {{kAttrEntryCnt, std::to_string(n)}};
  attrs.insert(attrs.end(), body.begin(), body.end());
  *sent = n;
  return attrs;
}

struct Message {
  uint8_t code = 0;
  uint8_t sequence = 0;
  uint32_t from = 0;  // network order
  uint16_t port = 0;  // host order
  size_t size = 0;
  std::vector<std::pair<int, std::string>> attrs;  // (NN, text), unscrambled
  // The first attribute NN's text; the empty text when there is none.
  std::string text(int nn) const {
    for (const auto& a : attrs)
      if (a.first == nn) return a.second;
    return "";
  }
  int count(int nn) const { return has(nn) ? std::atoi(text(nn).c_str()) : -1; }
  bool has(int nn) const {
    return std::any_of(attrs.begin(), attrs.end(), [nn](const auto& a) { return a.first == nn; });
  }
  std::vector<Station> stations() const {
    std::vector<Station> out;
    for (const auto& a : attrs) {
      if (a.first == 2) out.push_back({a.second, "", ""});
      if (a.first == 3 && !out.empty()) out.back().band = a.second;
      if (a.first == 4 && !out.empty()) out.back().rssi = a.second;
    }
    return out;
  }
};

// The socket of the scripted access point and its wire.
class Wire {
 public:
  bool open(std::string* why) {
    for (const char* n : {"WLK_PEER_IFACE", "WLK_PEER_IP", "WLK_PEER_MAC", "WLK_SSID", "WLK_LISTEN",
                          "WLK_BUILD_DIR", "WLK_OUR_SLAVE_ROOT"}) {
      if (env(n) == nullptr) {
        *why = std::string("runs inside the group set up by mixed_group_test.sh (no ") + n + ")";
        return false;
      }
    }
    mac_ = mac_from_text(env("WLK_PEER_MAC"));
    fd_ = peer::open_group_socket(env("WLK_PEER_IFACE"), kWlkPort, why);
    return fd_ >= 0;
  }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  void send(uint8_t code, uint8_t sequence, const Attrs& attrs, uint32_t to, uint16_t port) {
    std::vector<uint8_t> bytes = fake_datagram(code, sequence, mac_, fake_wire_attrs(attrs));
    ASSERT_LE(bytes.size(), kDatagramLimit);
    sockaddr_in dest{};
    dest.sin_family = AF_INET;
    dest.sin_port = htons(port);
    dest.sin_addr.s_addr = to;
    ASSERT_EQ(::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&dest),
                       sizeof(dest)),
              static_cast<ssize_t>(bytes.size()))
        << std::strerror(errno);
  }
  void reply(const Message& to, uint8_t code, const Attrs& attrs = {}) {
    send(code, to.sequence, attrs, to.from, to.port);
  }

  // The next datagram from `from` (network order) within the timeout; false when none came.
  bool receive(uint32_t from, double timeout_s, Message* out) {
    const Clock::time_point start = Clock::now();
    for (;;) {
      sockaddr_in src{};
      std::vector<uint8_t> buf =
          peer::receive_datagram(fd_, timeout_s - seconds_since(start), &src);
      if (buf.empty()) return false;
      if (buf.size() < kWlkHeaderSize || src.sin_addr.s_addr != from) continue;
      WlkPacketPtr packet = fake_decode(buf);
      if (packet == nullptr) {
        ADD_FAILURE() << "a datagram that does not parse";
        continue;
      }
      out->code = buf[kOffCode];
      out->sequence = buf[kOffSequence];
      out->from = src.sin_addr.s_addr;
      out->port = ntohs(src.sin_port);
      out->size = buf.size();
      out->attrs.clear();
      for (const std::string& t : fake_attr_texts(*packet)) {
        const size_t eq = t.find('=');
        out->attrs.push_back({std::atoi(t.substr(0, eq).c_str()), t.substr(eq + 1)});
      }
      return true;
    }
  }

  const MacBytes& mac() const { return mac_; }

 private:
  int fd_ = -1;
  MacBytes mac_{};
};

// --- a plain slave of our master ------------------------------------------------------------

// What the plain slave saw of one master cycle, from a DATA_REQUEST to the
// CORVANE_SAVINGDATA_REQUEST that follows the synchronisations.
struct SlaveCycle {
  std::vector<Station> sent;    // the records of our DATA_RESPONSE
  std::vector<Station> merged;  // the merged list as the plain record handler keeps it
  int announced = -1;           // the count of the last DATA_SYN that had one
  int syn_packets = 0;
  bool multi_asked = false;  // the request carried the multi-packet attribute
};

class OldRulesSlave : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ready_ = wire_.open(&why_);
    if (ready_ && (env("WLK_MASTER_IP") == nullptr || env("WLK_MASTER_ROOT") == nullptr ||
                   env("WLK_OUR_SLAVE_MAC") == nullptr)) {
      ready_ = false;
      why_ = "runs inside the group set up by mixed_group_test.sh (no master)";
    }
    if (ready_) master_ = peer::ipv4_of("WLK_MASTER_IP");
  }
  static void TearDownTestSuite() { wire_.close(); }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << why_;
    if (failed_) GTEST_SKIP() << "an earlier phase failed";
  }
  void TearDown() override {
    if (HasFailure()) failed_ = true;
  }

  // Serves the master as the plain rules do until a cycle ends (its CORVANE_SAVINGDATA_REQUEST
  // arrives); calls `at_end` with that cycle before answering it, so that the master's tree is
  // read while the master waits. False when no cycle ended within the timeout.
  template <class AtEnd>
  bool serve_cycle(double timeout_s, AtEnd&& at_end) {
    const Clock::time_point start = Clock::now();
    Message m;
    while (wire_.receive(master_, timeout_s - seconds_since(start), &m)) {
      switch (m.code) {
        case DATA_REQUEST: {
          cycle_ = SlaveCycle{{}, cycle_.merged, cycle_.announced, 0, m.has(kAttrMultiPacket)};
          size_t sent = 0;
          Attrs attrs = one_packet_list(own_, &sent);
          cycle_.sent.assign(own_.begin(), own_.begin() + static_cast<long>(sent));
          wire_.reply(m, DATA_RESPONSE, attrs);
          break;
        }
        case DATA_SYN:
          ++cycle_.syn_packets;
          // The plain record handler: a count empties the list, records are appended.
          if (m.has(kAttrEntryCnt)) {
            cycle_.merged.clear();
            cycle_.announced = m.count(kAttrEntryCnt);
          }
          for (const Station& s : m.stations()) cycle_.merged.push_back(s);
          wire_.reply(m, DATA_SYN_ACK);
          break;
        case CORVANE_SAVINGDATA_REQUEST:
          at_end(cycle_);
          wire_.reply(m, CORVANE_SAVINGDATA_RESPONSE, {{kAttrEntryCnt, "0"}});
          return true;
        case BETTERDATA_REQUEST:
          wire_.reply(m, BETTERDATA_RESPONSE, {{kAttrEntryCnt, "0"}});
          break;
        case BETTERDATA_SYN:
          wire_.reply(m, BETTERDATA_SYN_ACK);
          break;
        default:
          break;
      }
    }
    return false;
  }

  // The index of the slave-list entry with this MAC in our master's tree, 0 if none.
  static int master_entry_of(const std::string& mac) {
    const std::string root = env("WLK_MASTER_ROOT");
    const int cnt = std::atoi(tree_get(root, "/runtime/corvane/slave_list/cnt").c_str());
    for (int k = 1; k <= cnt; ++k) {
      if (tree_get(root, "/runtime/corvane/slave_list/entry:" + std::to_string(k) + "/mac") == mac)
        return k;
    }
    return 0;
  }

  // The group's stations: our master's and our slave's radios and what we sent.
  static std::set<std::string> group_stations(const std::vector<Station>& ours_sent) {
    std::set<std::string> all = macs_of(read_radio(env("WLK_MASTER_ROOT")));
    for (const std::string& m : macs_of(read_radio(env("WLK_OUR_SLAVE_ROOT")))) all.insert(m);
    for (const std::string& m : macs_of(ours_sent)) all.insert(m);
    return all;
  }

  static Wire wire_;
  static uint32_t master_;
  static bool ready_, failed_;
  static std::string why_;
  static const std::vector<Station> own_;
  static SlaveCycle cycle_;
};
Wire OldRulesSlave::wire_;
uint32_t OldRulesSlave::master_ = 0;
bool OldRulesSlave::ready_ = false;
bool OldRulesSlave::failed_ = false;
std::string OldRulesSlave::why_;
const std::vector<Station> OldRulesSlave::own_ = make_stations(0x12, kOwnStations);
SlaveCycle OldRulesSlave::cycle_;

TEST_F(OldRulesSlave, JoinsOurMaster) {
  const double window = std::atoi(env("WLK_LISTEN"));
  const Clock::time_point start = Clock::now();
  Message m;
  bool joined = false;
  while (!joined && seconds_since(start) < 4 * window + 10) {
    wire_.send(MASTER_REQUEST, 0,
               {{kAttrSsid, env("WLK_SSID")},
                {kAttrThreshold, "80"},
                {kAttrMemberMac, env("WLK_PEER_MAC")}},
               htonl(INADDR_BROADCAST), kWlkPort);
    const Clock::time_point asked = Clock::now();
    while (!joined && wire_.receive(master_, 1.0 - seconds_since(asked), &m)) {
      joined = m.code == MASTER_RESPONSE;
    }
  }
  ASSERT_TRUE(joined) << "no MASTER_RESPONSE";
  EXPECT_GT(master_entry_of(env("WLK_PEER_MAC")), 0);
}

TEST_F(OldRulesSlave, MasterStoresWhatCameAndSendsTheWholeMergedList) {
  const int k = master_entry_of(env("WLK_PEER_MAC"));
  ASSERT_GT(k, 0);
  const std::string entry = "/runtime/corvane/slave_list/entry:" + std::to_string(k);
  // A cycle that began before we joined has no request for us; the next one does.
  TreeList stored;
  std::set<std::string> expected;
  bool seen = false;
  for (int i = 0; i < 3 && !seen; ++i) {
    ASSERT_TRUE(serve_cycle(4 * std::atoi(env("WLK_LISTEN")) + 20, [&](const SlaveCycle& c) {
      seen = !c.sent.empty() && c.syn_packets > 0;
      stored = read_tree_list(env("WLK_MASTER_ROOT"), entry + "/assoc_list");
    })) << "the master ended no cycle with us";
  }
  ASSERT_TRUE(seen) << "no cycle with our stations and a merged list";
  const SlaveCycle c = cycle_;
  EXPECT_TRUE(c.multi_asked) << "our master asks for lists in several packets";

  // One datagram held only part of our list; the master stored exactly that part, in arrival
  // order, under our entry, and nothing beyond it.
  ASSERT_LT(c.sent.size(), own_.size());
  EXPECT_EQ(stored.cnt, std::to_string(c.sent.size()));
  EXPECT_EQ(stored.in_order(), c.sent);

  // The merged list: every station of the group, each once, longer than one datagram, in as
  // many DATA_SYN packets as it took, the first count announcing all of them.
  expected = group_stations(c.sent);
  EXPECT_GT(c.syn_packets, 1);
  EXPECT_GT(c.merged.size(), c.sent.size());
  EXPECT_EQ(c.announced, static_cast<int>(c.merged.size()));
  EXPECT_EQ(macs_of(c.merged), expected);
  EXPECT_EQ(macs_of(c.merged).size(), c.merged.size()) << "a station came twice";
  for (const Station& s : c.merged) {
    EXPECT_FALSE(s.band.empty() || s.rssi.empty()) << s;
  }
}

TEST_F(OldRulesSlave, OurSlaveIsServedAsWithoutUs) {
  const std::string slave_root = env("WLK_OUR_SLAVE_ROOT");
  const std::vector<Station> radio = read_radio(slave_root);
  const int k = master_entry_of(env("WLK_OUR_SLAVE_MAC"));
  ASSERT_GT(k, 0) << "our slave left the master's list";
  TreeList at_master;
  std::set<std::string> group;
  ASSERT_TRUE(serve_cycle(4 * std::atoi(env("WLK_LISTEN")) + 20, [&](const SlaveCycle& c) {
    at_master =
        read_tree_list(env("WLK_MASTER_ROOT"),
                       "/runtime/corvane/slave_list/entry:" + std::to_string(k) + "/assoc_list");
    group = group_stations(c.sent);
  }));
  // Its whole list, from its highest entry down, under its own entry.
  std::vector<Station> reversed(radio.rbegin(), radio.rend());
  EXPECT_EQ(at_master.cnt, std::to_string(radio.size()));
  EXPECT_EQ(at_master.in_order(), reversed);

  // It publishes the whole merged list after its window (it removes it when a new one starts
  // to arrive, so the list is read until it is there).
  std::set<std::string> published;
  const Clock::time_point start = Clock::now();
  while (seconds_since(start) < 2 * std::atoi(env("WLK_LISTEN")) + 10) {
    published = macs_of(read_tree_list(slave_root, "/runtime/corvane/others_assoc").in_order());
    if (published == group) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  EXPECT_EQ(published, group);
}

// --- a plain master of our slave ------------------------------------------------------------

class OldRulesMaster : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    ready_ = wire_.open(&why_);
    if (ready_ && env("WLK_OUR_SLAVE_IP") == nullptr) {
      ready_ = false;
      why_ = "runs inside the group set up by mixed_group_test.sh (no slave)";
    }
    if (ready_) slave_ = peer::ipv4_of("WLK_OUR_SLAVE_IP");
  }
  static void TearDownTestSuite() { wire_.close(); }
  void SetUp() override {
    if (!ready_) GTEST_SKIP() << why_;
    if (failed_) GTEST_SKIP() << "an earlier phase failed";
  }
  void TearDown() override {
    if (HasFailure()) failed_ = true;
  }

  // Sends a request as a plain master does (sequence 0, no attributes) and gathers every answer
  // that comes within `quiet_s` of the last one.
  static std::vector<Message> ask(uint8_t code, double first_s, double quiet_s) {
    wire_.send(code, 0, {}, slave_, port_);
    std::vector<Message> answers;
    Message m;
    double wait = first_s;
    while (wire_.receive(slave_, wait, &m)) {
      if (m.code != MASTER_REQUEST) answers.push_back(m);
      if (!answers.empty()) wait = quiet_s;
    }
    return answers;
  }

  // Sends one synchronisation and waits for its acknowledgement.
  static bool synchronise(uint8_t code, uint8_t sequence, const Attrs& attrs, uint8_t ack) {
    wire_.send(code, sequence, attrs, slave_, port_);
    Message m;
    const Clock::time_point start = Clock::now();
    while (wire_.receive(slave_, 6 - seconds_since(start), &m)) {
      if (m.code == ack && m.sequence == sequence) return true;
    }
    return false;
  }

  static std::vector<Station> others_assoc() {
    return read_tree_list(env("WLK_OUR_SLAVE_ROOT"), "/runtime/corvane/others_assoc").in_order();
  }
  // Waits until our slave has published a merged list of `size` entries, and returns it.
  static std::vector<Station> published(size_t size) {
    std::vector<Station> list;
    const Clock::time_point start = Clock::now();
    while (seconds_since(start) < 2 * std::atoi(env("WLK_LISTEN")) + 10) {
      list = others_assoc();
      if (list.size() == size) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    return list;
  }

  static Wire wire_;
  static uint32_t slave_;
  static uint16_t port_;
  static bool ready_, failed_;
  static std::string why_;
};
Wire OldRulesMaster::wire_;
uint32_t OldRulesMaster::slave_ = 0;
uint16_t OldRulesMaster::port_ = kWlkPort;
bool OldRulesMaster::ready_ = false;
bool OldRulesMaster::failed_ = false;
std::string OldRulesMaster::why_;

TEST_F(OldRulesMaster, AnswersOurSlavesSearch) {
  Message m;
  const Clock::time_point start = Clock::now();
  bool asked = false;
  while (!asked && wire_.receive(slave_, 30 - seconds_since(start), &m)) {
    asked = m.code == MASTER_REQUEST;
  }
  ASSERT_TRUE(asked) << "our slave did not look for a master";
  EXPECT_EQ(m.text(kAttrSsid), env("WLK_SSID"));
  port_ = m.port;
  wire_.reply(m, MASTER_RESPONSE);
}

TEST_F(OldRulesMaster, EachRequestIsAnsweredWithOnePacketCountingItsRecords) {
  const std::vector<Station> radio = read_radio(env("WLK_OUR_SLAVE_ROOT"));
  ASSERT_EQ(radio.size(), static_cast<size_t>(kOwnStations));
  const std::vector<Station> highest_first(radio.rbegin(), radio.rend());
  struct Case {
    uint8_t request, response;
    size_t at_most;  // records the answer may hold
  } cases[] = {
      {DATA_REQUEST, DATA_RESPONSE, radio.size() - 1},  // more than fit: cut
      {CORVANE_SAVINGDATA_REQUEST, CORVANE_SAVINGDATA_RESPONSE, 0},
      {BETTERDATA_REQUEST, BETTERDATA_RESPONSE, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(wlk_code_name(c.request));
    // Our slave answers once its first helper run has filled its list and its window is open.
    const std::vector<Message> answers = ask(c.request, 20, 1.5);
    ASSERT_EQ(answers.size(), 1u);
    const Message& a = answers.front();
    EXPECT_EQ(a.code, c.response);
    EXPECT_EQ(a.sequence, 0);
    EXPECT_FALSE(a.has(kAttrMultiPacket));
    EXPECT_LE(a.size, kDatagramLimit);
    const std::vector<Station> records = a.stations();
    EXPECT_EQ(a.count(kAttrEntryCnt), static_cast<int>(records.size()));
    EXPECT_LE(records.size(), c.at_most);
    if (c.request == DATA_REQUEST) {
      ASSERT_GT(records.size(), 0u);
      EXPECT_EQ(records,
                std::vector<Station>(highest_first.begin(),
                                     highest_first.begin() + static_cast<long>(records.size())));
    }
  }
}

TEST_F(OldRulesMaster, EachMergedListIsTakenAsSentAndNothingStaysBeyondIt) {
  // A merged list longer than a datagram, sent the plain way: one packet, cut to what fits.
  const std::vector<Station> group = make_stations(0x14, 150);
  size_t sent = 0;
  Attrs attrs = one_packet_list(group, &sent);
  ASSERT_LT(sent, group.size());
  ASSERT_TRUE(synchronise(DATA_SYN, 1, attrs, DATA_SYN_ACK));
  const std::vector<Station> first(group.begin(), group.begin() + static_cast<long>(sent));
  std::vector<Station> list = published(sent);
  ASSERT_EQ(list.size(), sent);
  for (size_t i = 0; i < sent; ++i) EXPECT_EQ(list[i].mac, first[i].mac) << "entry " << i + 1;

  // The next cycle's shorter list leaves no entry of the longer one behind.
  ASSERT_EQ(ask(DATA_REQUEST, 20, 1.5).size(), 1u);
  const std::vector<Station> shorter(group.begin() + 100, group.begin() + 103);
  ASSERT_TRUE(synchronise(DATA_SYN, 2, one_packet_list(shorter, &sent), DATA_SYN_ACK));
  list = published(shorter.size());
  ASSERT_EQ(list.size(), shorter.size());
  for (size_t i = 0; i < shorter.size(); ++i) EXPECT_EQ(list[i].mac, shorter[i].mac);
  EXPECT_EQ(tree_get(env("WLK_OUR_SLAVE_ROOT"), "/runtime/corvane/others_assoc/entry:4/mac"), "");

  // Its own slave list names the one master it serves, at the first index.
  const TreeList slaves = read_tree_list(env("WLK_OUR_SLAVE_ROOT"), "/runtime/corvane/slave_list");
  EXPECT_EQ(slaves.cnt, "1");
  ASSERT_EQ(slaves.entries.size(), 1u);
  EXPECT_EQ(slaves.entries.begin()->first, 1);
  EXPECT_EQ(slaves.entries.begin()->second.mac, env("WLK_PEER_MAC"));

  // The deauth list is one packet as always, and acknowledged.
  EXPECT_TRUE(synchronise(
      BETTERDATA_SYN, 3,
      {{kAttrDeauthCnt, "1"}, {kAttrDeauthMac, group[0].mac}, {kAttrDeauthBand, group[0].band}},
      BETTERDATA_SYN_ACK));
}

}  // namespace
}  // namespace wlk
