// runlet: the access point's script interpreter as the daemon calls it.
//
//   runlet SCRIPT [NAME=value ...]
//
// Exports every NAME=value parameter into the environment and runs SCRIPT with /bin/sh; the
// exit status is the script's. A malformed parameter, or no script path or an empty one, is a
// usage error (status 2) and nothing runs; a script the shell cannot open is reported by the
// shell itself.
//
// When WAVELARK_RUNLET_TRACE names a file, one line with the complete argument vector (the
// first element included, elements separated by a tab; tab, line feed and backslash inside an
// element written as \t, \n and \\) is appended to it before anything else happens. Tests use it
// to see exactly what the daemon passed.

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <unistd.h>

namespace {

constexpr int kUsageStatus = 2;

void usage() {
  std::fputs("usage: runlet SCRIPT [NAME=value ...]\n", stderr);
  std::exit(kUsageStatus);
}

bool is_name_start(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_'; }

bool is_name_char(char c) { return is_name_start(c) || (c >= '0' && c <= '9'); }

// NAME=value with NAME a shell variable name.
bool split_parameter(const char* param, std::string* name, std::string* value) {
  const char* eq = std::strchr(param, '=');
  if (eq == nullptr || eq == param || !is_name_start(param[0])) return false;
  for (const char* p = param; p < eq; ++p) {
    if (!is_name_char(*p)) return false;
  }
  name->assign(param, eq);
  value->assign(eq + 1);
  return true;
}

void trace(int argc, char** argv) {
  const char* path = std::getenv("WAVELARK_RUNLET_TRACE");
  if (path == nullptr || *path == '\0') return;
  std::string line;
  for (int i = 0; i < argc; ++i) {
    if (i > 0) line += '\t';
    for (const char* p = argv[i]; *p != '\0'; ++p) {
      if (*p == '\t') {
        line += "\\t";
      } else if (*p == '\n') {
        line += "\\n";
      } else if (*p == '\\') {
        line += "\\\\";
      } else {
        line += *p;
      }
    }
  }
  line += '\n';
  // One write on an O_APPEND descriptor keeps concurrent callers' lines whole.
  int fd = open(path, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::fprintf(stderr, "runlet: cannot open trace file %s: %s\n", path, std::strerror(errno));
    return;
  }
  if (write(fd, line.data(), line.size()) < 0)
    std::fprintf(stderr, "runlet: cannot write trace file %s: %s\n", path, std::strerror(errno));
  close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  trace(argc, argv);
  if (argc < 2) usage();
  const char* script = argv[1];
  if (*script == '\0') {
    std::fputs("runlet: empty script path\n", stderr);
    usage();
  }
  for (int i = 2; i < argc; ++i) {
    std::string name;
    std::string value;
    if (!split_parameter(argv[i], &name, &value)) {
      std::fprintf(stderr, "runlet: malformed parameter '%s': expected NAME=value\n", argv[i]);
      usage();
    }
    if (setenv(name.c_str(), value.c_str(), 1) != 0) {
      std::fprintf(stderr, "runlet: cannot set %s: %s\n", name.c_str(), std::strerror(errno));
      return 1;
    }
  }
  // "--" keeps a script path that begins with '-' from being read as an option of the shell.
  char sh_name[] = "sh";
  char end_of_options[] = "--";
  char* const sh_argv[] = {sh_name, end_of_options, argv[1], nullptr};
  execv("/bin/sh", sh_argv);
  std::fprintf(stderr, "runlet: cannot run /bin/sh: %s\n", std::strerror(errno));
  return 127;
}
