// quillstore: the access point's configuration-tree daemon (stand-in). Serves get, set, del and
// dump requests on a Unix stream socket from an in-memory tree, and counts them for the stats
// request.
#include "common/cli.h"
#include "frame/paths.h"
#include "quillstore/server.h"

#include <cstdio>
#include <fcntl.h>
#include <signal.h>
#include <string>
#include <unistd.h>

namespace {

// The self-pipe that the stop signals write to; serve polls its read end and returns 0 once it
// turns readable.
int g_stop_pipe[2] = {-1, -1};

// Writes one byte with write, which a signal handler may call; the pipe is non-blocking, so a full
// pipe drops the byte instead of hanging, and a byte already waiting stops the loop anyway.
void on_stop_signal(int) {
  char byte = 1;
  ssize_t ignored = write(g_stop_pipe[1], &byte, 1);
  (void)ignored;
}

void usage(FILE* out) {
  std::fprintf(out,
               "usage: quillstore [-s SOCKET] [-t SECONDS]\n"
               "  -s SOCKET   listen on SOCKET (default %s)\n"
               "  -t SECONDS  close every connection this long after its accept, whether or not\n"
               "              its request and reply are done (default 10)\n",
               wlk::platform_path(wlk::kQuillstoreSocket).c_str());
}

}  // namespace

int main(int argc, char** argv) {
  quill::ServerOptions options;
  options.socket_path = wlk::platform_path(wlk::kQuillstoreSocket);
  int status = cli::parse_options(argc, argv, "hs:t:", usage, 2, [&](int opt, const char* arg) {
    if (opt == 's') {
      options.socket_path = arg;
      return true;
    }
    long seconds = 0;
    // The range 1 to 3600 keeps connection_seconds * 1000 far inside the deadline arithmetic.
    if (!cli::parse_number(arg, 1, 3600, &seconds)) {
      std::fprintf(stderr, "quillstore: -t wants a number of seconds from 1 to 3600\n");
      return false;
    }
    options.connection_seconds = static_cast<int>(seconds);
    return true;
  });
  // Only a negative status lets the daemon start; any other is returned as the exit code.
  if (status >= 0) return status;
  if (optind != argc || options.socket_path.empty()) {
    usage(stderr);
    return 2;
  }

  if (pipe2(g_stop_pipe, O_NONBLOCK | O_CLOEXEC) != 0) {
    std::perror("quillstore: pipe");
    return 1;
  }
  // A client that hangs up mid-reply then cannot kill the daemon.
  signal(SIGPIPE, SIG_IGN);
  struct sigaction sa = {};
  sa.sa_handler = on_stop_signal;
  sigemptyset(&sa.sa_mask);
  // The pipe is made before these handlers exist, so they never write to descriptor -1.
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);

  int listener = quill::open_listener(options.socket_path);
  if (listener < 0) return 1;
  // serve closes the listener and unlinks the socket file itself.
  return quill::serve(listener, g_stop_pipe[0], options);
}
