// The stand-alone rule and the deauthentication step: which stations are disconnected, on which
// interface, with which log lines, and which texts never reach the shell.

#include "decide/alone.h"

#include "daemon/reset.h"
#include "decide/roam.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "stations/lists.h"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace wlk {
namespace {

class AloneTest : public testing::Test {
 protected:
  // The fixture's fake platform lives for the whole test, so both reset_all calls frame it.
  void SetUp() override { reset_all(); }
  void TearDown() override { reset_all(); }

  // Appends one station to the shared assoc list that Corvane_process_alone_roam walks in order.
  void assoc(const std::string& mac, const std::string& band, int32_t rssi) {
    AssocEntry e;
    e.mac = mac;
    e.band = band;
    e.rssi = rssi;
    lists().assoc.push_back(e);
  }
  // Shell command strings the fake recorded, in the order they were run; tests clear it between
  // cases.
  std::vector<std::string>& commands() { return p_.fake.shell_commands; }

  ScopedFakePlatform p_;
};

TEST_F(AloneTest, OnlyStationsWeakerThanTheBoundAreDeauthenticated) {
  // RSSI values are stored as positive numbers and logged negated: 51 becomes -51 against -50, so
  // only a value strictly above the bound is deauthenticated. 50 and 0 stay.
  wlk_settings.RSSI_BOUND = 50;
  assoc("00:00:00:00:00:01", "wifia0", 50);  // at the bound: stays
  assoc("00:00:00:00:00:02", "wifia0", 51);
  assoc("00:00:00:00:00:03", "wifig0", 0);  // rssi the script left empty
  assoc("00:00:00:00:00:04", "wifig0", 90);
  LogCapture log;
  Corvane_process_alone_roam(kModeMaster);
  // Each deauthenticated station gives two log lines, the client line and the command, in assoc
  // list order.
  EXPECT_EQ(log.text(),
            "Corvane_process_alone_roam: My Client=00:00:00:00:00:02 rssi=-51 is less than "
            "threshold=-50\n"
            "Corvane_process_alone_roam: run command=wl -i wifia0 deauthenticate "
            "00:00:00:00:00:02\n"
            "Corvane_process_alone_roam: My Client=00:00:00:00:00:04 rssi=-90 is less than "
            "threshold=-50\n"
            "Corvane_process_alone_roam: run command=wl -i wifig0 deauthenticate "
            "00:00:00:00:00:04\n");
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"wl -i wifia0 deauthenticate 00:00:00:00:00:02",
                                      "wl -i wifig0 deauthenticate 00:00:00:00:00:04"}));
  // One history entry per deauthenticated station, in the order they were handled.
  ASSERT_EQ(lists().history.size(), 2u);
  EXPECT_EQ(lists().history[0].mac, "00:00:00:00:00:02");
}

// A wl that hangs is killed after 10 s and logged; the deauthentication still counts towards the
// station's protection, as one whose outcome is unknown.
TEST_F(AloneTest, AHangingCommandIsKilledAndStillCounted) {
  wlk_settings.RSSI_BOUND = 50;
  // Every shell command now reports a timeout, yet the deauthentication must still be recorded.
  p_.fake.shell_result = kChildTimedOut;
  assoc("00:00:00:00:00:01", "wifia0", 70);
  LogCapture log;
  Corvane_process_alone_roam(kModeMaster);
  const std::string text = log.text();
  EXPECT_NE(text.find("deauth_station: command did not end within 10 s, killed: wl -i wifia0 "
                      "deauthenticate 00:00:00:00:00:01\n"),
            std::string::npos)
      << text;
  ASSERT_EQ(lists().history.size(), 1u);
  EXPECT_EQ(lists().history[0].count, 1);
}

