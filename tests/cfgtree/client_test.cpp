// The config-tree client's byte handling, against a scripted socket behind the platform seam.
#include "cfgtree/client.h"

#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wlk {
namespace {

constexpr int kFd = 4242;

// One connection's worth of script: what connect gives, how the reply arrives, how sends go.
class ScriptedSocket : public FakePlatform {
 public:
  int unix_connect(const char* path, int timeout_seconds) override {
    connect_timeouts.push_back(timeout_seconds);
    connect_paths.push_back(path);
    return connect_result;
  }
  long send_bytes(int fd, const void* data, size_t size) override {
    EXPECT_EQ(fd, kFd);
    if (sends_left-- == 0) return -1;
    size_t n = size < send_limit ? size : send_limit;
    sent.append(static_cast<const char*>(data), n);
    return static_cast<long>(n);
  }
  long recv_bytes(int fd, void* buf, size_t size) override {
    EXPECT_EQ(fd, kFd);
    asked.push_back(size);
    if (pieces.empty()) return 0;  // end of stream
    std::string& piece = pieces.front();
    size_t n = piece.size() < size ? piece.size() : size;
    std::memcpy(buf, piece.data(), n);
    piece.erase(0, n);
    if (piece.empty()) pieces.pop_front();
    return static_cast<long>(n);
  }
  int wait_readable(int fd, int timeout_seconds) override {
    EXPECT_EQ(fd, kFd);
    EXPECT_GT(timeout_seconds, 0);  // never an unbounded wait
    ++sleeping_waits;
    if (waits.empty()) return 1;
    int r = waits.front();
    waits.pop_front();
    return r;
  }
  int wait_readable_briefly(int fd, int micros) override {
    EXPECT_EQ(fd, kFd);
    brief_waits.push_back(micros);
    if (brief.empty()) return 0;
    int r = brief.front();
    brief.pop_front();
    return r;
  }
  int close_fd(int fd) override {
    EXPECT_EQ(fd, kFd);
    ++closes;
    return 0;
  }

