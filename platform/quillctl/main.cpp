// quillctl: reads and writes the configuration tree from the command line, for people and for
// the helper script.
//
//   quillctl [-s SOCKET] get PATH          prints the value (an empty line when the node is absent)
//   quillctl [-s SOCKET] set PATH [VALUE]  VALUE defaults to the empty text
//   quillctl [-s SOCKET] del PATH
//   quillctl [-s SOCKET] dump [PATH]       prints the subtree, one node per line (default "/")
//   quillctl [-s SOCKET] stats             prints the requests the daemon served since it started:
//                                          "requests R get G set S del D dump U"
//   quillctl [-s SOCKET] batch             runs the requests read from standard input, one a line:
//                                          "get PATH", "set PATH [VALUE]" or "del PATH"
//
// Exit status 0 on success, 1 when the daemon cannot be reached or refuses the request, 2 on
// wrong arguments.
//
// A batch costs one process instead of one per request; each request is still one connection of
// its own, made in the order of the lines. In a set line VALUE is the rest of the line after the
// path and its one space, spaces included. Every get prints its value on a line of its own, an
// empty one when the get failed, so that the n-th line printed belongs to the n-th get. A failed
// request does not stop the batch: the following lines are still run, and each failure is said on
// standard error with its line number; the batch then ends with status 1. Once 3 requests in a row
// could not reach the daemon (no connection, or no reply), the remaining lines are not sent and
// count as failed, so that a daemon that hangs costs seconds and not a timeout per line. Empty
// lines are skipped; any other line of a form not listed is reported and skipped, and the batch
// ends with status 2.
#include "cfgtree/client.h"
#include "common/cli.h"
#include "frame/platform.h"
#include "quillstore/protocol.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

// How long to wait for each piece of a reply before giving up on the daemon.
constexpr int kReplyWaitSeconds = 10;
// The longest reply the daemon sends is a dump at its bound, with the line that says it was cut.
constexpr size_t kMaxReply = quill::kMaxDumpBytes + 4096;
// A batch stops sending after this many requests in a row failed to reach the daemon.
constexpr int kUnreachableInARow = 3;
// A batch reports this many failed lines one by one, then only their number.
constexpr int kReportedFailures = 20;

void usage(FILE* out) {
  std::fprintf(out,
               "usage: quillctl [-s SOCKET] get PATH\n"
               "       quillctl [-s SOCKET] set PATH [VALUE]\n"
               "       quillctl [-s SOCKET] del PATH\n"
               "       quillctl [-s SOCKET] dump [PATH]\n"
               "       quillctl [-s SOCKET] stats\n"
               "       quillctl [-s SOCKET] batch    (lines \"get PATH\", \"set PATH [VALUE]\","
               " \"del PATH\" on standard input)\n"
               "SOCKET defaults to %s\n",
               wlk::cfgtree_default_socket().c_str());
}

// How one request ended.
enum class Outcome {
  kOk,
  kRefused,      // the daemon answered and refused it, or it could not be formed
  kUnreachable,  // no connection, or no whole reply
};

// Where a request stands, for its messages on standard error: "quillctl: " where what.
struct Where {
  std::string prefix;  // its place in a batch, "line 7, set /a: "; empty on the command line
  bool quiet = false;  // a batch past its reported failures: no message
};

// One request: connection, request bytes, reply.
class Request {
 public:
  Request(const std::string& socket, const Where& where) : socket_(socket), where_(where) {}

  // Connects and sends command with text (and its NUL) as payload.
  Outcome send(uint16_t command, const std::string& text) {
    if (text.size() + 1 > 0xffff) {
      say("request too long (%zu bytes)", text.size() + 1);
      return Outcome::kRefused;
    }
    fd_.reset(wlk::cfgtree_connect(socket_.c_str()));
    if (!fd_.valid()) {
      say("cannot reach quillstore at %s: %s", socket_.c_str(),
          wlk::errno_text(wlk::platform().last_errno()).c_str());
      return Outcome::kUnreachable;
    }
    if (wlk::cfgtree_send_request(fd_.get(), command, 0, text.c_str(),
                                  static_cast<uint16_t>(text.size() + 1)) != 0) {
      say("sending to %s failed", socket_.c_str());
      return Outcome::kUnreachable;
    }
    return Outcome::kOk;
  }