TEST_F(AloneTest, ProtectedStationIsSkippedWhateverTheLetterCase) {
  assoc("aa:bb:cc:dd:ee:ff", "wifia0", 80);
  // The saving list holds the MAC in upper case and the assoc list in lower case; the match still
  // protects the station, so nothing runs and no history is written.
  add_to_saving_list("AA:BB:CC:DD:EE:FF");
  Corvane_process_alone_roam(kModeMaster);
  EXPECT_TRUE(commands().empty());
  EXPECT_TRUE(lists().history.empty());
}

TEST_F(AloneTest, InterfaceFollowsDeauthMode) {
  struct Case {
    int mode;
    const char* band;
    const char* iface;
  };
  // Only in slave mode, and only for exactly wifig0 and wifia0, is ".1" appended. Any other band,
  // a different letter case or a name already carrying ".1", and every other mode use the band
  // unchanged.
  const Case cases[] = {
      {kModeSlave, "wifig0", "wifig0.1"},   {kModeSlave, "wifia0", "wifia0.1"},
      {kModeSlave, "wifia1", "wifia1"},     {kModeSlave, "WIFIA0", "WIFIA0"},  // exact comparison
      {kModeSlave, "wifia0.1", "wifia0.1"}, {kModeMaster, "wifig0", "wifig0"},
      {kModeSlaveAp, "wifig0", "wifig0"},   {kModeSlaveAp, "wifia0", "wifia0"},
  };
  for (const Case& c : cases) {
    commands().clear();
    // deauth_station returns 1 when it ran a command; its first argument is only the prefix of its
    // log lines.
    EXPECT_EQ(deauth_station("f", "00:11:22:33:44:55", c.band, c.mode), 1);
    EXPECT_EQ(commands(), std::vector<std::string>{std::string("wl -i ") + c.iface +
                                                   " deauthenticate 00:11:22:33:44:55"})
        << "mode " << c.mode << " band " << c.band;
  }
}

TEST_F(AloneTest, StationOnTwoBandsIsDeauthenticatedOncePerBand) {
  // The same MAC on two bands gives two commands, but a single history entry whose count reaches
  // 2.
  assoc("00:00:00:00:00:01", "wifia0", 70);
  assoc("00:00:00:00:00:01", "wifig0", 70);
  Corvane_process_alone_roam(kModeSlave);
  EXPECT_EQ(commands(),
            (std::vector<std::string>{"wl -i wifia0.1 deauthenticate 00:00:00:00:00:01",
                                      "wl -i wifig0.1 deauthenticate 00:00:00:00:00:01"}));
  ASSERT_EQ(lists().history.size(), 1u);
  EXPECT_EQ(lists().history[0].count, 2);
}

// The stand-alone pass of a cycle: expire the saving list, apply the rule, expire the history.
TEST_F(AloneTest, FiveDeauthsInASeriesProtectTheStationFor600Seconds) {
  assoc("00:00:00:00:00:01", "wifia0", 70);
  const int64_t t0 = p_.fake.clock;
  // One cycle at time t after t0, in the daemon's order: expire the saving list, apply the rule,
  // expire the history. It returns how many commands that pass ran.
  auto pass = [&](int64_t t) {
    p_.fake.clock = t0 + t;
    saving_list_expire();
    size_t before = commands().size();
    Corvane_process_alone_roam(kModeMaster);
    deauth_history_expire();
    return commands().size() - before;
  };
  // Passes at 0, 50, 100, 150 and 200 each deauthenticate; after the fifth the station moves to
  // the saving list and its history entry is removed.
  for (int64_t t = 0; t <= 200; t += 50) EXPECT_EQ(pass(t), 1u) << "t=" << t;
  EXPECT_EQ(find_in_saving_list("00:00:00:00:00:01"), 1);
  EXPECT_TRUE(lists().history.empty());
  // Passes from 250 to 750 run nothing: the protection lasts 600 s from 200.
  for (int64_t t = 250; t < 800; t += 50) EXPECT_EQ(pass(t), 0u) << "t=" << t;
  // The protection started at 200 and ends at 800; the count starts again at 1.
  EXPECT_EQ(pass(800), 1u);
  ASSERT_EQ(lists().history.size(), 1u);
  EXPECT_EQ(lists().history[0].count, 1);
}

