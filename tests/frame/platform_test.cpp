// The real platform against the real system: waits on any descriptor number, bounded connects to
// a listener that takes no connections, children that run past their time, and SIGPIPE.
#include "frame/platform.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace wlk {
namespace {

using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A process that is gone: reaped, or a zombie whose new parent has not reaped it yet.
bool process_gone_now(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return true;
  std::string line;
  std::getline(stat, line);
  size_t paren = line.rfind(')');
  return paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z';
}

// A signalled process dies a moment later; give it up to a second.
bool process_gone(pid_t pid) {
  for (int i = 0; i < 100; ++i) {
    if (process_gone_now(pid)) return true;
    usleep(10000);
  }
  return false;
}

std::string read_file(const std::string& path) {
  std::ifstream in(path);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return text;
}

class PlatformTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wlk_platform_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::system(("rm -rf " + dir_).c_str()); }

  RealPlatform real_;
  std::string dir_;
};

TEST_F(PlatformTest, WaitReadableWorksAboveFdSetSize) {
  struct rlimit limit;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
  const int high = FD_SETSIZE + 100;
  if (limit.rlim_cur <= static_cast<rlim_t>(high)) {
    if (limit.rlim_max <= static_cast<rlim_t>(high)) GTEST_SKIP() << "descriptor limit too low";
    struct rlimit raised = limit;
    raised.rlim_cur = static_cast<rlim_t>(high) + 1;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  ASSERT_EQ(dup2(p[0], high), high);
  close(p[0]);
  EXPECT_EQ(real_.wait_readable(high, 0), 0);  // nothing yet
  ASSERT_EQ(write(p[1], "x", 1), 1);
  EXPECT_EQ(real_.wait_readable(high, 1), 1);
  char c;
  ASSERT_EQ(read(high, &c, 1), 1);
  close(p[1]);
  EXPECT_EQ(real_.wait_readable(high, 1), 1);  // end of stream: a read will not block
  close(high);
  EXPECT_EQ(real_.wait_readable(high, 1), -1);  // closed descriptor
  EXPECT_EQ(real_.wait_readable(-1, 1), -1);
  setrlimit(RLIMIT_NOFILE, &limit);
}

// The brief wait keeps checking until the data comes or its time is up, and reports only a
// descriptor that a read will not block on.
TEST_F(PlatformTest, BriefWaitSeesDataThatComesWithinItsTime) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  EXPECT_EQ(real_.wait_readable_briefly(p[0], 100), 0);  // nothing comes
  std::thread writer([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(write(p[1], "x", 1), 1);
  });
  EXPECT_EQ(real_.wait_readable_briefly(p[0], 10 * 1000 * 1000), 1);
  writer.join();
  char c;
  ASSERT_EQ(read(p[0], &c, 1), 1);
  close(p[1]);
  EXPECT_EQ(real_.wait_readable_briefly(p[0], 0), 1);  // end of stream: a read will not block
  close(p[0]);
  EXPECT_EQ(real_.wait_readable_briefly(p[0], 100), 0);  // closed descriptor
  EXPECT_EQ(real_.wait_readable_briefly(-1, 100), 0);
}

TEST_F(PlatformTest, ConnectWaitsForRoomInTheListenersQueueThenGivesUp) {
  const std::string path = dir_ + "/sock";
  int listener = socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  struct sockaddr_un addr = {};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
  ASSERT_EQ(bind(listener, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)), 0);
  ASSERT_EQ(listen(listener, 0), 0);

  // Connections are queued until the listener's queue is full; it never takes one.
  std::vector<int> queued;
  double last = 0;
  for (int i = 0; i < 16; ++i) {
    const Clock::time_point start = Clock::now();
    int fd = real_.unix_connect(path.c_str(), 1);
    last = seconds_since(start);
    if (fd < 0) break;
    // Handed back non-blocking: its user waits with wait_readable before each read.
    EXPECT_NE(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
    queued.push_back(fd);
  }
  ASSERT_FALSE(queued.empty());
  ASSERT_LT(queued.size(), 16u) << "the listener's queue never filled";
  EXPECT_GE(last, 0.9);
  EXPECT_LT(last, 2.5);

  // A listener that takes one connection a moment later lets a waiting connect through.
  std::thread taker([listener] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    int taken = accept(listener, nullptr, nullptr);
    if (taken >= 0) close(taken);
  });
  const int late = real_.unix_connect(path.c_str(), 2);
  taker.join();
  EXPECT_GE(late, 0) << "a connect retried after a full queue must succeed once room is made";
  if (late >= 0) close(late);
  for (int fd : queued) close(fd);
  close(listener);

  // No listener at all fails at once.
  const Clock::time_point start = Clock::now();
  EXPECT_EQ(real_.unix_connect((dir_ + "/none").c_str(), 1), -1);
  EXPECT_LT(seconds_since(start), 0.5);
}

