#include "frame/log.h"

#include "fakes/fake_platform.h"
#include "frame/paths.h"
#include "frame/settings.h"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace wlk {
namespace {

constexpr int64_t kDec5At210509 = 1796504709;  // 2026-12-05 21:05:09 UTC

std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool exists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

void write_file(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// A temporary WAVELARK_ROOT with var/tmp, the fake clock and fresh settings and log state.
class LogTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/wlk_log_XXXXXX";
    root_ = mkdtemp(tmpl);
    setenv("WAVELARK_ROOT", root_.c_str(), 1);
    std::system(("mkdir -p " + root_ + "/var/tmp").c_str());
    settings_reset();
    log_reset();
    platform_.fake.clock = kDec5At210509;
  }
  void TearDown() override {
    log_reset();
    settings_reset();
    unsetenv("WAVELARK_ROOT");
    std::system(("rm -rf " + root_).c_str());
  }
  std::string path(const char* name) { return platform_path(name); }

  std::string root_;
  ScopedFakePlatform platform_;
};

TEST_F(LogTest, TimestampIsUtc) {
  EXPECT_EQ(log_timestamp(kDec5At210509), "[2026-12-05 21:05:09]");
  EXPECT_EQ(log_timestamp(0), "[1970-01-01 00:00:00]");
}

TEST_F(LogTest, EntriesGoToTheFirstFilesOfBothChannels) {
  wlk_settings.log_to_file = true;
  write_file(path(kCommLog1), "left from an earlier run\n");
  write_file(path(kCommLog2), "second file of an earlier run\n");
  wlk_log_open();
  // The first files start empty; a second file from an earlier run survives start-up.
  EXPECT_EQ(read_file(path(kCommLog1)), "");
  EXPECT_EQ(read_file(path(kCommLog2)), "second file of an earlier run\n");

  wlk_comm_log("%s: recv %s\n", "slave_cb", "DATA_SYN");
  wlk_comm_log("no line end, ");
  wlk_PRp_log("ATH=%02x B=%d\n", 0xab, 1);
  EXPECT_EQ(read_file(path(kCommLog1)),
            "[2026-12-05 21:05:09]slave_cb: recv DATA_SYN\n[2026-12-05 21:05:09]no line end, ");
  EXPECT_EQ(read_file(path(kPRpLog1)), "[2026-12-05 21:05:09]ATH=ab B=1\n");
  EXPECT_EQ(comm_log_state().current_file, 1);
  EXPECT_EQ(comm_log_state().bytes_written,
            static_cast<int32_t>(read_file(path(kCommLog1)).size()));
  EXPECT_EQ(prp_log_state().bytes_written, static_cast<int32_t>(read_file(path(kPRpLog1)).size()));

  wlk_log_close();
  EXPECT_FALSE(comm_log_state().open);
  EXPECT_FALSE(prp_log_state().open);
  wlk_comm_log("after close\n");
  EXPECT_EQ(read_file(path(kCommLog1)).find("after close"), std::string::npos);
}

// Writes a comm entry of exactly `size` bytes (timestamp included; at least 22).
void comm_entry(size_t size) { wlk_comm_log("%s\n", std::string(size - 22, 'x').c_str()); }

TEST_F(LogTest, RotationAlternatesAndEmptiesTheFileSwitchedTo) {
  wlk_settings.log_to_file = true;
  write_file(path(kCommLog2), "old\n");
  wlk_log_open();

  // 9000 bytes exactly does not switch.
  for (int i = 0; i < 9; ++i) comm_entry(1000);
  EXPECT_EQ(comm_log_state().bytes_written, 9000);
  EXPECT_EQ(comm_log_state().current_file, 1);

  // From 8970 to 9010: the entry is written whole, then the second file is recreated empty.
  log_reset();
  wlk_log_open();
  for (int i = 0; i < 8; ++i) comm_entry(1000);
  comm_entry(970);
  comm_entry(40);
  EXPECT_EQ(read_file(path(kCommLog1)).size(), 9010u);
  EXPECT_EQ(comm_log_state().current_file, 2);
  EXPECT_EQ(comm_log_state().bytes_written, 0);
  EXPECT_EQ(read_file(path(kCommLog2)), "");
  comm_entry(30);
  EXPECT_EQ(read_file(path(kCommLog2)).size(), 30u);

  // 2 -> 1: the first file is emptied before it takes the next entries.
  for (int i = 0; i < 9; ++i) comm_entry(1001);
  EXPECT_EQ(comm_log_state().current_file, 1);
  EXPECT_EQ(read_file(path(kCommLog1)), "");
  EXPECT_EQ(read_file(path(kCommLog2)).size(), 30u + 9 * 1001);
  // ... and 1 -> 2 again; the PRp channel was never touched.
  for (int i = 0; i < 10; ++i) comm_entry(1000);
  EXPECT_EQ(comm_log_state().current_file, 2);
  EXPECT_EQ(prp_log_state().current_file, 1);
  EXPECT_EQ(read_file(path(kPRpLog1)), "");
}

