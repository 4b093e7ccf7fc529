/*
 * Tests the global settings: their defaults, parse_options on command lines, read_config on
 * configuration files, and the trim helpers. Every test starts and ends with settings_reset,
 * because wlk_settings is shared state that a test would otherwise leave behind. Failures that end
 * the process are checked as death tests, matching the exit status and the exact output.
 * ConfigFile writes a temporary configuration file, and the Leftovers registry removes any the
 * death-test children leave behind.
 */
#include "frame/settings.h"

#include "frame/alloc.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace wlk {
namespace {

// Configuration files still in place, removed when the process ends: a death test's child ends
// through exit() inside the statement, without running the destructors of its locals.
struct Leftovers {
  // Directories whose configuration file has not been removed yet; each ConfigFile inserts its
  // directory on creation and erases it on destruction.
  std::set<std::string> dirs;
  // Removes the file before its directory, since std::remove only deletes a directory once it is
  // empty.
  ~Leftovers() {
    for (const std::string& dir : dirs) {
      std::remove((dir + "/wavelark.conf").c_str());
      std::remove(dir.c_str());
    }
  }
};
// A function-local static is destroyed when the process calls exit(), so the files are still
// removed after a death test's child exits inside the statement.
Leftovers& leftovers() {
  static Leftovers l;
  return l;
}

// Writes a configuration file in a fresh temporary directory and removes both afterwards.
class ConfigFile {
 public:
  // The directory is registered before the file is written, so it is cleaned up even if a child
  // exits while the object is alive.
  explicit ConfigFile(const std::string& content) {
    char tmpl[] = "/tmp/wlk_settings_XXXXXX";
    dir_ = mkdtemp(tmpl);
    leftovers().dirs.insert(dir_);
    path_ = dir_ + "/wavelark.conf";
    // Binary mode and an explicit length write the content byte for byte, including the NUL, CR
    // and 0xff bytes that some cases rely on.
    FILE* f = std::fopen(path_.c_str(), "wb");
    std::fwrite(content.data(), 1, content.size(), f);
    std::fclose(f);
  }
  // Erasing after removal keeps the Leftovers destructor from trying the same directory a second
  // time.
  ~ConfigFile() {
    std::remove(path_.c_str());
    std::remove(dir_.c_str());
    leftovers().dirs.erase(dir_);
  }
  const char* path() const { return path_.c_str(); }

