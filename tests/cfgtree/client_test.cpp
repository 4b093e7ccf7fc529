// The config-tree client's byte handling, against a scripted socket behind the platform seam.
#include "cfgtree/cfgtree.h"
#include "fakes/fake_platform.h"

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
  int unix_connect(const char* path) override {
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
    if (waits.empty()) return 1;
    int r = waits.front();
    waits.pop_front();
    return r;
  }
  int close_fd(int fd) override {
    EXPECT_EQ(fd, kFd);
    ++closes;
    return 0;
  }

  int connect_result = kFd;
  std::vector<std::string> connect_paths;
  std::string sent;
  size_t send_limit = SIZE_MAX;
  int sends_left = 1000;
  std::deque<std::string> pieces;
  std::vector<size_t> asked;
  std::deque<int> waits;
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
  void SetUp() override { set_platform(&sock); }
  void TearDown() override { set_platform(nullptr); }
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

TEST(CfgTextToInt, LeadingDigits) {
  struct Case {
    const char* text;
    int32_t value;
  } cases[] = {{"", 0},
               {"12", 12},
               {"  7x", 7},
               {"-4", -4},
               {"abc", 0},
               {"+3", 3},
               {"99999999999", INT32_MAX},
               {"-99999999999", INT32_MIN}};
  for (const Case& c : cases) EXPECT_EQ(cfg_text_to_int(c.text), c.value) << c.text;
}

}  // namespace
}  // namespace wlk