  int connect_result = kFd;
  std::vector<int> connect_timeouts;
  std::vector<std::string> connect_paths;
  std::string sent;
  size_t send_limit = SIZE_MAX;
  int sends_left = 1000;
  std::deque<std::string> pieces;
  std::vector<size_t> asked;
  std::deque<int> waits;
  int sleeping_waits = 0;  // calls of wait_readable
  std::deque<int> brief;   // results of wait_readable_briefly (then 0)
  int closes = 0;
};

std::string header(uint16_t command, uint16_t length, int32_t result = 0) {
  std::string h(kCfgHeaderSize, '\0');
  uint32_t flags = 0;
  std::memcpy(&h[0], &command, 2);
  std::memcpy(&h[2], &length, 2);
  std::memcpy(&h[4], &flags, 4);
  std::memcpy(&h[8], &result, 4);
  return h;
}

std::string with_nul(const std::string& s) { return s + std::string(1, '\0'); }

class ClientTest : public testing::Test {
 protected:
  void SetUp() override {
    cfgtree_reset();
    set_platform(&sock);
  }
  void TearDown() override {
    set_platform(nullptr);
    cfgtree_reset();
  }
  ScriptedSocket sock;
};

TEST_F(ClientTest, GetSendsHeaderAndPathCountingTheNul) {
  sock.pieces = {with_nul("v")};
  char buf[10] = {};
  EXPECT_EQ(cfgtree_get("/sock", 0, "/runtime/corvane", buf, 9), 0);
  EXPECT_EQ(sock.sent, header(kCfgGet, 17) + with_nul("/runtime/corvane"));
  EXPECT_STREQ(buf, "v");
  EXPECT_EQ(sock.connect_paths, std::vector<std::string>{"/sock"});
  EXPECT_EQ(sock.closes, 1);
}

TEST_F(ClientTest, GetWithoutDaemonLeavesBufferUntouched) {
  sock.connect_result = -1;
  char buf[8];
  std::memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(cfgtree_get(nullptr, 0, "/a", buf, 7), -1);
  EXPECT_EQ(std::string(buf, 8), "ZZZZZZZZ");
  EXPECT_EQ(cfg_get("/a", 7), "");
  EXPECT_EQ(cfg_get_int("/a", 7), 0);
}

TEST_F(ClientTest, GetReplyIsBoundedByTheBufferAndAssembledToTheNul) {
  struct Case {
    std::vector<std::string> pieces;
    size_t size;
    std::string stored;  // the bytes the buffer receives
    const char* why;
  } cases[] = {
      {{with_nul("abcd")}, 5, with_nul("abcd"), "value and NUL fill the buffer exactly"},
      {{with_nul("abcde")}, 5, "abcde", "one longer: no terminator, nothing past size"},
      {{"ab", "c", with_nul("d")}, 9, with_nul("abcd"), "pieces assembled until the NUL"},
      {{with_nul("ab"), "junk"}, 9, with_nul("ab"), "nothing read after the NUL"},
      {{"abc"}, 9, "abc", "stream ends before the NUL"},
      {{std::string(1, '\0')}, 9, std::string(1, '\0'), "missing node: a lone NUL"},
      {{"abcdefgh", "ijklmnopq"}, 12, "abcdefghijkl", "long reply in pieces cut at size"},
  };
  for (const Case& c : cases) {
    ScriptedSocket s;
    set_platform(&s);
    s.pieces.assign(c.pieces.begin(), c.pieces.end());
    char buf[32];
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(cfgtree_get(nullptr, 0, "/p", buf, c.size), 0) << c.why;
    EXPECT_EQ(std::string(buf, c.stored.size()), c.stored) << c.why;
    EXPECT_EQ(std::string(buf + c.stored.size(), 32 - c.stored.size()),
              std::string(32 - c.stored.size(), 'Z'))
        << c.why;
    size_t room = c.size;
    for (size_t n : s.asked) EXPECT_LE(n, room) << c.why;
    EXPECT_EQ(s.closes, 1) << c.why;
  }
  set_platform(&sock);
}

TEST_F(ClientTest, CallersSpareByteTerminatesAnOverlongValue) {
  sock.pieces = {with_nul("0123456789")};
  EXPECT_EQ(cfg_get("/p", 9), "012345678");
}

TEST_F(ClientTest, SilentDaemonDoesNotHangTheCaller) {
  // Accepts, never answers: the get gives up with what it has, a status request fails.
  sock.waits = {0};
  char buf[4] = {};
  EXPECT_EQ(cfgtree_get(nullptr, 0, "/p", buf, 3), 0);
  EXPECT_EQ(buf[0], '\0');
  sock.waits = {0};
  EXPECT_EQ(cfgtree_set(nullptr, 0, "/p", "v"), -1);
  // A wait that keeps failing is given up after a few attempts instead of looping for ever.
  sock.waits = std::deque<int>(100, -1);
  EXPECT_EQ(cfgtree_del(nullptr, 0, "/p"), -1);
  EXPECT_GT(sock.waits.size(), 90u);
  // An interrupted wait is simply retried.
  sock.waits = {-1, 1};
  sock.pieces = {header(kCfgDel, 0, 0)};
  EXPECT_EQ(cfgtree_del(nullptr, 0, "/p"), 0);
  EXPECT_EQ(sock.closes, 4);
}

TEST_F(ClientTest, SetCutsTheTextTo510Characters) {
  sock.pieces = {header(kCfgSet, 0, 0)};
  std::string path = "/runtime/corvane/x";
  std::string value(600, 'v');
  EXPECT_EQ(cfgtree_set(nullptr, 0, path.c_str(), value.c_str()), 0);
  std::string text = (path + " " + value).substr(0, 510);
  EXPECT_EQ(sock.sent, header(kCfgSet, 511) + with_nul(text));
}

TEST_F(ClientTest, StatusReplies) {
  struct Case {
    std::vector<std::string> pieces;
    int result;
    const char* why;
  } cases[] = {
      {{header(kCfgDel, 0, 0)}, 0, "success"},
      {{header(kCfgDel, 0, 7)}, 7, "the result word at offset 8"},
      {{header(kCfgDel, 0, -3)}, -3, "signed"},
      {{header(kCfgDel, 0, 9).substr(0, 5), header(kCfgDel, 0, 9).substr(5)}, 9, "in two pieces"},
      {{header(kCfgDel, 0, 0).substr(0, 8)}, -1, "shorter than a header"},
      {{}, -1, "closed without a reply"},
  };
  for (const Case& c : cases) {
    ScriptedSocket s;
    set_platform(&s);
    s.pieces.assign(c.pieces.begin(), c.pieces.end());
    EXPECT_EQ(cfgtree_del(nullptr, 0, "/runtime/corvane"), c.result) << c.why;
    EXPECT_EQ(s.sent, header(kCfgDel, 17) + with_nul("/runtime/corvane")) << c.why;
    EXPECT_EQ(s.closes, 1) << c.why;
  }
  set_platform(&sock);
}

TEST_F(ClientTest, SendFailures) {
  sock.sends_left = 0;  // the header cannot be sent
  char buf[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(cfgtree_get(nullptr, 0, "/p", buf, 3), -1);
  EXPECT_EQ(buf[0], 'Z');
  sock.sends_left = 1;  // the payload cannot be sent
  EXPECT_EQ(cfgtree_set(nullptr, 0, "/p", "v"), -1);
  EXPECT_EQ(sock.closes, 2);
  EXPECT_EQ(cfgtree_set(nullptr, 0, nullptr, "v"), -1);
  EXPECT_EQ(cfgtree_del(nullptr, 0, nullptr), -1);

  // Partial sends are completed rather than leaving the daemon with a truncated request.
  ScriptedSocket s;
  set_platform(&s);
  s.send_limit = 3;
  s.pieces = {header(kCfgSet, 0, 0)};
  EXPECT_EQ(cfgtree_set(nullptr, 0, "/p", "v"), 0);
  EXPECT_EQ(s.sent, header(kCfgSet, 5) + with_nul("/p v"));
  set_platform(&sock);
}

TEST_F(ClientTest, DefaultSocketFollowsWavelarkRoot) {
  const char* old = std::getenv("WAVELARK_ROOT");
  std::string saved = old ? old : "";
  setenv("WAVELARK_ROOT", "/tmp/ap1", 1);
  sock.connect_result = -1;
  EXPECT_EQ(cfgtree_del(nullptr, 0, "/p"), -1);
  unsetenv("WAVELARK_ROOT");
  EXPECT_EQ(cfgtree_del(nullptr, 0, "/p"), -1);
  if (old) setenv("WAVELARK_ROOT", saved.c_str(), 1);
  EXPECT_EQ(sock.connect_paths, (std::vector<std::string>{"/tmp/ap1/var/run/quillstore_sock",
                                                          "/var/run/quillstore_sock"}));
}

// A hung tree daemon, in fake time: it either takes no connection (each connect costs its whole
// timeout) or takes them and never answers (each wait costs its whole timeout).
class HungTree : public FakePlatform {
 public:
  explicit HungTree(bool accepts) : accepts_(accepts) {}
  int unix_connect(const char*, int timeout_seconds) override {
    ++connects;
    if (accepts_) return kFd;
    clock += timeout_seconds;
    return -1;
  }
  long send_bytes(int, const void*, size_t size) override { return static_cast<long>(size); }
  int wait_readable(int, int timeout_seconds) override {
    clock += timeout_seconds;
    return 0;
  }
  int close_fd(int) override { return 0; }

  int connects = 0;

 private:
  bool accepts_;
};

TEST_F(ClientTest, HungDaemonCostsACycleSecondsAndTheNextCycleTriesAgain) {
  for (bool accepts : {false, true}) {
    SCOPED_TRACE(accepts ? "accepts, never answers" : "takes no connection");
    cfgtree_reset();
    HungTree tree(accepts);
    set_platform(&tree);
    LogCapture log;
    cfgtree_cycle_begin();
    const int64_t start = tree.monotonic_seconds();
    // A cycle's worth of requests: the first three try the socket, the rest fail at once.
    for (int i = 0; i < 30; ++i) {
      char buf[8] = {};
      EXPECT_EQ(cfgtree_get(nullptr, 0, "/p", buf, 7), accepts && i == 0 ? 0 : -1) << i;
      EXPECT_EQ(cfgtree_set(nullptr, 0, "/p", "v"), -1) << i;
      EXPECT_EQ(cfgtree_del(nullptr, 0, "/p"), -1) << i;
    }
    EXPECT_EQ(tree.connects, 3);
    EXPECT_LE(tree.monotonic_seconds() - start, 6);
    EXPECT_EQ(log.text(),
              "cfgtree: 3 requests failed in a row, giving up on the tree for this cycle\n");

    // The next cycle tries the tree again.
    cfgtree_cycle_begin();
    cfgtree_del(nullptr, 0, "/p");
    EXPECT_EQ(tree.connects, 4);
  }
  set_platform(&sock);
}

TEST_F(ClientTest, OnlyFailuresInARowGiveTheTreeUp) {
  LogCapture log;
  cfgtree_cycle_begin();
  auto request = [&](bool answered) {
    sock.connect_result = answered ? kFd : -1;
    sock.pieces = {header(kCfgDel, 0, 0)};
    return cfgtree_del(nullptr, 0, "/p");
  };
  EXPECT_EQ(request(false), -1);
  EXPECT_EQ(request(false), -1);
  EXPECT_EQ(request(true), 0);  // a success starts the count again
  EXPECT_EQ(request(false), -1);
  EXPECT_EQ(request(false), -1);
  EXPECT_EQ(sock.connect_paths.size(), 5u);
  EXPECT_EQ(request(false), -1);
  EXPECT_EQ(request(true), -1);  // given up: not even tried
  EXPECT_EQ(sock.connect_paths.size(), 6u);
  EXPECT_EQ(log.text(),
            "cfgtree: 3 requests failed in a row, giving up on the tree for this cycle\n");
  // Programs that never begin a cycle (tools, tests) always try.
  cfgtree_reset();
  EXPECT_EQ(request(true), 0);
  EXPECT_EQ(sock.connect_timeouts, std::vector<int>(7, 1));
}

// The first wait of a reply checks without sleeping first; a reply that came meanwhile needs no
// sleeping wait. Replies that keep coming later rest the brief wait for 256 requests, and one
// that it sees starts the count of misses again.
TEST_F(ClientTest, BriefWaitFirstAndRestAfterMisses) {
  auto get = [&]() {
    sock.pieces = {with_nul("v")};
    char buf[4] = {};
    EXPECT_EQ(cfgtree_get(nullptr, 0, "/p", buf, 3), 0);
    EXPECT_STREQ(buf, "v");
  };
  sock.brief = {1};
  get();
  EXPECT_EQ(sock.brief_waits, std::vector<int>{50});
  EXPECT_EQ(sock.sleeping_waits, 0);

  // Only the first wait of a reply: the second piece is awaited asleep.
  sock.brief = {1};
  sock.pieces = {"ab", with_nul("c")};
  char buf[8] = {};
  EXPECT_EQ(cfgtree_get(nullptr, 0, "/p", buf, 7), 0);
  EXPECT_STREQ(buf, "abc");
  EXPECT_EQ(sock.brief_waits.size(), 2u);
  EXPECT_EQ(sock.sleeping_waits, 1);

  // Seven misses, one reply seen, seven misses: no rest yet.
  sock.brief = {0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0};
  for (int i = 0; i < 15; ++i) get();
  EXPECT_EQ(sock.brief_waits.size(), 17u);
  EXPECT_EQ(sock.sleeping_waits, 15);
  // The eighth miss in a row: the next 256 requests wait asleep at once, statuses included.
  get();
  for (int i = 0; i < 256; ++i) {
    sock.pieces = {header(kCfgSet, 0, 0)};
    EXPECT_EQ(cfgtree_set(nullptr, 0, "/p", "v"), 0);
  }
  EXPECT_EQ(sock.brief_waits.size(), 18u);
  EXPECT_EQ(sock.sleeping_waits, 16 + 256);
  get();  // a miss again, the first of a new count
  EXPECT_EQ(sock.brief_waits.size(), 19u);
  // Tools and tests start afresh.
  for (int i = 0; i < 8; ++i) get();
  EXPECT_EQ(sock.brief_waits.size(), 26u);  // resting from the eighth on
  cfgtree_reset();
  get();
  EXPECT_EQ(sock.brief_waits.size(), 27u);
}

// A daemon that trickles its reply one byte a second while the wall clock is set back or forward
// an hour: the request still ends 2 seconds after it was sent, neither later nor at once.
TEST_F(ClientTest, ReplyDeadlineIgnoresWallClockSteps) {
  class Trickle : public ScriptedSocket {
   public:
    int wait_readable(int fd, int timeout_seconds) override {
      timeouts.push_back(timeout_seconds);
      clock += 1;
      if (timeouts.size() == 1) wall_step += step;
      return ScriptedSocket::wait_readable(fd, timeout_seconds);
    }
    long recv_bytes(int fd, void* buf, size_t) override {
      return ScriptedSocket::recv_bytes(fd, buf, 1);
    }
    int64_t step = 0;
    std::vector<int> timeouts;
  };
  for (int64_t step : {int64_t{0}, int64_t{3600}, int64_t{-3600}}) {
    Trickle t;
    t.step = step;
    t.pieces = {"abcdefgh"};
    set_platform(&t);
    char buf[16] = {};
    EXPECT_EQ(cfgtree_get(nullptr, 0, "/p", buf, 15), 0) << step;
    EXPECT_EQ(t.timeouts, (std::vector<int>{2, 1})) << step;
    EXPECT_STREQ(buf, "ab") << step;
  }
  set_platform(&sock);
}

}  // namespace
}  // namespace wlk