  // Reads a text reply up to its NUL into *text.
  Outcome read_text(std::string* text) {
    char buf[4096];
    for (;;) {
      if (!wait()) return Outcome::kUnreachable;
      long n = wlk::platform().recv_bytes(fd_.get(), buf, sizeof(buf));
      if (n <= 0) {
        say("the reply from %s ended early", socket_.c_str());
        return Outcome::kUnreachable;
      }
      const char* nul = static_cast<const char*>(std::memchr(buf, '\0', static_cast<size_t>(n)));
      text->append(buf, nul != nullptr ? static_cast<size_t>(nul - buf) : static_cast<size_t>(n));
      if (nul != nullptr) return Outcome::kOk;
      if (text->size() > kMaxReply) {
        say("the reply from %s is too long", socket_.c_str());
        return Outcome::kUnreachable;
      }
    }
  }

  // Reads a status reply into *result.
  Outcome read_status(int32_t* result) {
    unsigned char reply[quill::kHeaderSize];
    size_t got = 0;
    while (got < sizeof(reply)) {
      if (!wait()) return Outcome::kUnreachable;
      long n = wlk::platform().recv_bytes(fd_.get(), reply + got, sizeof(reply) - got);
      if (n <= 0) {
        say("no status reply from %s", socket_.c_str());
        return Outcome::kUnreachable;
      }
      got += static_cast<size_t>(n);
    }
    std::memcpy(result, reply + 8, 4);
    return Outcome::kOk;
  }

  // "quillctl: " where what, on standard error.
  void say(const char* format, ...) __attribute__((format(printf, 2, 3))) {
    if (where_.quiet) return;
    std::string line = "quillctl: " + where_.prefix;
    char text[512];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof(text), format, args);
    va_end(args);
    line += text;
    line += '\n';
    std::fputs(line.c_str(), stderr);
  }

 private:
  bool wait() {
    if (wlk::platform().wait_readable(fd_.get(), kReplyWaitSeconds) == 1) return true;
    say("quillstore at %s does not answer", socket_.c_str());
    return false;
  }

  std::string socket_;
  Where where_;
  wlk::Fd fd_;
};

// A get, set or del: from the command line's operands or from a line of a batch.
struct TreeOp {
  std::string name;  // "get", "set" or "del"
  std::string path;
  std::string value;  // set only
};

// Why op cannot be sent, or null when it can.
const char* op_error(const TreeOp& op) {
  if (op.path.empty() || op.path[0] != '/') return "the path must begin with \"/\"";
  if (op.name == "set" && op.path.find(' ') != std::string::npos)
    return "a path cannot hold a space";
  return nullptr;
}

// Runs op. A get's value and a line feed go to out; when the get failed, an empty line in a batch
// (which keeps one line per get) and nothing on the command line.
Outcome run_op(const std::string& socket, const TreeOp& op, const Where& where, FILE* out) {
  Request request(socket, where);
  const bool in_batch = !where.prefix.empty();
  if (op.name == "get") {
    std::string text;
    Outcome outcome = request.send(quill::kRequestGet, op.path);
    if (outcome == Outcome::kOk) outcome = request.read_text(&text);
    if (outcome != Outcome::kOk) {
      if (!in_batch) return outcome;
      text.clear();
    }
    text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), out);
    return outcome;
  }
  const bool set = op.name == "set";
  int32_t result = 0;
  Outcome outcome = set ? request.send(quill::kRequestSet, op.path + " " + op.value)
                        : request.send(quill::kRequestDel, op.path);
  if (outcome == Outcome::kOk) outcome = request.read_status(&result);
  if (outcome != Outcome::kOk) return outcome;
  if (result != quill::kStatusOk) {
    if (!in_batch)
      request.say("%s %s: %s", op.name.c_str(), op.path.c_str(), quill::status_text(result));
    else
      request.say("%s", quill::status_text(result));
    return Outcome::kRefused;
  }
  return Outcome::kOk;
}

// Splits a batch line into op; false when it has none of the three forms.
bool parse_line(const std::string& line, TreeOp* op) {
  if (line.find('\0') != std::string::npos) return false;
  size_t space = line.find(' ');
  if (space == std::string::npos) return false;
  op->name = line.substr(0, space);
  std::string rest = line.substr(space + 1);
  if (op->name == "get" || op->name == "del") {
    op->path = rest;
    op->value.clear();
  } else if (op->name == "set") {
    size_t second = rest.find(' ');
    op->path = rest.substr(0, second);
    op->value = second == std::string::npos ? std::string() : rest.substr(second + 1);
  } else {
    return false;
  }
  return op_error(*op) == nullptr;
}

