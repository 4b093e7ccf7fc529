// quillstore: the access point's configuration-tree daemon (stand-in). Serves get, set, del and
// dump requests on a Unix stream socket from an in-memory tree.
#include "frame/paths.h"
#include "quillstore/server.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace {

int g_stop_pipe[2] = {-1, -1};

void on_stop_signal(int) {
  char byte = 1;
  ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
  (void)ignored;
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: quillstore [-s SOCKET] [-t IDLE_SECONDS]\n"
               "  -s SOCKET        listen on SOCKET (default %s)\n"
               "  -t IDLE_SECONDS  close connections idle this long (default 10)\n",
               wlk::platform_path(wlk::kQuillstoreSocket).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  quill::ServerOptions options;
  options.socket_path = wlk::platform_path(wlk::kQuillstoreSocket);
  int opt;
  while ((opt = getopt(argc, argv, "hs:t:")) != -1) {
    switch (opt) {
      case 's':
        options.socket_path = optarg;
        break;
      case 't': {
        char* end = nullptr;
        long v = std::strtol(optarg, &end, 10);
        if (*optarg == '\0' || *end != '\0' || v < 1 || v > 3600) {
          std::fprintf(stderr, "quillstore: -t wants a number of seconds from 1 to 3600\n");
          usage(stderr);
          return 2;
        }
        options.idle_seconds = static_cast<int>(v);
        break;
      }
      case 'h':
        usage(stdout);
        return 0;
      default:
        usage(stderr);
        return 2;
    }
  }
  if (optind != argc || options.socket_path.empty()) {
    usage(stderr);
    return 2;
  }

  if (pipe2(g_stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::perror("quillstore: pipe");
    return 1;
  }
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int listener = quill::open_listener(options.socket_path);
  if (listener < 0) return 1;
  return quill::serve(listener, g_stop_pipe[0], options);
}
