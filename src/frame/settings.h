// Process-wide settings: command line, configuration file and the fixed tuning values.
// Filled on the main thread before any other thread starts, read-only afterwards.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wlk {

struct WlkSettings {
  bool verbose = false;                    // -v: log entries go to standard output
  bool log_to_file = false;                // -l: log entries go to the rotating files
  std::optional<std::string> config_path;  // -c

  int32_t SAMPLEING_CNT = 5;
  int32_t RSSI_BOUND = 50;
  int32_t LISTENTIMEOUT = 20;
  int32_t BINDPORT = 0;
  // Absent (no line in the file) is different from the empty text.
  std::optional<std::string> SCRIPT;
  std::optional<std::string> INTERFACE;
  std::optional<std::string> SSID;
  std::optional<std::string> ROLE;
  std::optional<std::string> CONNECT_MAC;
  std::optional<std::string> BR0_MAC;
  // Most slaves a master admits (a number of 1 or more).
  int32_t MAX_SLAVES = 32;
  // Key of the group's packet authenticator (its bytes). Absent or empty: packets go as without a
  // key. Never written to a log or a dump.
  std::optional<std::string> GROUP_KEY;

  // Fixed values.
  int32_t better_margin = 5;      // dB by which another access point must hear a station better
  int32_t protect_time = 600;     // seconds a station stays in the saving list
  int32_t deauth_window = 60;     // deauthentications closer than this form a series
  int32_t deauth_limit = 5;       // a series this long moves the station to the saving list
  int32_t log_size_limit = 9000;  // bytes after which a debug log file is switched
  int32_t child_time_limit = 10;  // seconds wl or the helper script may run before being killed
};

// The largest group the daemon serves, in stations: the bound of every walk over a list of the
// group subtree and of every list a peer can make grow. A group never comes near it.
constexpr int32_t kMaxGroupStations = 4096;

// Written by parse_options and read_config on the main thread before any other thread starts;
// read-only afterwards (both threads read it without a lock).
extern WlkSettings wlk_settings;

// Restores the defaults (start-up, shutdown and tests).
void settings_reset();
// Overwrites the group key and releases it.
void forget_group_key();

// Texts of optional settings, with an absent value read as the empty text.
inline const std::string& setting_text(const std::optional<std::string>& v) {
  static const std::string empty;
  return v ? *v : empty;
}

// Reads the command line (options "hlvc:"); returns only when it is valid.
void parse_options(int argc, char** argv);
// Prints the usage text on standard output and ends the process with status.
[[noreturn]] void usage(int status);
// Reads the configuration file; returns only when INTERFACE and SCRIPT are present.
void read_config(const char* path);

// Pointer to the first character that is not a blank, tab, line feed or carriage return.
char* trim_left(char* text);
// Overwrites trailing blanks, tabs, line feeds and carriage returns with NUL, in place.
char* trim_right(char* text);

}  // namespace wlk