// Reads one line of in, without its line feed, into *line; false at the end of the input. A last
// line without a line feed still counts.
bool read_line(FILE* in, std::string* line) {
  line->clear();
  int ch;
  while ((ch = std::getc(in)) != EOF) {
    if (ch == '\n') return true;
    line->push_back(static_cast<char>(ch));
  }
  return !line->empty();
}

int run_batch(const std::string& socket) {
  std::string line;
  TreeOp op;
  long number = 0;
  int failed = 0;
  int unreachable_in_a_row = 0;
  bool malformed = false;
  while (read_line(stdin, &line)) {
    ++number;
    if (line.empty()) continue;
    if (!parse_line(line, &op)) {
      std::fprintf(stderr,
                   "quillctl: line %ld: not \"get PATH\", \"set PATH [VALUE]\" or "
                   "\"del PATH\" with PATH beginning with \"/\", skipped\n",
                   number);
      malformed = true;
      continue;
    }
    // After the daemon was found unreachable too often, the lines are only counted (and a get
    // still gets its empty line).
    if (unreachable_in_a_row >= kUnreachableInARow) {
      if (op.name == "get") std::fputc('\n', stdout);
      ++failed;
      continue;
    }
    Where where;
    where.prefix = "line " + std::to_string(number) + ", " + op.name + " " + op.path + ": ";
    // Past the first failures, further ones are counted without a message of their own.
    where.quiet = failed >= kReportedFailures;
    Outcome outcome = run_op(socket, op, where, stdout);
    if (outcome == Outcome::kOk) {
      unreachable_in_a_row = 0;
      continue;
    }
    ++failed;
    unreachable_in_a_row = outcome == Outcome::kUnreachable ? unreachable_in_a_row + 1 : 0;
    if (unreachable_in_a_row == kUnreachableInARow) {
      std::fprintf(stderr,
                   "quillctl: %d requests in a row could not reach quillstore; the rest "
                   "of the batch is not sent\n",
                   kUnreachableInARow);
    }
  }
  if (failed > 0) std::fprintf(stderr, "quillctl: %d request(s) of the batch failed\n", failed);
  if (std::fflush(stdout) != 0) return 1;
  if (malformed) return 2;
  return failed > 0 ? 1 : 0;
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
  TreeOp op;
  op.name = argv[optind];
  op.path = rest >= 2 ? argv[optind + 1] : std::string();
  op.value = rest == 3 ? argv[optind + 2] : std::string();
  bool ok_args = (op.name == "get" && rest == 2) || (op.name == "del" && rest == 2) ||
                 (op.name == "set" && (rest == 2 || rest == 3)) ||
                 (op.name == "dump" && rest <= 2) || (op.name == "stats" && rest == 1) ||
                 (op.name == "batch" && rest == 1);
  if (!ok_args) {
    std::fprintf(stderr, "quillctl: wrong arguments for \"%s\"\n", op.name.c_str());
    usage(stderr);
    return 2;
  }
  if (op.name == "batch") return run_batch(socket);

  if (op.name == "dump" || op.name == "stats") {
    Request request(socket, Where());
    // dump defaults to the whole tree; stats takes no path and sends the empty text.
    std::string payload = op.name == "stats" ? "" : op.path.empty() ? "/" : op.path;
    std::string text;
    if (request.send(op.name == "dump" ? quill::kRequestDump : quill::kRequestStats, payload) !=
            Outcome::kOk ||
        request.read_text(&text) != Outcome::kOk)
      return 1;
    if (op.name == "stats") text.push_back('\n');
    std::fwrite(text.data(), 1, text.size(), stdout);
    return std::fflush(stdout) == 0 ? 0 : 1;
  }
  if (const char* error = op_error(op)) {
    std::fprintf(stderr, "quillctl: %s\n", error);
    return 2;
  }
  if (run_op(socket, op, Where(), stdout) != Outcome::kOk) return 1;
  return std::fflush(stdout) == 0 ? 0 : 1;
}
