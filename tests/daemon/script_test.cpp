/*
 * Tests which argument vector run_script hands to the platform's spawn call for each action, and
 * which program it spawns: runlet under /usr/sbin, below WAVELARK_ROOT when that is set. They also
 * cover how a hang and a refused call are logged, and, with a real shell script, that the
 * arguments and the inherited environment reach the child. Every test resets global state and
 * unsets WAVELARK_ROOT before and after, so settings and a root set by one test never reach the
 * next.
 */
#include "daemon/script.h"

#include "daemon/reset.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "frame/paths.h"
#include "frame/settings.h"

#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace wlk {
namespace {

using Argv = std::vector<std::string>;

class ScriptTest : public testing::Test {
 protected:
  void SetUp() override {
    reset_all();
    // Without WAVELARK_ROOT the interpreter path is the plain /usr/sbin/runlet that
    // ArgumentVectorsByAction expects.
    unsetenv("WAVELARK_ROOT");
  }
  void TearDown() override {
    reset_all();
    unsetenv("WAVELARK_ROOT");
  }
};

TEST_F(ScriptTest, ArgumentVectorsByAction) {
  struct Case {
    const char* action;
    const char* argument;
    std::optional<std::string> script;
    Argv expected;
  };
  // The script path travels as the second element, while the first is always the name runlet, not
  // its full path.
  const Case cases[] = {
      {"create_assoclist",
       "slave_ap",
       "/usr/bin/corvane.php",
       {"runlet", "/usr/bin/corvane.php", "ACTION=assoclist", "INF=slave_ap"}},
      {"create_assoclist", "master", "/s", {"runlet", "/s", "ACTION=assoclist", "INF=master"}},
      {"create_assoclist", "", "/s", {"runlet", "/s", "ACTION=assoclist", "INF="}},
      // The argument is not passed on, whatever it is.
      {"maintain_slave_list", "ignored", "/s", {"runlet", "/s", "ACTION=maintain_slave"}},
      // An empty script path is passed as an empty element.
      {"maintain_slave_list", "", "", {"runlet", "", "ACTION=maintain_slave"}},
      // 45 characters of argument make "INF=" + argument 49 characters: still fits.
      {"create_assoclist",
       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa",
       "/s",
       {"runlet", "/s", "ACTION=assoclist", "INF=aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}},
  };
  for (const Case& c : cases) {
    // A fresh fake for each case, so spawned holds only this case's call and its size must be
    // exactly 1.
    ScopedFakePlatform p;
    wlk_settings.SCRIPT = c.script;
    run_script(c.action, c.argument);
    ASSERT_EQ(p.fake.spawned.size(), 1u) << c.action << " " << c.argument;
    EXPECT_EQ(p.fake.spawned[0], c.expected);
    EXPECT_EQ(p.fake.spawned_program[0], "/usr/sbin/runlet");
  }
}

// A script that hangs (on a config tree that never answers, say) is killed after 10 s, and the
// cycle goes on; the daemon says so.
TEST_F(ScriptTest, AScriptThatDoesNotEndIsKilledAndLogged) {
  ScopedFakePlatform p;
  // The fake reports a timeout for the spawn, and child_timeouts records the limit in seconds that
  // run_script asked for.
  p.fake.spawn_result = kChildTimedOut;
  wlk_settings.SCRIPT = "/helper";
  LogCapture log;
  run_script("maintain_slave_list", "");
  EXPECT_EQ(p.fake.child_timeouts, std::vector<int>{10});
  EXPECT_EQ(log.text(), "run_script: helper script did not end within 10 s, killed\n");
}

TEST_F(ScriptTest, InterpreterIsFoundBelowTheRoot) {
  // Set before the call: the root is prefixed as it stands, "/tmp/ap1" + "/usr/sbin/runlet".
  setenv("WAVELARK_ROOT", "/tmp/ap1", 1);
  ScopedFakePlatform p;
  wlk_settings.SCRIPT = "/s";
  run_script("maintain_slave_list", "");
  ASSERT_EQ(p.fake.spawned_program.size(), 1u);
  EXPECT_EQ(p.fake.spawned_program[0], "/tmp/ap1/usr/sbin/runlet");
}

TEST_F(ScriptTest, NothingRunsForUnknownActionOrOverlongArgument) {
  ScopedFakePlatform p;
  wlk_settings.SCRIPT = "/s";
  LogCapture log;
  // Three refusals: a name differing only in letter case, a bare name without its prefix, and 46
  // characters, so "INF=" plus the argument makes 50, one more than the 49 of the longest accepted
  // case.
  run_script("Create_Assoclist", "master");  // actions are compared exactly
  run_script("assoclist", "master");
  run_script("create_assoclist", std::string(46, 'a').c_str());
  // All three calls are refused before anything is spawned, not only the two whose log lines are
  // checked.
  EXPECT_TRUE(p.fake.spawned.empty());
  std::string text = log.text();
  EXPECT_NE(text.find("run_script: unknown action Create_Assoclist, script not run\n"),
            std::string::npos);
  EXPECT_NE(text.find("run_script: argument too long for create_assoclist, script not run\n"),
            std::string::npos);
}

TEST_F(ScriptTest, RealInterpreterGetsTheArgumentsAndTheEnvironment) {
  char tmpl[] = "/tmp/wlk_script_XXXXXX";
  // mkdtemp fills in the XXXXXX of tmpl in place, giving a fresh directory for each run as the
  // root.
  std::string root = mkdtemp(tmpl);
  setenv("WAVELARK_ROOT", root.c_str(), 1);
  // A marker in the parent's environment, used to show that the child inherits it.
  setenv("WLK_SCRIPT_TEST_MARK", "inherited", 1);
  ASSERT_EQ(std::system(("mkdir -p " + root + "/usr/sbin").c_str()), 0);
  const std::string runlet = root + "/usr/sbin/runlet";
  // The script prints each argument on its own line, then the marker, into a file below the root.
  // "$@" leaves out $0, so runlet itself is not printed. Its exit status 3 is not checked here.
  std::ofstream(runlet)
      << "#!/bin/sh\n"
         "printf '%s\\n' \"$@\" \"$WLK_SCRIPT_TEST_MARK\" > \"$WAVELARK_ROOT/argv\"\n"
         "exit 3\n";
  chmod(runlet.c_str(), 0755);

  // The path holds a space yet arrives as one line, so the arguments are not split by a shell on
  // their way to the child.
  wlk_settings.SCRIPT = "/etc/helper script.php";
  run_script("create_assoclist", "slave_ap");
  std::ifstream in(root + "/argv");
  std::stringstream got;
  got << in.rdbuf();
  EXPECT_EQ(got.str(), "/etc/helper script.php\nACTION=assoclist\nINF=slave_ap\ninherited\n");

  // A missing interpreter is no error for the caller: the cycle goes on.
  std::remove(runlet.c_str());
  // With the interpreter gone, the call must still return normally; nothing else is checked.
  run_script("maintain_slave_list", "");

  unsetenv("WLK_SCRIPT_TEST_MARK");
  // Removes the temporary root with everything the test wrote below it.
  std::system(("rm -rf " + root).c_str());
}

}  // namespace
}  // namespace wlk