TEST_F(AloneTest, DeauthsAMinuteApartNeverFormASeries) {
  assoc("00:00:00:00:00:01", "wifia0", 70);
  // Eight deauthentications 60 s apart leave the count at 1 and the saving list empty, so a 60 s
  // gap is too long to continue a series, unlike the 50 s gaps above.
  for (int i = 0; i < 8; ++i) {
    Corvane_process_alone_roam(kModeMaster);
    deauth_history_expire();
    p_.fake.clock += 60;
  }
  EXPECT_EQ(commands().size(), 8u);
  ASSERT_EQ(lists().history.size(), 1u);
  EXPECT_EQ(lists().history[0].count, 1);
  EXPECT_TRUE(lists().saving.empty());
}

TEST_F(AloneTest, EmptyAssocListDoesNothing) {
  LogCapture log;
  Corvane_process_alone_roam(kModeMaster);
  // No stations means no log lines at all, not even a header.
  EXPECT_EQ(log.text(), "");
  EXPECT_TRUE(commands().empty());
}

// Texts from the config tree are checked before they reach the shell; anything that is not a
// plain MAC and a plain interface name runs nothing and is not recorded as a deauthentication.
TEST_F(AloneTest, UnsafeTextsNeverReachTheShell) {
  struct Case {
    const char* mac;
    const char* band;
  };
  // Each case breaks one rule: a MAC that is not six colon-separated pairs of hex digits, or a
  // band that is empty, longer than 9 characters, or holds a space, a newline or a shell
  // character.
  const Case cases[] = {
      {"00:11:22:33:44:55; reboot", "wifia0"},
      {"00:11:22:33:44:5", "wifia0"},
      {"00:11:22:33:44:55:66", "wifia0"},
      {"00-11-22-33-44-55", "wifia0"},
      {"0g:11:22:33:44:55", "wifia0"},
      {"$(reboot)00:11:22", "wifia0"},
      {"", "wifia0"},
      {"00:11:22:33:44:55", "wifia0`id`"},
      {"00:11:22:33:44:55", "wifi a0"},
      {"00:11:22:33:44:55", "wifia0|sh"},
      {"00:11:22:33:44:55", ""},
      {"00:11:22:33:44:55", "wifia0long"},  // 10 characters do not fit the interface name
      {"00:11:22:33:44:55", "wifi\n0"},
  };
  for (const Case& c : cases) {
    // Resets the lists for each case, so an empty history shows that this case recorded nothing.
    lists_reset();
    EXPECT_EQ(deauth_command(c.mac, c.band, kModeMaster), "") << c.mac << " / " << c.band;
    LogCapture log;
    EXPECT_EQ(deauth_station("Corvane_process_run_decision", c.mac, c.band, kModeMaster), 0);
    std::string text = log.text();
    // rfind with position 0 can only match at the start, so this checks that the single line
    // begins with the caller's prefix.
    EXPECT_EQ(text.rfind("Corvane_process_run_decision: refuse to deauthenticate", 0), 0u) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << "one log line: " << text;
    EXPECT_TRUE(commands().empty()) << c.mac << " / " << c.band;
    EXPECT_TRUE(lists().history.empty());
  }
}

TEST_F(AloneTest, PlainTextsAreAcceptedInEitherCase) {
  // Hex digits are accepted in either letter case, and the band may hold letters, digits, '_', '-'
  // and '.', up to 9 characters. Slave-ap mode keeps the band as it is.
  EXPECT_EQ(deauth_command("AA:bb:0C:dD:Ee:F9", "wl0_1-x.2", kModeSlaveAp),
            "wl -i wl0_1-x.2 deauthenticate AA:bb:0C:dD:Ee:F9");
  EXPECT_EQ(deauth_command("00:11:22:33:44:55", "abcdefghi", kModeMaster),
            "wl -i abcdefghi deauthenticate 00:11:22:33:44:55");
}

}  // namespace
}  // namespace wlk
