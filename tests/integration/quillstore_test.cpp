// The quillstore stand-in as a real process, driven through the daemon's own config-tree client,
// raw sockets and quillctl.
#include "cfgtree/client.h"
#include "quillstore/protocol.h"
#include "quillstore/tree.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <errno.h>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using wlk::cfgtree_del;
using wlk::cfgtree_get;
using wlk::cfgtree_set;

std::string build_dir() {
  const char* d = std::getenv("WLK_BUILD_DIR");
  return d != nullptr ? d : ".";
}

std::string make_temp_dir() {
  char tmpl[] = "/tmp/quillstore_test.XXXXXX";
  const char* d = mkdtemp(tmpl);
  return d != nullptr ? d : "";
}

pid_t spawn(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

int raw_connect(const std::string& path) {
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

std::string header(uint16_t command, uint16_t length, int32_t result = 0) {
  std::string h(12, '\0');
  std::memcpy(&h[0], &command, 2);
  std::memcpy(&h[2], &length, 2);
  std::memcpy(&h[8], &result, 4);
  return h;
}

// Reads until end of stream (the daemon closes after its reply), at most 2 s.
std::string read_all(int fd) {
  struct timeval tv = {2, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof(buf));
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Sends one raw request, then ends the sending side (a request cut short is closed by the daemon
// at once), and returns everything the daemon sent back before closing.
constexpr const char* kNoConnection = "(no connection)";
std::string raw_request(const std::string& sock, const std::string& bytes) {
  int fd = raw_connect(sock);
  if (fd < 0) return kNoConnection;
  size_t sent = 0;
  while (sent < bytes.size()) {
    ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  shutdown(fd, SHUT_WR);
  std::string reply = read_all(fd);
  close(fd);
  return reply;
}

// The daemon's client bounds its connect to about 1 s and a reply to about 2 s; a crowded daemon,
// or a slow (sanitizer) build of it, may need more than one such round before it serves a new
// client. Repeats op until it returns true, for up to `seconds`.
template <class Op>
bool eventually(int seconds, Op op) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  for (;;) {
    if (op()) return true;
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

// CPU time (user and system) that process pid has used, in clock ticks; -1 when unknown.
long cpu_ticks(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos) return -1;
  // After the command's closing parenthesis: state (field 3) ... utime (14), stime (15).
  std::istringstream fields(stat.substr(paren + 2));
  std::string field;
  long utime = -1, stime = -1;
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stol(field);
    if (i == 15) stime = std::stol(field);
  }
  return utime < 0 || stime < 0 ? -1 : utime + stime;
}

std::string get(const std::string& sock, const std::string& path) {
  std::vector<char> buf(4097, '\0');
  cfgtree_get(sock.c_str(), 0, path.c_str(), buf.data(), 4096);
  return buf.data();
}

// Runs a shell command and returns its output (standard output, and standard error unless it is
// sent to the file err_to) and exit status.
std::string run(const std::string& command, int* status, const std::string& err_to = "&1") {
  std::string out;
  FILE* p = popen((command + " 2>" + err_to).c_str(), "r");
  char buf[512];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), p)) > 0) out.append(buf, n);
  int st = pclose(p);
  *status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return out;
}

class QuillstoreTest : public testing::Test {
 protected:
  void SetUp() override {
    dir_ = make_temp_dir();
    ASSERT_FALSE(dir_.empty());
    sock_ = dir_ + "/run/quillstore_sock";  // the daemon creates run/
    start();
  }

  void TearDown() override {
    if (pid_ > 0) {
      EXPECT_EQ(stop(), 0);
      struct stat st;
      EXPECT_NE(lstat(sock_.c_str(), &st), 0) << "socket left behind";
    }
    std::string ignored;
    int status;
    ignored = run("rm -rf " + dir_, &status);
  }