 private:
  std::string dir_;
  std::string path_;
};

// Runs parse_options on a command line given as words.
void parse(std::vector<std::string> words) {
  // The words are taken by value, so &w[0] points into this copy, which lives until parse_options
  // returns; the nullptr ends argv as it does for main.
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  parse_options(static_cast<int>(words.size()), argv.data());
}

class SettingsTest : public testing::Test {
 protected:
  void SetUp() override {
    // A style chosen from outside wins: under an emulator the program cannot execute itself
    // again, and the run asks for "fast".
    if (std::getenv("GTEST_DEATH_TEST_STYLE") == nullptr) {
      GTEST_FLAG_SET(death_test_style, "threadsafe");
    }
    settings_reset();
  }
  void TearDown() override { settings_reset(); }
};

// No configuration has been read, so these are the values settings_reset leaves.
TEST_F(SettingsTest, DefaultsAndFixedValues) {
  const WlkSettings& s = wlk_settings;
  EXPECT_FALSE(s.verbose);
  EXPECT_FALSE(s.log_to_file);
  EXPECT_FALSE(s.config_path);
  EXPECT_EQ(s.SAMPLEING_CNT, 5);
  EXPECT_EQ(s.RSSI_BOUND, 50);
  EXPECT_EQ(s.LISTENTIMEOUT, 20);
  EXPECT_EQ(s.BINDPORT, 0);
  EXPECT_FALSE(s.SCRIPT || s.INTERFACE || s.SSID || s.ROLE || s.CONNECT_MAC || s.BR0_MAC);
  EXPECT_EQ(s.better_margin, 5);
  EXPECT_EQ(s.protect_time, 600);
  EXPECT_EQ(s.deauth_window, 60);
  EXPECT_EQ(s.deauth_limit, 5);
  EXPECT_EQ(s.log_size_limit, 9000);
}

TEST_F(SettingsTest, OptionsSetFlagsAndLastConfigPathWins) {
  // The second -c replaces the first, and the non-option word "stray" changes nothing.
  parse({"wavelark", "-l", "-c", "/a.conf", "-v", "-c", "/b.conf", "stray"});
  EXPECT_TRUE(wlk_settings.verbose);
  EXPECT_TRUE(wlk_settings.log_to_file);
  EXPECT_EQ(*wlk_settings.config_path, "/b.conf");

  settings_reset();
  // Short options can be bundled, and -c takes the rest of the word as its argument.
  parse({"wavelark", "-lvc/c.conf"});
  EXPECT_TRUE(wlk_settings.verbose && wlk_settings.log_to_file);
  EXPECT_EQ(*wlk_settings.config_path, "/c.conf");
}

TEST_F(SettingsTest, CommandLineFailures) {
  // A missing -c exits 2, -h exits 0, and an unknown option or a -c without an argument exits 255;
  // the anchored pattern requires the message to be the whole output.
  EXPECT_EXIT(parse({"wavelark"}), testing::ExitedWithCode(2), "^No config file\n$");
  EXPECT_EXIT(parse({"wavelark", "-v", "-l"}), testing::ExitedWithCode(2), "No config file");
  EXPECT_EXIT(parse({"wavelark", "-h", "-c", "/x"}), testing::ExitedWithCode(0), "");
  EXPECT_EXIT(parse({"wavelark", "-x", "-c", "/x"}), testing::ExitedWithCode(255), "");
  EXPECT_EXIT(parse({"wavelark", "-c"}), testing::ExitedWithCode(255), "");
}

TEST_F(SettingsTest, ConfigFileFailures) {
  EXPECT_EXIT(read_config("/nonexistent/dir/wavelark.conf"), testing::ExitedWithCode(2),
              "^Can't open config file \\[/nonexistent/dir/wavelark.conf\\] to read!\n$");

  struct Case {
    const char* content;
    int status;
    const char* message;
  };
  // Keys are case-sensitive, so "script=" does not count as a script. The interface is checked
  // first, exiting 1; the script is checked next, exiting 2.
  const Case cases[] = {
      // The interface is tested first, so a file of only comments fails on it.
      {"# only a comment\n\n   \n#SCRIPT=/x\n", 1, "^No interface specify!!\n$"},
      {"SCRIPT=/x\n", 1, "^No interface specify!!\n$"},
      {"INTERFACE=br0\n", 2, "^No script file\n$"},
      {"INTERFACE=br0\nscript=/x\n", 2, "^No script file\n$"},
  };
  for (const Case& c : cases) {
    ConfigFile file(c.content);
    EXPECT_EXIT(read_config(file.path()), testing::ExitedWithCode(c.status), c.message)
        << c.content;
  }
}

// with_alloc_guard turns a std::bad_alloc thrown by its callable into the named message and exit
// status 2.
TEST_F(SettingsTest, AllocationFailureEndsWithStatus2) {
  EXPECT_EXIT(with_alloc_guard("read_config", []() -> int { throw std::bad_alloc(); }),
              testing::ExitedWithCode(2), "^read_config: malloc newstr failed\n$");
}

// What one configuration file yields. Every file begins with the INTERFACE line; the cases
// supply their own SCRIPT line, so that the file can end without a line feed.
struct ConfigCase {
  const char* name;
  std::string lines;
  int32_t rssi_bound;
  int32_t bindport;
  std::optional<std::string> role;
  std::optional<std::string> script;
};

// Prepended to every case so that read_config never stops on a missing interface.
const char* const kRequired = "INTERFACE=br0\n";
// A NUL inside a value ends it; other bytes are kept as they are.
const char kBinary[] = "ROLE=ma\0ster\nSSID=\xff\x01\nSCRIPT=/s\n";

// Numbers that are zero, negative or not numeric keep the value already held; leading digits are
// enough ("40dB" gives 40), and an overflow is clamped to INT32_MAX. Blanks are trimmed from the
// line but not from just after the '='.
TEST_F(SettingsTest, ConfigLinesAsTheReaderSeesThem) {
  const std::string long_piece(255, 'x');
  const std::vector<ConfigCase> cases = {
      {"zero", "RSSI_BOUND=0\nSCRIPT=/s\n", 50, 0, std::nullopt, "/s"},
      {"negative", "RSSI_BOUND=-3\nSCRIPT=/s\n", 50, 0, std::nullopt, "/s"},
      {"not a number", "RSSI_BOUND=abc\nSCRIPT=/s\n", 50, 0, std::nullopt, "/s"},
      {"leading digits", "RSSI_BOUND=40dB\nSCRIPT=/s\n", 40, 0, std::nullopt, "/s"},
      {"later invalid keeps earlier", "RSSI_BOUND=40\nRSSI_BOUND=0\nSCRIPT=/s\n", 40, 0,
       std::nullopt, "/s"},
      {"overflow saturates", "BINDPORT=99999999999\nSCRIPT=/s\n", 50, INT32_MAX, std::nullopt,
       "/s"},
      {"blanks around line", "  \tROLE=slave \t\nSCRIPT=/s\n", 50, 0, "slave", "/s"},
      {"blank before =", "ROLE =slave\nSCRIPT=/s\n", 50, 0, std::nullopt, "/s"},
      {"blank after =", "ROLE= slave\nSCRIPT=/s\n", 50, 0, " slave", "/s"},
      {"empty script", "SCRIPT=\n", 50, 0, std::nullopt, ""},
      {"hash inside value", "ROLE=master # main\nSCRIPT=/s\n", 50, 0, "master # main", "/s"},
      {"comment line", "  # ROLE=master\nSCRIPT=/s\n", 50, 0, std::nullopt, "/s"},
      {"value with =", "ROLE=a=b\nSCRIPT=/s\n", 50, 0, "a=b", "/s"},
      {"last of two", "ROLE=master\nROLE=slave_ap\nSCRIPT=/s\n", 50, 0, "slave_ap", "/s"},
      {"keys in another case", "role=master\nRssi_Bound=40\nSCRIPT=/s\n", 50, 0, std::nullopt,
       "/s"},
      {"crlf", "ROLE=slave\r\nBINDPORT=64512\r\nSCRIPT=/s\r\n", 50, 64512, "slave", "/s"},
      {"no final line feed", "SCRIPT=/s\nROLE=master", 50, 0, "master", "/s"},
      {"line without =", "ROLE\nSCRIPT=/s\n", 50, 0, std::nullopt, "/s"},
      // 300 characters: the first 255 are one line, the rest is read as the next line.
      {"long line in pieces", long_piece + "ROLE=master\nSCRIPT=/s\n", 50, 0, "master", "/s"},
      {"binary bytes", std::string(kBinary, sizeof(kBinary) - 1), 50, 0, "ma", "/s"},
  };
  for (const ConfigCase& c : cases) {
    SCOPED_TRACE(c.name);
    // read_config only overwrites the keys it accepts, so each case starts again from the
    // defaults.
    settings_reset();
    ConfigFile file(kRequired + c.lines);
    read_config(file.path());
    EXPECT_EQ(wlk_settings.RSSI_BOUND, c.rssi_bound);
    EXPECT_EQ(wlk_settings.BINDPORT, c.bindport);
    EXPECT_EQ(wlk_settings.ROLE, c.role);
    EXPECT_EQ(wlk_settings.SCRIPT, c.script);
    EXPECT_EQ(wlk_settings.INTERFACE, std::optional<std::string>("br0"));
  }
}

// A key not recognised is ignored, values keep their letter case, and the line is split at the
// first '=', so GROUP_KEY keeps its blank and its second '='.
TEST_F(SettingsTest, EveryKeyIsStored) {
  ConfigFile file(
      "SAMPLEING_CNT=7\nRSSI_BOUND=61\nSCRIPT=/usr/bin/corvane.php\nINTERFACE=br0\n"
      "BINDPORT=64512\nLISTENTIMEOUT=3\nSSID=lark\nROLE=Master\nCONNECT_MAC=00:11:22:33:44:55\n"
      "BR0_MAC=66:77:88:99:aa:bb\nMAX_SLAVES=5\nGROUP_KEY=s3cret key=1\nUNKNOWN=1\n");
  read_config(file.path());
  const WlkSettings& s = wlk_settings;
  EXPECT_EQ(s.SAMPLEING_CNT, 7);
  EXPECT_EQ(s.RSSI_BOUND, 61);
  EXPECT_EQ(*s.SCRIPT, "/usr/bin/corvane.php");
  EXPECT_EQ(*s.INTERFACE, "br0");
  EXPECT_EQ(s.BINDPORT, 64512);
  EXPECT_EQ(s.LISTENTIMEOUT, 3);
  EXPECT_EQ(*s.SSID, "lark");
  EXPECT_EQ(*s.ROLE, "Master");
  EXPECT_EQ(*s.CONNECT_MAC, "00:11:22:33:44:55");
  EXPECT_EQ(*s.BR0_MAC, "66:77:88:99:aa:bb");
  EXPECT_EQ(s.MAX_SLAVES, 5);
  EXPECT_EQ(*s.GROUP_KEY, "s3cret key=1");
}

// In verbose mode every accepted line is echoed as "get KEY = value", followed by a summary that
// includes the file path.
TEST_F(SettingsTest, ReaderLogsEachLineAndTheSummaryInVerboseMode) {
  ConfigFile file("RSSI_BOUND=45\nSCRIPT=/s\nINTERFACE=br0\nGROUP_KEY=s3cret\n");
  wlk_settings.verbose = true;
  testing::internal::CaptureStdout();
  read_config(file.path());
  std::string out = testing::internal::GetCapturedStdout();
  for (const char* line : {"get RSSI_BOUND = 45\n", "get SCRIPT = /s\n", "get INTERFACE = br0\n",
                           "RSSI threshold:45\n", "helper script:/s\n"}) {
    EXPECT_NE(out.find(line), std::string::npos) << line;
  }
  EXPECT_NE(out.find(std::string("config file:") + file.path() + "\n"), std::string::npos);
  // The group key is a secret: its line is logged without it.
  EXPECT_NE(out.find("get GROUP_KEY = ********\n"), std::string::npos);
  // The secret must not appear anywhere in the output, summary included.
  EXPECT_EQ(out.find("s3cret"), std::string::npos);

  // Without -v (and before the logs are open) the lines go nowhere.
  settings_reset();
  // Without verbose, the same file produces no output at all.
  testing::internal::CaptureStdout();
  read_config(file.path());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

// trim_left returns a pointer into the same buffer, past the leading blanks (blanks + 4 is the
// terminator of the four-character string). trim_right cuts trailing blanks in place and returns
// its argument unchanged. Both pass nullptr through.
TEST_F(SettingsTest, TrimHelpers) {
  EXPECT_EQ(trim_left(nullptr), nullptr);
  EXPECT_EQ(trim_right(nullptr), nullptr);
  char blanks[] = " \t\r\n";
  EXPECT_STREQ(trim_left(blanks), "");
  EXPECT_EQ(trim_left(blanks), blanks + 4);
  char both[] = "\t a b \r\n";
  EXPECT_STREQ(trim_left(trim_right(both)), "a b");
  EXPECT_EQ(trim_right(both), both);
}

}  // namespace
}  // namespace wlk
