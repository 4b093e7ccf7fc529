// quillctl: reads and writes the configuration tree from the command line, for people and for
// the helper script.
//
//   quillctl [-s SOCKET] get PATH          prints the value (an empty line when the node is absent)
//   quillctl [-s SOCKET] set PATH [VALUE]  VALUE defaults to the empty text
//   quillctl [-s SOCKET] del PATH
//   quillctl [-s SOCKET] dump [PATH]       prints the subtree, one node per line (default "/")
//   quillctl [-s SOCKET] stats             prints the requests the daemon served since it started:
//                                          "requests R get G set S del D dump U"
//
// Exit status 0 on success, 1 when the daemon cannot be reached or refuses the request, 2 on
// wrong arguments.
#include "cfgtree/client.h"
#include "common/cli.h"
#include "frame/platform.h"
#include "quillstore/protocol.h"

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// How long to wait for each piece of a reply before giving up on the daemon.
constexpr int kReplyWaitSeconds = 10;
// A dump of the largest tree the daemon keeps fits well within this.
constexpr size_t kMaxReply = size_t{256} << 20;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: quillctl [-s SOCKET] get PATH\n"
               "       quillctl [-s SOCKET] set PATH [VALUE]\n"
               "       quillctl [-s SOCKET] del PATH\n"
               "       quillctl [-s SOCKET] dump [PATH]\n"
               "       quillctl [-s SOCKET] stats\n"
               "SOCKET defaults to %s\n",
               wlk::cfgtree_default_socket().c_str());
}

class Request {
 public:
  explicit Request(const std::string& socket) : socket_(socket) {}

  // Connects and sends command with text (and its NUL) as payload. False after printing why.
  bool send(uint16_t command, const std::string& text) {
    if (text.size() + 1 > 0xffff) {
      std::fprintf(stderr, "quillctl: request too long (%zu bytes)\n", text.size() + 1);
      return false;
    }
    fd_.reset(wlk::cfgtree_connect(socket_.c_str()));
    if (!fd_.valid()) {
      std::fprintf(stderr, "quillctl: cannot reach quillstore at %s: %s\n", socket_.c_str(),
                   wlk::errno_text(wlk::platform().last_errno()).c_str());
      return false;
    }
    if (wlk::cfgtree_send_request(fd_.get(), command, 0, text.c_str(),
                                  static_cast<uint16_t>(text.size() + 1)) != 0) {
      std::fprintf(stderr, "quillctl: sending to %s failed\n", socket_.c_str());
      return false;
    }
    return true;
  }

  // Reads a text reply up to its NUL into *text. False after printing why.
  bool read_text(std::string* text) {
    char buf[4096];
    for (;;) {
      if (!wait()) return false;
      long n = wlk::platform().recv_bytes(fd_.get(), buf, sizeof(buf));
      if (n <= 0) {
        std::fprintf(stderr, "quillctl: the reply from %s ended early\n", socket_.c_str());
        return false;
      }
      const char* nul = static_cast<const char*>(std::memchr(buf, '\0', static_cast<size_t>(n)));
      text->append(buf, nul != nullptr ? static_cast<size_t>(nul - buf) : static_cast<size_t>(n));
      if (nul != nullptr) return true;
      if (text->size() > kMaxReply) {
        std::fprintf(stderr, "quillctl: the reply from %s is too long\n", socket_.c_str());
        return false;
      }
    }
  }

  // Reads a status reply into *result. False after printing why.
  bool read_status(int32_t* result) {
    unsigned char reply[quill::kHeaderSize];
    size_t got = 0;
    while (got < sizeof(reply)) {
      if (!wait()) return false;
      long n = wlk::platform().recv_bytes(fd_.get(), reply + got, sizeof(reply) - got);
      if (n <= 0) {
        std::fprintf(stderr, "quillctl: no status reply from %s\n", socket_.c_str());
        return false;
      }
      got += static_cast<size_t>(n);
    }
    std::memcpy(result, reply + 8, 4);
    return true;
  }

 private:
  bool wait() {
    if (wlk::platform().wait_readable(fd_.get(), kReplyWaitSeconds) == 1) return true;
    std::fprintf(stderr, "quillctl: quillstore at %s does not answer\n", socket_.c_str());
    return false;
  }

  std::string socket_;
  wlk::Fd fd_;
};

int run_status(Request& request, uint16_t command, const std::string& text, const char* what,
               const std::string& path) {
  int32_t result = 0;
  if (!request.send(command, text) || !request.read_status(&result)) return 1;
  if (result != quill::kStatusOk) {
    std::fprintf(stderr, "quillctl: %s %s: %s\n", what, path.c_str(), quill::status_text(result));
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string socket = wlk::cfgtree_default_socket();
  // "+": options end at the operation, so that a value such as "-5" is never taken for one.
  int status = cli::parse_options(argc, argv, "+hs:", usage, 2, [&](int, const char* arg) {
    socket = arg;  // -s, the only option
    return true;
  });
  if (status >= 0) return status;
  int rest = argc - optind;
  if (rest < 1) {
    usage(stderr);
    return 2;
  }
  std::string op = argv[optind];
  std::string path = rest >= 2 ? argv[optind + 1] : std::string();
  bool ok_args = (op == "get" && rest == 2) || (op == "del" && rest == 2) ||
                 (op == "set" && (rest == 2 || rest == 3)) || (op == "dump" && rest <= 2) ||
                 (op == "stats" && rest == 1);
  if (!ok_args) {
    std::fprintf(stderr, "quillctl: wrong arguments for \"%s\"\n", op.c_str());
    usage(stderr);
    return 2;
  }
  if (op != "dump" && op != "stats" && (path.empty() || path[0] != '/')) {
    std::fprintf(stderr, "quillctl: the path must begin with \"/\"\n");
    return 2;
  }
  if (op == "set" && path.find(' ') != std::string::npos) {
    std::fprintf(stderr, "quillctl: a path cannot hold a space\n");
    return 2;
  }

  Request request(socket);
  if (op == "get" || op == "dump" || op == "stats") {
    std::string text;
    uint16_t command = op == "get"    ? quill::kRequestGet
                       : op == "dump" ? quill::kRequestDump
                                      : quill::kRequestStats;
    // dump defaults to the whole tree; stats takes no path and sends the empty text.
    std::string payload = op == "stats" ? "" : path.empty() ? "/" : path;
    if (!request.send(command, payload) || !request.read_text(&text)) return 1;
    if (op != "dump") text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (op == "set") {
    std::string value = rest == 3 ? argv[optind + 2] : std::string();
    return run_status(request, quill::kRequestSet, path + " " + value, "set", path);
  }
  return run_status(request, quill::kRequestDel, path, "del", path);
}