  // Starts the daemon with connections closed 1 s after their accept.
  void start() {
    pid_ = spawn({build_dir() + "/quillstore", "-s", sock_, "-t", "1"});
    ASSERT_GT(pid_, 0);
    wait_until_listening();
  }

  // Starts the daemon allowed at most max_fds descriptors, closing connections `seconds` after
  // their accept, its standard error in the file *err_path.
  void start_limited(rlim_t max_fds, int seconds, std::string* err_path) {
    *err_path = dir_ + "/quillstore.err";
    std::vector<std::string> args = {build_dir() + "/quillstore", "-s", sock_, "-t",
                                     std::to_string(seconds)};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(&a[0]);
    argv.push_back(nullptr);
    pid_ = fork();
    ASSERT_GE(pid_, 0);
    if (pid_ == 0) {
      struct rlimit rl = {max_fds, max_fds};
      int err = open(err_path->c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (err < 0 || dup2(err, 2) < 0 || setrlimit(RLIMIT_NOFILE, &rl) != 0) _exit(127);
      for (int fd = 3; fd < 1024; ++fd) close(fd);  // only its own descriptors count
      execv(argv[0], argv.data());
      _exit(127);
    }
    wait_until_listening();
  }

  void wait_until_listening() {
    for (int i = 0; i < 200; ++i) {
      int fd = raw_connect(sock_);
      if (fd >= 0) {
        close(fd);
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    FAIL() << "quillstore did not start";
  }

  // SIGTERM, then the exit status (-1 when it did not exit normally).
  int stop() {
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  }

  bool alive() { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }

  std::string dir_;
  std::string sock_;
  pid_t pid_ = -1;
};

TEST_F(QuillstoreTest, TreeSemanticsThroughTheClient) {
  const std::string L = "/runtime/corvane/my_assoc_list";
  EXPECT_EQ(get(sock_, L + "/cnt"), "");
  char buf[8];
  std::memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(cfgtree_get(sock_.c_str(), 0, (L + "/cnt").c_str(), buf, 7), 0);
  EXPECT_EQ(buf[0], '\0');  // a missing node is a lone NUL
  EXPECT_EQ(buf[1], 'Z');

  for (int i = 1; i <= 3; ++i) {
    std::string e = L + "/entry:" + std::to_string(i);
    ASSERT_EQ(
        cfgtree_set(sock_.c_str(), 0, (e + "/mac").c_str(), ("m" + std::to_string(i)).c_str()), 0);
    ASSERT_EQ(cfgtree_set(sock_.c_str(), 0, (e + "/band").c_str(), "wifia0"), 0);
  }
  ASSERT_EQ(cfgtree_set(sock_.c_str(), 0, (L + "/cnt").c_str(), "3"), 0);
  EXPECT_EQ(get(sock_, L + "/entry:3/mac"), "m3");  // visible to the next connection

  ASSERT_EQ(cfgtree_del(sock_.c_str(), 0, (L + "/entry:2").c_str()), 0);
  EXPECT_EQ(get(sock_, L + "/entry:2/mac"), "m3");
  EXPECT_EQ(get(sock_, L + "/entry:3/mac"), "");
  EXPECT_EQ(get(sock_, L + "/cnt"), "3");

  // A value with spaces, and setting entry:5 of a two-entry list.
  ASSERT_EQ(cfgtree_set(sock_.c_str(), 0, (L + "/entry:5/band").c_str(), "a b  c"), 0);
  EXPECT_EQ(get(sock_, L + "/entry:5/band"), "a b  c");
  EXPECT_EQ(get(sock_, L + "/entry:4/band"), "");

  // The set text is cut to 510 characters: the value keeps what fits.
  std::string path = "/runtime/corvane/long";
  ASSERT_EQ(cfgtree_set(sock_.c_str(), 0, path.c_str(), std::string(600, 'v').c_str()), 0);
  EXPECT_EQ(get(sock_, path), std::string(510 - path.size() - 1, 'v'));

  EXPECT_EQ(cfgtree_set(sock_.c_str(), 0, "/bad/entry:0", "x"), 1);  // refused, reported
  ASSERT_EQ(cfgtree_del(sock_.c_str(), 0, "/runtime/corvane"), 0);
  EXPECT_EQ(get(sock_, L + "/entry:1/mac"), "");
  EXPECT_EQ(cfgtree_del(sock_.c_str(), 0, "/runtime/corvane"), 0);  // already gone
}

TEST_F(QuillstoreTest, GetBufferBounds) {
  ASSERT_EQ(cfgtree_set(sock_.c_str(), 0, "/v", "abcd"), 0);
  char buf[8];
  std::memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(cfgtree_get(sock_.c_str(), 0, "/v", buf, 5), 0);  // value + NUL = size
  EXPECT_EQ(std::string(buf, 6), std::string("abcd\0Z", 6));
  std::memset(buf, 'Z', sizeof(buf));
  EXPECT_EQ(cfgtree_get(sock_.c_str(), 0, "/v", buf, 4), 0);  // one short: no terminator
  EXPECT_EQ(std::string(buf, 5), "abcdZ");
}

TEST_F(QuillstoreTest, DaemonAbsent) {
  EXPECT_EQ(stop(), 0);
  char buf[4] = {'Z', 'Z', 'Z', 'Z'};
  EXPECT_EQ(cfgtree_get(sock_.c_str(), 0, "/v", buf, 3), -1);
  EXPECT_EQ(std::string(buf, 4), "ZZZZ");
  EXPECT_EQ(cfgtree_set(sock_.c_str(), 0, "/v", "1"), -1);
  EXPECT_EQ(cfgtree_del(sock_.c_str(), 0, "/v"), -1);
}

TEST_F(QuillstoreTest, StaleSocketIsReplacedAndALiveOneRefused) {
  // A second daemon on the same path refuses to start and leaves the first one serving.
  int st = 0;
  std::string out = run(build_dir() + "/quillstore -s " + sock_, &st);
  EXPECT_EQ(st, 1);
  EXPECT_NE(out.find("another daemon is listening"), std::string::npos) << out;
  ASSERT_EQ(cfgtree_set(sock_.c_str(), 0, "/still", "here"), 0);

  // A daemon killed without cleaning up leaves its socket file; the next one replaces it.
  kill(pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
  struct stat sb;
  ASSERT_EQ(lstat(sock_.c_str(), &sb), 0);
  start();
  EXPECT_EQ(cfgtree_set(sock_.c_str(), 0, "/fresh", "1"), 0);
  EXPECT_EQ(get(sock_, "/still"), "");
}

TEST_F(QuillstoreTest, ConcurrentClientsKeepTheTreeConsistent) {
  constexpr int kThreads = 6;
  constexpr int kOps = 150;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      std::string base = "/c/t" + std::to_string(t) + "/entry:";
      for (int i = 1; i <= kOps; ++i) {
        std::string v = std::to_string(t * 1000 + i);
        if (cfgtree_set(sock_.c_str(), 0, (base + std::to_string(i) + "/v").c_str(), v.c_str()) !=
            0)
          ++failures;
        if (get(sock_, base + std::to_string(i) + "/v") != v) ++failures;
        // Shared node written by everyone: must always read as one whole value.
        std::string shared = "value-of-" + std::to_string(t);
        cfgtree_set(sock_.c_str(), 0, "/c/shared", shared.c_str());
        std::string s = get(sock_, "/c/shared");
        if (s.compare(0, 9, "value-of-") != 0 || s.size() != 10) ++failures;
        if (i % 10 == 0 && cfgtree_del(sock_.c_str(), 0, (base + "1/v").c_str()) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  for (int t = 0; t < kThreads; ++t) {
    std::string base = "/c/t" + std::to_string(t) + "/entry:";
    for (int i = 2; i <= kOps; ++i)
      ASSERT_EQ(get(sock_, base + std::to_string(i) + "/v"), std::to_string(t * 1000 + i));
    EXPECT_EQ(get(sock_, base + std::to_string(kOps + 1) + "/v"), "");
  }
}

TEST_F(QuillstoreTest, MalformedRequestsAreAnsweredOrDropped) {
  struct Case {
    std::string bytes;
    std::string reply;  // what the daemon sends before closing
    const char* why;
  } cases[] = {
      {header(2, 4) + std::string("/a 1", 4), header(2, 0, 4), "set without its NUL"},
      {header(2, 6) + std::string("/a\0b 1", 6), header(2, 0, 4), "NUL inside the stated length"},
      {header(3, 0), header(3, 0, 4), "empty payload"},
      {header(7, 3) + std::string("/a\0", 3), header(7, 0, 5), "request kind not served"},
      {header(1, 3) + std::string("/ab", 3), "", "get without its NUL: closed"},
      {header(1, 20) + "/a", "", "shorter than stated, then closed"},
      {std::string("\x01\x00", 2), "", "half a header"},
      {header(2, 0xffff) + std::string(0xffff, 'x'), header(2, 0, 4), "largest payload, no NUL"},
  };
  for (const Case& c : cases) {
    int fd = raw_connect(sock_);
    ASSERT_GE(fd, 0) << c.why;
    ASSERT_EQ(send(fd, c.bytes.data(), c.bytes.size(), MSG_NOSIGNAL),
              static_cast<ssize_t>(c.bytes.size()));
    shutdown(fd, SHUT_WR);
    EXPECT_EQ(read_all(fd), c.reply) << c.why;
    close(fd);
    ASSERT_TRUE(alive()) << c.why;
  }
  EXPECT_EQ(cfgtree_set(sock_.c_str(), 0, "/ok", "1"), 0);
  EXPECT_EQ(get(sock_, "/a"), "");
}

TEST_F(QuillstoreTest, RandomRequestsDoNotUpsetTheDaemon) {
  unsigned seed =
      static_cast<unsigned>(std::chrono::system_clock::now().time_since_epoch().count());
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::srand(seed);
  const char* pieces[] = {"/", "a", "entry:", "7", " ", "\0", ":", "x", "entry:0", "9999"};
  for (int i = 0; i < 200; ++i) {
    std::string payload;
    int n = std::rand() % 12;
    for (int j = 0; j < n; ++j) payload.append(pieces[std::rand() % 10], 1 + (std::rand() % 2));
    uint16_t command = static_cast<uint16_t>(std::rand() % 12);
    // Mostly the true length; sometimes one that does not match what follows.
    uint16_t length = static_cast<uint16_t>(payload.size());
    if (std::rand() % 4 == 0) length = static_cast<uint16_t>(std::rand() % 40);
    std::string bytes = header(command, length) + payload;
    if (std::rand() % 3 == 0) bytes.resize(std::rand() % (bytes.size() + 1));  // cut short
    ASSERT_NE(raw_request(sock_, bytes), kNoConnection);
  }
  ASSERT_TRUE(alive());
  EXPECT_EQ(cfgtree_set(sock_.c_str(), 0, "/after", "ok"), 0);
  EXPECT_EQ(get(sock_, "/after"), "ok");
}

TEST_F(QuillstoreTest, SilentAndManyClientsDoNotStallOthers) {
  // One client that sends half a header and then nothing is closed after the idle time (-t 1).
  int idle = raw_connect(sock_);
  ASSERT_GE(idle, 0);
  ASSERT_EQ(send(idle, "\x01", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(cfgtree_set(sock_.c_str(), 0, "/served", "1"), 0);  // others are served meanwhile
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(read_all(idle), "");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(1900));
  close(idle);

  // More idle connections than the daemon serves at once (256), and enough to fill its listen
  // backlog: a real client still gets through once the idle ones time out. Its first attempts may
  // find the backlog full or wait longer than the client's bounded waits, so it tries again, for
  // longer than the crowd can hold the daemon (about 1 s, then 1 s for the ones still queued).
  std::vector<int> crowd;
  for (int i = 0; i < 300; ++i) {
    int fd = raw_connect(sock_);
    if (fd >= 0) crowd.push_back(fd);
  }
  EXPECT_TRUE(eventually(10, [&] { return cfgtree_set(sock_.c_str(), 0, "/crowded", "1") == 0; }));
  EXPECT_TRUE(eventually(10, [&] { return get(sock_, "/crowded") == "1"; }));
  for (int fd : crowd) close(fd);
  EXPECT_TRUE(alive());
}

TEST_F(QuillstoreTest, TricklingClientIsClosedAtItsDeadline) {
  // A set sent one byte every 100 ms takes more than 6 s; every byte is progress, but none moves
  // the connection's deadline, 1 s after its accept (-t 1): it is closed without a reply and the
  // set never takes effect.
  const std::string text = "/trickled " + std::string(50, 'v');
  const std::string bytes =
      header(2, static_cast<uint16_t>(text.size() + 1)) + text + std::string(1, '\0');
  int fd = raw_connect(sock_);
  ASSERT_GE(fd, 0);
  const auto t0 = std::chrono::steady_clock::now();
  bool closed = false;
  std::string reply;
  for (size_t i = 0; i < bytes.size() && !closed; ++i) {
    if (send(fd, &bytes[i], 1, MSG_NOSIGNAL) != 1) closed = true;
    struct pollfd p = {fd, POLLIN, 0};
    if (!closed && poll(&p, 1, 100) == 1) {
      char buf[64];
      ssize_t n = read(fd, buf, sizeof(buf));
      if (n <= 0) closed = true;
      if (n > 0) reply.append(buf, static_cast<size_t>(n));
    }
  }
  const auto took = std::chrono::steady_clock::now() - t0;
  close(fd);
  EXPECT_TRUE(closed) << "the whole request went through";
  EXPECT_EQ(reply, "");
  EXPECT_LT(took, std::chrono::seconds(4));  // the whole trickle would take 6.5 s
  EXPECT_EQ(get(sock_, "/trickled"), "");
  EXPECT_TRUE(alive());
}

TEST_F(QuillstoreTest, AcceptOutOfDescriptorsPausesTheListenerInsteadOfSpinning) {
  // The daemon itself holds standard input, output and error, its stop pipe and the listener: with
  // 12 descriptors a handful of connections exhausts it, and the others wait in the backlog while
  // its accept fails with EMFILE.
  EXPECT_EQ(stop(), 0);
  std::string err_path;
  start_limited(12, 60, &err_path);
  std::vector<int> held;
  for (int i = 0; i < 20; ++i) {
    int fd = raw_connect(sock_);
    ASSERT_GE(fd, 0);
    held.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  // Retrying the accept at once would keep a core busy for the whole second.
  const long before = cpu_ticks(pid_);
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const long used = cpu_ticks(pid_) - before;
  ASSERT_GE(before, 0);
  EXPECT_LT(used, sysconf(_SC_CLK_TCK) / 4) << "CPU ticks in 1 s";

  // The connections it has are served meanwhile: the first one asks and gets its answer.
  const std::string request = header(1, 3) + std::string("/x\0", 3);
  ASSERT_EQ(send(held[0], request.data(), request.size(), MSG_NOSIGNAL), 12 + 3);
  EXPECT_EQ(read_all(held[0]), std::string(1, '\0'));

  // Once descriptors are free again, the listener is back and new clients are served.
  for (int fd : held) close(fd);
  EXPECT_EQ(cfgtree_set(sock_.c_str(), 0, "/after", "1"), 0);
  EXPECT_EQ(get(sock_, "/after"), "1");
  std::ifstream err(err_path);
  std::string said((std::istreambuf_iterator<char>(err)), std::istreambuf_iterator<char>());
  EXPECT_NE(said.find("accept: Too many open files"), std::string::npos) << said;
}

TEST_F(QuillstoreTest, DumpLargerThanItsBoundIsCutWithANote) {
  // 20 values of 60000 bytes: a listing of about 1.2 MB, beyond the 1 MiB a dump reply carries.
  const std::string value(60000, 'v');
  for (int i = 1; i <= 20; ++i) {
    const std::string text = "/big/v:" + std::to_string(i) + " " + value;
    ASSERT_EQ(raw_request(sock_, header(2, static_cast<uint16_t>(text.size() + 1)) + text +
                                     std::string(1, '\0')),
              header(2, 0, 0));
  }
  int status = -1;
  const std::string out = run(build_dir() + "/quillctl -s " + sock_ + " dump /big", &status);
  EXPECT_EQ(status, 0);
  // The whole lines that fit, then the note: 17 lines of 60009 bytes after "big = ".
  std::string want = "big = \n";
  for (int i = 1; i <= 17; ++i) want += "  v:" + std::to_string(i) + " = " + value + "\n";
  want += quill::kDumpCutNote + std::to_string(quill::kMaxDumpBytes) + " bytes)\n";
  EXPECT_EQ(out.size(), want.size());
  EXPECT_TRUE(out == want) << out.substr(out.size() > 200 ? out.size() - 200 : 0);
  // A dump within the bound is whole.
  EXPECT_EQ(run(build_dir() + "/quillctl -s " + sock_ + " dump /big/v:20", &status),
            "v:20 = " + value + "\n");
}

TEST_F(QuillstoreTest, Quillctl) {
  const std::string ctl = build_dir() + "/quillctl -s " + sock_ + " ";
  struct Case {
    std::string args;
    int status;
    std::string output;  // exact, or a part of it when partial
    bool partial;
  } cases[] = {
      {"set /runtime/corvane/slave_list/cnt 2", 0, "", false},
      {"set /runtime/corvane/slave_list/entry:2/mac 'aa:bb cc'", 0, "", false},
      {"get /runtime/corvane/slave_list/entry:2/mac", 0, "aa:bb cc\n", false},
      {"get /runtime/corvane/missing", 0, "\n", false},
      {"dump /runtime/corvane/slave_list", 0,
       "slave_list = \n  cnt = 2\n  entry:1 = \n  entry:2 = \n    mac = aa:bb cc\n", false},
      {"set /runtime/corvane/empty", 0, "", false},
      {"del /runtime/corvane/slave_list/entry:1", 0, "", false},
      {"get /runtime/corvane/slave_list/entry:1/mac", 0, "aa:bb cc\n", false},
      {"set /bad/entry:0 1", 1, "bad path", true},
      {"get", 2, "usage: quillctl", true},
      {"get relative", 2, "must begin with", true},
      {"frobnicate /a", 2, "usage: quillctl", true},
      {"set /a 1 2", 2, "usage: quillctl", true},
      {"-x get /a", 2, "usage: quillctl", true},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string out = run(ctl + c.args, &status);
    EXPECT_EQ(status, c.status) << c.args << ": " << out;
    if (c.partial)
      EXPECT_NE(out.find(c.output), std::string::npos) << c.args << ": " << out;
    else
      EXPECT_EQ(out, c.output) << c.args;
  }
  EXPECT_EQ(get(sock_, "/runtime/corvane/empty"), "");
  int status = -1;
  std::string out = run(ctl + "dump", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(out.substr(0, 24), "runtime = \n  corvane = \n");

  EXPECT_EQ(stop(), 0);
  out = run(ctl + "get /a", &status);
  EXPECT_EQ(status, 1);
  EXPECT_NE(out.find("cannot reach quillstore at " + sock_), std::string::npos) << out;
}

TEST_F(QuillstoreTest, QuillctlBatch) {
  // Runs a batch with input as standard input; *err receives its standard error.
  auto batch = [&](const std::string& input, int* status, std::string* err) {
    const std::string in = dir_ + "/batch.in";
    const std::string err_path = dir_ + "/batch.err";
    std::ofstream(in) << input;
    std::string out =
        run(build_dir() + "/quillctl -s " + sock_ + " batch <" + in, status, err_path);
    std::ifstream e(err_path);
    err->assign(std::istreambuf_iterator<char>(e), std::istreambuf_iterator<char>());
    return out;
  };
  const std::string L = "/runtime/corvane/my_assoc_list";
  struct Case {
    const char* what;
    std::string input;
    int status;
    std::string out;                // every get's value on a line of its own
    std::vector<std::string> said;  // parts of standard error, in order
  } cases[] = {
      {"requests in order, a set's value is the rest of its line",
       "del " + L + "\nset " + L + "/entry:2/mac a b  c \nset " + L + "/entry:1/mac\n\nget " + L +
           "/entry:2/mac\nget " + L + "/entry:1/mac\ndel " + L + "/entry:1\nget " + L +
           "/entry:1/mac\nget " + L + "/entry:2/mac",  // no line feed at the end
       0,
       "a b  c \n\na b  c \n\n",
       {}},
      {"a refused request does not stop the batch",
       "set /bad/entry:0 1\nset /after 1\nget /after\n",
       1,
       "1\n",
       {"quillctl: line 1, set /bad/entry:0: bad path\n", "1 request(s) of the batch failed"}},
      {"a malformed line is skipped, the others run",
       "get relative\nfrobnicate /a\nset /again 2\nget /again\n",
       2,
       "2\n",
       {"line 1: not \"get PATH\"", "line 2: not"}},
  };
  for (const Case& c : cases) {
    int status = -1;
    std::string err;
    EXPECT_EQ(batch(c.input, &status, &err), c.out) << c.what;
    EXPECT_EQ(status, c.status) << c.what << ": " << err;
    size_t at = 0;
    for (const std::string& part : c.said) {
      at = err.find(part, at);
      EXPECT_NE(at, std::string::npos) << c.what << ": " << part << " in " << err;
    }
    if (c.said.empty()) {
      EXPECT_EQ(err, "") << c.what;
    }
  }

  // Without the daemon every get still has its (empty) line, and after 3 requests in a row that
  // could not reach it the rest is not tried.
  EXPECT_EQ(stop(), 0);
  int status = -1;
  std::string err;
  EXPECT_EQ(batch("get /a\nset /b 1\nget /c\nget /d\ndel /e\n", &status, &err), "\n\n\n");
  EXPECT_EQ(status, 1);
  EXPECT_NE(err.find("line 3, get /c: cannot reach quillstore"), std::string::npos) << err;
  EXPECT_EQ(err.find("line 4"), std::string::npos) << err;
  EXPECT_NE(err.find("5 request(s) of the batch failed"), std::string::npos) << err;
}

TEST_F(QuillstoreTest, StatsCountTheRequestsServedByKind) {
  const std::string ctl = build_dir() + "/quillctl -s " + sock_ + " ";
  int status = -1;
  EXPECT_EQ(run(ctl + "stats", &status), "requests 0 get 0 set 0 del 0 dump 0\n");
  EXPECT_EQ(status, 0);

  ASSERT_EQ(cfgtree_set(sock_.c_str(), 0, "/a", "1"), 0);
  ASSERT_EQ(cfgtree_set(sock_.c_str(), 0, "/b", "2"), 0);
  EXPECT_EQ(cfgtree_set(sock_.c_str(), 0, "/bad/entry:0", "x"), 1);  // refused, still served
  EXPECT_EQ(get(sock_, "/a"), "1");
  EXPECT_EQ(get(sock_, "/missing"), "");
  ASSERT_EQ(cfgtree_del(sock_.c_str(), 0, "/b"), 0);
  run(ctl + "dump /", &status);
  // Raw requests: a malformed set counts (it was answered), a kind not served and a request cut
  // short do not.
  for (const std::string& bytes : {header(2, 4) + std::string("/a 1", 4),
                                   header(7, 3) + std::string("/a\0", 3), header(1, 20) + "/a"}) {
    ASSERT_NE(raw_request(sock_, bytes), kNoConnection);
  }
  const std::string figures = "requests 8 get 2 set 4 del 1 dump 1";
  EXPECT_EQ(run(ctl + "stats", &status), figures + "\n");
  // Reading the figures does not change them; on the wire they are a text and its NUL.
  int fd = raw_connect(sock_);
  ASSERT_GE(fd, 0);
  const std::string request = header(11, 1) + std::string(1, '\0');
  send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_all(fd), figures + std::string(1, '\0'));
  close(fd);
  // A stats request that is not one text has no way to report: closed without a reply.
  fd = raw_connect(sock_);
  ASSERT_GE(fd, 0);
  const std::string bad = header(11, 2) + "xy";
  send(fd, bad.data(), bad.size(), MSG_NOSIGNAL);
  EXPECT_EQ(read_all(fd), "");
  close(fd);

  EXPECT_NE(run(ctl + "stats /a", &status).find("usage: quillctl"), std::string::npos);
  EXPECT_EQ(status, 2);
}

// A minimal server in the test: records one request and answers it in pieces.
class PieceServer {
 public:
  PieceServer(const std::string& path, std::vector<std::string> pieces) : path_(path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    bind(listener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr));
    listen(listener_, 4);
    thread_ = std::thread([this, pieces] {
      int fd = accept(listener_, nullptr, nullptr);
      if (fd < 0) return;
      char buf[1024];
      ssize_t n;
      // Header and payload: read until the payload's NUL.
      while ((n = read(fd, buf, sizeof(buf))) > 0) {
        request_.append(buf, static_cast<size_t>(n));
        if (request_.size() > 12 && request_.back() == '\0') break;
      }
      for (const std::string& p : pieces) {
        send(fd, p.data(), p.size(), MSG_NOSIGNAL);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      close(fd);
    });
  }
  ~PieceServer() {
    if (thread_.joinable()) request();
    close(listener_);
    unlink(path_.c_str());
  }
  // The request as received, once the exchange is over.
  const std::string& request() {
    if (thread_.joinable()) {
      shutdown(listener_, SHUT_RDWR);
      thread_.join();
    }
    return request_;
  }

 private:
  std::string path_;
  int listener_;
  std::thread thread_;
  std::string request_;
};

TEST(QuillstoreClient, RequestBytesAndReplyInPieces) {
  std::string dir = make_temp_dir();
  std::string path = dir + "/piece_sock";
  {
    PieceServer server(path, {"wif", "ia", std::string("0\0", 2), "trailing"});
    char buf[32];
    std::memset(buf, 'Z', sizeof(buf));
    EXPECT_EQ(cfgtree_get(path.c_str(), 0, "/runtime/corvane", buf, 31), 0);
    EXPECT_EQ(std::string(buf, 8), std::string("wifia0\0Z", 8));  // nothing read after the NUL
    EXPECT_EQ(server.request(), header(1, 17) + std::string("/runtime/corvane\0", 17));
  }
  {
    std::string reply = header(2, 0, 0);
    PieceServer server(path, {reply.substr(0, 7), reply.substr(7)});
    std::string value(600, 'v');
    EXPECT_EQ(cfgtree_set(path.c_str(), 0, "/p", value.c_str()), 0);
    std::string text = ("/p " + value).substr(0, 510);
    EXPECT_EQ(server.request(), header(2, 511) + text + std::string(1, '\0'));
  }
  {
    PieceServer server(path, {header(3, 0, 0).substr(0, 11)});  // short status reply
    EXPECT_EQ(cfgtree_del(path.c_str(), 0, "/p"), -1);
  }
  rmdir(dir.c_str());
}

}  // namespace