TEST_F(PlatformTest, ChildRunningPastItsTimeIsKilledWithItsGroup) {
  // The shell starts a grandchild in its group and waits; both must be gone.
  const std::string command =
      "echo $$ > " + dir_ + "/sh; sleep 30 & echo $! > " + dir_ + "/sleep; wait";
  Clock::time_point start = Clock::now();
  EXPECT_EQ(real_.run_shell(command.c_str(), 1), kChildTimedOut);
  double took = seconds_since(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  for (const char* name : {"/sh", "/sleep"}) {
    pid_t pid = static_cast<pid_t>(std::atoi(read_file(dir_ + name).c_str()));
    ASSERT_GT(pid, 0) << name;
    EXPECT_TRUE(process_gone(pid)) << name;
  }

  start = Clock::now();
  EXPECT_EQ(real_.spawn_and_wait("/bin/sleep", {"sleep", "30"}, 1), kChildTimedOut);
  took = seconds_since(start);
  EXPECT_GE(took, 0.9);
  EXPECT_LT(took, 3.0);
  int status = 0;
  EXPECT_EQ(waitpid(-1, &status, WNOHANG), -1);  // nothing left to reap
  EXPECT_EQ(errno, ECHILD);
}

TEST_F(PlatformTest, ChildrenThatEndInTimeGiveTheirStatus) {
  struct Case {
    std::string command;
    int timeout;
    int exit_status;
  } cases[] = {
      {"exit 3", 5, 3},
      {"true", -1, 0},
      {"test \"$(echo a b)\" = 'a b'", 5, 0},  // a shell command line, as system() runs it
  };
  for (const Case& c : cases) {
    int status = real_.run_shell(c.command.c_str(), c.timeout);
    ASSERT_TRUE(WIFEXITED(status)) << c.command << ": " << status;
    EXPECT_EQ(WEXITSTATUS(status), c.exit_status) << c.command;
  }
  int status = real_.spawn_and_wait("/bin/sh", {"sh", "-c", "exit 4"}, 5);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 4);
  // No program ran: -1, or the status of exit 127 where the C library reports a failed exec
  // from the child (under an emulator).
  status = real_.spawn_and_wait((dir_ + "/missing").c_str(), {"missing"}, 5);
  EXPECT_TRUE(status == -1 || (WIFEXITED(status) && WEXITSTATUS(status) == 127)) << status;
}

// The daemon ignores SIGPIPE; its children get it back at its default, as they would from any
// other parent, and run in a process group of their own.
TEST_F(PlatformTest, BrokenPipeIsIgnoredHereButNotInChildren) {
  struct sigaction saved;
  ASSERT_EQ(sigaction(SIGPIPE, nullptr, &saved), 0);
  real_.ignore_broken_pipe();

  int p[2];
  ASSERT_EQ(pipe(p), 0);
  close(p[0]);
  EXPECT_EQ(write(p[1], "x", 1), -1);  // still alive
  EXPECT_EQ(errno, EPIPE);
  close(p[1]);

  const std::string out = dir_ + "/child";
  const std::string command = "echo $$ $(cut -d' ' -f5 /proc/$$/stat) " +
                              std::string("$(grep SigIgn /proc/$$/status | cut -f2) > ") + out;
  int status = real_.run_shell(command.c_str(), 5);
  sigaction(SIGPIPE, &saved, nullptr);
  ASSERT_TRUE(WIFEXITED(status));
  unsigned long pid = 0, group = 0;
  unsigned long long ignored = 0;  // a 64-bit mask, also on a 32-bit target
  ASSERT_EQ(std::sscanf(read_file(out).c_str(), "%lu %lu %llx", &pid, &group, &ignored), 3)
      << read_file(out);
  EXPECT_EQ(pid, group);
  EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0ull);
}

}  // namespace
}  // namespace wlk
