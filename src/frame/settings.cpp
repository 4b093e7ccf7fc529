#include "frame/settings.h"

#include "frame/alloc.h"
#include "frame/log.h"
#include "frame/text.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

namespace wlk {

WlkSettings wlk_settings;

void forget_group_key() {
  if (wlk_settings.GROUP_KEY) {
    // Overwritten before it is released, so that the key does not linger in freed memory.
    std::fill(wlk_settings.GROUP_KEY->begin(), wlk_settings.GROUP_KEY->end(), '\0');
    wlk_settings.GROUP_KEY.reset();
  }
}

void settings_reset() {
  forget_group_key();
  wlk_settings = WlkSettings();
}

namespace {

bool is_trim_char(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Stores a numeric setting only when it is 1 or greater; otherwise the earlier value stays.
void set_positive(int32_t* field, const char* value) {
  int32_t v = leading_int(value);
  if (v >= 1) *field = v;
}

}  // namespace

char* trim_left(char* text) {
  if (text == nullptr) return nullptr;
  while (*text != '\0' && is_trim_char(*text)) ++text;
  return text;
}

char* trim_right(char* text) {
  if (text == nullptr) return nullptr;
  size_t n = std::strlen(text);
  while (n > 0 && is_trim_char(text[n - 1])) text[--n] = '\0';
  return text;
}

void usage(int status) {
  std::fputs(
      "Usage: wavelark [OPTION]\n"
      "  -h           show this help message.\n"
      "  -v           verbose mode.\n"
      "  -c {config}  config file.\n",
      stdout);
  std::fflush(stdout);
  std::exit(status);
}

void parse_options(int argc, char** argv) {
  // 0 makes the option parser start afresh, also after an earlier parse stopped inside an
  // argument (tests parse several command lines in one process).
  optind = 0;
  opterr = 1;
  int c;
  while ((c = getopt(argc, argv, "hlvc:")) != -1) {
    switch (c) {
      case 'h':
        usage(0);
      case 'l':
        wlk_settings.log_to_file = true;
        break;
      case 'v':
        wlk_settings.verbose = true;
        break;
      case 'c':
        with_alloc_guard("parse_options", [&] { wlk_settings.config_path = std::string(optarg); });
        break;
      default:
        usage(-1);
    }
  }
  if (!wlk_settings.config_path) {
    std::fputs("No config file\n", stderr);
    std::exit(2);
  }
}

void read_config(const char* path) {
  FILE* f = std::fopen(path, "r");
  if (f == nullptr) {
    std::fprintf(stderr, "Can't open config file [%s] to read!\n", path);
    std::exit(2);
  }
  // Lines are read 255 characters at a time; a longer line continues as the next line.
  char line[256];
  while (std::fgets(line, sizeof(line), f) != nullptr) {
    char* text = trim_left(trim_right(line));
    if (text[0] == '\0' || text[0] == '#') continue;
    char* eq = std::strchr(text, '=');
    if (eq == nullptr) continue;
    *eq = '\0';
    const char* key = text;
    const char* value = eq + 1;
    // The group key is a secret: its line is logged without its value.
    wlk_comm_log("get %s = %s\n", key, std::strcmp(key, "GROUP_KEY") == 0 ? "********" : value);
    with_alloc_guard("read_config", [&] {
      WlkSettings& s = wlk_settings;
      if (std::strcmp(key, "SAMPLEING_CNT") == 0) {
        set_positive(&s.SAMPLEING_CNT, value);
      } else if (std::strcmp(key, "RSSI_BOUND") == 0) {
        set_positive(&s.RSSI_BOUND, value);
      } else if (std::strcmp(key, "BINDPORT") == 0) {
        set_positive(&s.BINDPORT, value);
      } else if (std::strcmp(key, "LISTENTIMEOUT") == 0) {
        set_positive(&s.LISTENTIMEOUT, value);
      } else if (std::strcmp(key, "MAX_SLAVES") == 0) {
        set_positive(&s.MAX_SLAVES, value);
      } else if (std::strcmp(key, "GROUP_KEY") == 0) {
        s.GROUP_KEY = std::string(value);
      } else if (std::strcmp(key, "SCRIPT") == 0) {
        s.SCRIPT = std::string(value);
      } else if (std::strcmp(key, "INTERFACE") == 0) {
        s.INTERFACE = std::string(value);
      } else if (std::strcmp(key, "SSID") == 0) {
        s.SSID = std::string(value);
      } else if (std::strcmp(key, "ROLE") == 0) {
        s.ROLE = std::string(value);
      } else if (std::strcmp(key, "CONNECT_MAC") == 0) {
        s.CONNECT_MAC = std::string(value);
      } else if (std::strcmp(key, "BR0_MAC") == 0) {
        s.BR0_MAC = std::string(value);
      }
    });
  }
  std::fclose(f);
  if (!wlk_settings.INTERFACE) {
    std::fputs("No interface specify!!\n", stderr);
    std::exit(1);
  }
  if (!wlk_settings.SCRIPT) {
    std::fputs("No script file\n", stderr);
    std::exit(2);
  }
  wlk_comm_log("RSSI threshold:%d\n", wlk_settings.RSSI_BOUND);
  wlk_comm_log("helper script:%s\n", wlk_settings.SCRIPT->c_str());
  wlk_comm_log("config file:%s\n", path);
}

}  // namespace wlk
