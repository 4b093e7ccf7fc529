// Requests per second through the daemon's config-tree client, one connection per request:
// against the real quillstore stand-in (started as a child process), and, as the floor of this
// machine, against a minimal server thread that answers at once without any tree. The ratio says
// what the stand-in adds to the bare connect, send, receive and close.
//
// usage: bench_cfgtree [ROUNDS [REQUESTS_PER_ROUND]]   (quillstore is looked up beside this program
// or in $WLK_BUILD_DIR)
#include "cfgtree/client.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <signal.h>
#include <spawn.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Accepts connections one after another; reads one request (header and payload up to its NUL)
// and answers a get with a short value and anything else with a status header.
class FloorServer {
 public:
  explicit FloorServer(const std::string& path) : path_(path) {
    listener_ = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un addr = {};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof(addr.sun_path) - 1);
    unlink(path.c_str());
    if (bind(listener_, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0 ||
        listen(listener_, 128) != 0) {
      std::perror("bench_cfgtree: floor server");
      std::exit(1);
    }
    thread_ = std::thread([this] { loop(); });
  }
  ~FloorServer() {
    shutdown(listener_, SHUT_RDWR);
    thread_.join();
    close(listener_);
    unlink(path_.c_str());
  }

 private:
  void loop() {
    char buf[1024];
    for (;;) {
      int fd = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) return;
      size_t got = 0;
      size_t need = 12;
      while (got < need) {
        ssize_t n = read(fd, buf + got, sizeof(buf) - got);
        if (n <= 0) break;
        got += static_cast<size_t>(n);
        if (got >= 12) {
          uint16_t length;
          std::memcpy(&length, buf + 2, 2);
          need = 12 + length;
        }
      }
      uint16_t command;
      std::memcpy(&command, buf, 2);
      if (command == 1) {
        send(fd, "3", 2, MSG_NOSIGNAL);
      } else {
        char status[12] = {};
        send(fd, status, sizeof(status), MSG_NOSIGNAL);
      }
      close(fd);
    }
  }

  std::string path_;
  int listener_ = -1;
  std::thread thread_;
};

// Seconds per request of count requests made by op.
template <class Op>
double time_per_request(int count, Op op) {
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) op(i);
  return std::chrono::duration<double>(Clock::now() - t0).count() / count;
}

bool wait_for_socket(const std::string& path) {
  for (int i = 0; i < 300; ++i) {
    char buf[2] = {};
    if (wlk::cfgtree_get(path.c_str(), 0, "/", buf, 1) == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

std::string find_quillstore(const char* argv0) {
  const char* dir = std::getenv("WLK_BUILD_DIR");
  if (dir != nullptr) return std::string(dir) + "/quillstore";
  std::string self = argv0;
  size_t slash = self.rfind('/');
  return (slash == std::string::npos ? std::string(".") : self.substr(0, slash)) + "/quillstore";
}

}  // namespace

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  int per_round = argc > 2 ? std::atoi(argv[2]) : 20000;
  if (rounds < 1 || per_round < 1) {
    std::fprintf(stderr, "usage: bench_cfgtree [ROUNDS [REQUESTS_PER_ROUND]]\n");
    return 2;
  }
  char tmpl[] = "/tmp/bench_cfgtree.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) {
    std::perror("bench_cfgtree: mkdtemp");
    return 1;
  }
  std::string dir = tmpl;
  std::string store_sock = dir + "/quillstore_sock";
  std::string floor_sock = dir + "/floor_sock";

  std::string program = find_quillstore(argv[0]);
  std::vector<std::string> args = {program, "-s", store_sock};
  std::vector<char*> cargs;
  for (auto& a : args) cargs.push_back(&a[0]);
  cargs.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, cargs.data(), environ) != 0) {
    std::fprintf(stderr, "bench_cfgtree: cannot start %s\n", program.c_str());
    return 1;
  }
  int status = 1;
  {
    FloorServer floor(floor_sock);
    if (!wait_for_socket(store_sock)) {
      std::fprintf(stderr, "bench_cfgtree: %s did not start\n", program.c_str());
    } else {
      const char* node = "/runtime/corvane/slave_list/cnt";
      wlk::cfgtree_set(store_sock.c_str(), 0, node, "3");
      char buf[20];
      auto get_from = [&](const std::string& sock) {
        return [&, sock](int) {
          std::memset(buf, 0, sizeof(buf));
          wlk::cfgtree_get(sock.c_str(), 0, node, buf, sizeof(buf) - 1);
        };
      };
      auto set_on = [&](const std::string& sock) {
        return [&, sock](int i) {
          wlk::cfgtree_set(sock.c_str(), 0, "/runtime/corvane/slave_list/entry:1/aging",
                           std::to_string(i).c_str());
        };
      };
      // Best of the rounds for each, interleaved so that load from elsewhere hits all alike.
      double best_floor = 1e9, best_get = 1e9, best_set = 1e9, best_floor_set = 1e9;
      for (int r = 0; r < rounds; ++r) {
        best_floor = std::min(best_floor, time_per_request(per_round, get_from(floor_sock)));
        best_get = std::min(best_get, time_per_request(per_round, get_from(store_sock)));
        best_floor_set = std::min(best_floor_set, time_per_request(per_round, set_on(floor_sock)));
        best_set = std::min(best_set, time_per_request(per_round, set_on(store_sock)));
      }
      std::printf("floor (minimal server), get: %9.0f requests/s  %6.1f us/request\n",
                  1 / best_floor, best_floor * 1e6);
      std::printf("floor (minimal server), set: %9.0f requests/s  %6.1f us/request\n",
                  1 / best_floor_set, best_floor_set * 1e6);
      std::printf("quillstore get:              %9.0f requests/s  %6.1f us/request\n", 1 / best_get,
                  best_get * 1e6);
      std::printf("quillstore set:              %9.0f requests/s  %6.1f us/request\n", 1 / best_set,
                  best_set * 1e6);
      std::printf("ratio get/floor: %.2f   set/floor: %.2f   (aim: get at most 1.30)\n",
                  best_get / best_floor, best_set / best_floor_set);
      status = 0;
    }
  }
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  rmdir(dir.c_str());
  return status;
}