TEST_F(LogTest, VerboseWinsOverFiles) {
  wlk_settings.log_to_file = true;
  wlk_settings.verbose = true;
  write_file(path(kCommLog1), "old\n");
  wlk_log_open();
  testing::internal::CaptureStdout();
  wlk_comm_log("to stdout %d\n", 1);
  wlk_PRp_log("DPT R=%d\n", -60);
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "[2026-12-05 21:05:09]to stdout 1\n[2026-12-05 21:05:09]DPT R=-60\n");
  // The files are recreated empty at start-up and stay empty.
  EXPECT_EQ(read_file(path(kCommLog1)), "");
  EXPECT_EQ(read_file(path(kPRpLog1)), "");
}

TEST_F(LogTest, WithoutOptionsNothingIsWritten) {
  testing::internal::CaptureStdout();
  wlk_log_open();
  wlk_comm_log("nowhere\n");
  wlk_PRp_log("nowhere\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
  for (const char* name : {kCommLog1, kCommLog2, kPRpLog1, kPRpLog2})
    EXPECT_FALSE(exists(path(name)));
}

// The daemon runs as root and its log directory may be writable by others: a link planted where a
// log file was is deleted, not followed, and the new file is the daemon's alone (0600).
TEST_F(LogTest, APlantedLinkIsNotFollowedAndTheFilesArePrivate) {
  const std::string target = root_ + "/victim";
  write_file(target, "precious\n");
  ASSERT_EQ(symlink(target.c_str(), path(kCommLog1).c_str()), 0);
  wlk_settings.log_to_file = true;
  wlk_log_open();
  wlk_comm_log("entry\n");
  EXPECT_EQ(read_file(target), "precious\n");
  struct stat st;
  ASSERT_EQ(lstat(path(kCommLog1).c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(read_file(path(kCommLog1)).find("entry\n"), std::string::npos);
}

TEST_F(LogTest, FileThatCannotBeCreatedLeavesTheChannelClosed) {
  wlk_settings.log_to_file = true;
  std::system(("rm -rf " + root_ + "/var/tmp").c_str());
  testing::internal::CaptureStdout();
  wlk_log_open();
  wlk_comm_log("dropped\n");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "open " + path(kCommLog1) + " failed\nopen " + path(kPRpLog1) + " failed\n");
  EXPECT_FALSE(comm_log_state().open);
  EXPECT_EQ(comm_log_state().current_file, 0);
}

TEST_F(LogTest, FailedSwitchClosesTheChannelAndKeepsTheCurrentFile) {
  wlk_settings.log_to_file = true;
  // A non-empty directory where the second file belongs can be neither deleted nor opened.
  std::system(("mkdir -p " + path(kCommLog2) + "/keep").c_str());
  wlk_log_open();
  testing::internal::CaptureStdout();
  comm_entry(9001);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "open " + path(kCommLog2) + " failed\n");
  LogChannelState st = comm_log_state();
  EXPECT_FALSE(st.open);
  EXPECT_EQ(st.current_file, 1);
  EXPECT_EQ(st.bytes_written, 0);
  comm_entry(100);
  EXPECT_EQ(read_file(path(kCommLog1)).size(), 9001u);
}

}  // namespace
}  // namespace wlk
