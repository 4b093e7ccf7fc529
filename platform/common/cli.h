// Command-line handling shared by the stand-in programs: one getopt loop with the same answers
// everywhere (-h prints the usage on standard output and ends with 0; a wrong option prints it on
// standard error), and whole-number arguments checked against their range.
#pragma once

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>

namespace cli {

// True when text is a whole decimal number from min to max; stores it in *value.
inline bool parse_number(const char* text, long min, long max, long* value) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || errno != 0 || v < min || v > max) return false;
  *value = v;
  return true;
}

// Runs getopt over argv with optstring (which must hold 'h'), handing every other option and its
// argument to on_option(opt, optarg); on_option returns false to refuse it, after saying why.
// Returns -1 when every option was taken (optind is then the first operand); otherwise the status
// to end with: 0 after -h, bad_status after an unknown or refused option or a missing argument.
template <class OnOption>
int parse_options(int argc, char** argv, const char* optstring, void (*usage)(FILE*),
                  int bad_status, OnOption on_option) {
  int opt;
  while ((opt = getopt(argc, argv, optstring)) != -1) {
    if (opt == 'h') {
      usage(stdout);
      return 0;
    }
    if (opt == '?' || opt == ':' || !on_option(opt, optarg)) {
      usage(stderr);
      return bad_status;
    }
  }
  return -1;
}

}  // namespace cli
