// The copy of the config tree the daemon keeps must change nothing but the number of requests:
// the same decisions, run with and without it on the same data, write the same nodes in the same
// order, leave the same tree and the same lists.
#include "cfgtree/cache.h"
#include "daemon/reset.h"
#include "decide/better.h"
#include "decide/merged.h"
#include "decide/roam.h"
#include "fakes/fake_cfgtree.h"
#include "fakes/fake_platform.h"
#include "fakes/log_capture.h"
#include "frame/settings.h"
#include "frame/text.h"
#include "stations/intake.h"
#include "stations/lists.h"

#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace wlk {
namespace {

struct Outcome {
  std::vector<std::string> writes;
  std::string tree;
  std::string log;
  std::vector<std::string> deauth;
  size_t gets = 0;
};

// A master's group cycle from the intake to the run decision, on a group of three slaves and
// their stations drawn from the seed; the helper script "runs" where the cycle runs it.
Outcome run_cycle(unsigned seed, bool with_copy) {
  reset_all();
  ScopedFakePlatform platform;
  ScopedFakeCfgTree tree;
  wlk_settings.RSSI_BOUND = 70;
  std::mt19937 rng(seed);
  auto pick = [&](int lo, int hi) {
    return lo + static_cast<int>(rng() % static_cast<unsigned>(hi - lo + 1));
  };
  auto mac = [](int i) { return strprintf("02:aa:00:00:%02x:%02x", i / 256, i % 256); };
  const char* bands[] = {"wifia0", "wifig0", "wifia1"};
  // The helper script's list of the master's own stations, and the slaves as the exchanges
  // leave them (some stations reported twice).
  const int own = pick(5, 20);
  tree.set("/runtime/corvane/my_assoc_list/cnt", std::to_string(own));
  for (int i = 1; i <= own; ++i) {
    const std::string e = strprintf("/runtime/corvane/my_assoc_list/entry:%d/", i);
    tree.set(e + "mac", mac(pick(0, 60)));
    tree.set(e + "band", bands[pick(0, 2)]);
    tree.set(e + "rssi", std::to_string(pick(30, 90)));
  }
  tree.set("/runtime/corvane/slave_list/cnt", "3");
  for (int k = 1; k <= 3; ++k) {
    const std::string s = strprintf("/runtime/corvane/slave_list/entry:%d/", k);
    tree.set(s + "mac", mac(1000 + k));
    tree.set(s + "threshold", std::to_string(pick(0, 80)));
    const int n = pick(0, 25);
    if (k != 2 || pick(0, 1) == 0) tree.set(s + "assoc_list/cnt", std::to_string(n));
    for (int j = 1; j <= n; ++j) {
      const std::string e = strprintf("%sassoc_list/entry:%d/", s.c_str(), j);
      tree.set(e + "mac", mac(pick(0, 80)));
      tree.set(e + "band", bands[pick(0, 2)]);
      tree.set(e + "rssi", std::to_string(pick(30, 90)));
    }
    for (int j = 1; j <= pick(0, 6); ++j) {
      const std::string e = strprintf("%sbetter_assoc/entry:%d/", s.c_str(), j);
      tree.set(e + "mac", mac(pick(0, 80)));
      tree.set(e + "band", bands[pick(0, 2)]);
      tree.set(e + "rssi", std::to_string(pick(30, 90)));
    }
  }
  add_to_saving_table(mac(pick(0, 80)), pick(0, 3));
  tree.fake.clear_ops();
  cfg_cache_enable(with_copy);

  Outcome out;
  {
    LogCapture log;
    add_assoc_data();
    assoc_list_sweep();
    cfg_cache_drop();  // the helper script maintains the slave list
    free_merged_list();
    Corvane_process_prepare_sendingdata();
    for (AssocEntry& e : lists().merged) e.rssi_my = pick(20, 100);
    cfg_del("/runtime/corvane/others_assoc");
    Corvane_process_save_others_assoc();
    free_better_table();
    choose_better(5);
    Corvane_process_create_better_table();
    Corvane_process_update_better_table();
    Corvane_process_roam_decision();
    Corvane_process_run_decision(0);
    out.log = log.text();
  }
  for (const CfgOp& op : tree.fake.ops()) out.gets += op.kind == CfgOp::kGet;
  out.writes = tree.fake.writes();
  out.tree = tree.dump("/");
  for (const DeauthEntry& d : lists().deauth) out.deauth.push_back(d.mac + " " + d.band);
  cfg_cache_enable(false);
  reset_all();
  return out;
}

TEST(CacheEquivalence, TheCopyChangesNothingButTheRequests) {
  const unsigned first = std::random_device{}();
  for (unsigned seed = first; seed < first + 20; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    const Outcome plain = run_cycle(seed, false);
    const Outcome copied = run_cycle(seed, true);
    EXPECT_EQ(copied.writes, plain.writes);
    EXPECT_EQ(copied.tree, plain.tree);
    EXPECT_EQ(copied.log, plain.log);
    EXPECT_EQ(copied.deauth, plain.deauth);
    EXPECT_LT(copied.gets, plain.gets);
  }
}

}  // namespace
}  // namespace wlk
