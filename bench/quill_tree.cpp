// Speed of quillstore's in-memory tree on one long list, the shape the group subtree takes at
// scale: LENGTH entries (default 4096, the largest index a path may name), each with mac, band and
// rssi, addressed by entry:N the way the daemon and the helper script address them.
//
// usage: bench_quill_tree [LENGTH [OPERATIONS]]
// Prints one "name value unit" line per figure:
//   get           get of entry:N/mac, N random
//   set           set of entry:N/rssi, N random (the node exists)
//   del+append    del of entry:N, N random, then the three sets that append an entry again
//   mix           one of the three above at random, in the proportions 5 : 3 : 2
//   cycle         what one cycle does to the list: delete it, append LENGTH entries (3 sets each)
//                 and the count, read every entry from cnt down to 1 (3 gets each), then delete
//                 every other entry from the highest index down
// Times are per operation (per cycle for cycle), on the monotonic clock, from a fixed seed.
#include "quillstore/tree.h"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>

namespace {

using Clock = std::chrono::steady_clock;

const std::string kList = "/runtime/corvane/my_assoc_list";

std::string entry(uint32_t n) { return kList + "/entry:" + std::to_string(n); }

void append(quill::Tree* tree, uint32_t n) {
  const std::string e = entry(n);
  tree->set(e + "/mac", "aa:bb:cc:dd:ee:ff");
  tree->set(e + "/band", "wifia0");
  tree->set(e + "/rssi", "63");
}

void fill(quill::Tree* tree, uint32_t length) {
  tree->del(kList);
  for (uint32_t n = 1; n <= length; ++n) append(tree, n);
  tree->set(kList + "/cnt", std::to_string(length));
}

// A checksum of what the reads returned, printed so that no read can be optimised away.
size_t g_sink = 0;

enum Op { kGet, kSet, kDelAppend };

void run(quill::Tree* tree, Op op, uint32_t n, uint32_t length) {
  switch (op) {
    case kGet:
      g_sink += tree->get(entry(n) + "/mac").size();
      break;
    case kSet:
      tree->set(entry(n) + "/rssi", std::to_string(n % 100));
      break;
    case kDelAppend:
      tree->del(entry(n));
      append(tree, length);
      break;
  }
}

// Microseconds per operation of count operations chosen by pick.
template <class Pick>
double time_ops(quill::Tree* tree, uint32_t length, int count, std::mt19937* rng, Pick pick) {
  std::uniform_int_distribution<uint32_t> index(1, length);
  auto t0 = Clock::now();
  for (int i = 0; i < count; ++i) run(tree, pick(), index(*rng), length);
  return std::chrono::duration<double, std::micro>(Clock::now() - t0).count() / count;
}

double time_cycle(quill::Tree* tree, uint32_t length) {
  auto t0 = Clock::now();
  fill(tree, length);
  for (uint32_t n = length; n >= 1; --n) {
    const std::string e = entry(n);
    g_sink += tree->get(e + "/mac").size() + tree->get(e + "/band").size() +
              tree->get(e + "/rssi").size();
  }
  for (uint32_t n = length; n >= 1; n -= n > 1 ? 2 : 1) tree->del(entry(n));
  return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

}  // namespace

int main(int argc, char** argv) {
  long length = argc > 1 ? std::atol(argv[1]) : 4096;
  long count = argc > 2 ? std::atol(argv[2]) : 20000;
  if (length < 1 || length > static_cast<long>(quill::kMaxIndex) || count < 1) {
    std::fprintf(stderr, "usage: bench_quill_tree [LENGTH (1..%u) [OPERATIONS]]\n",
                 quill::kMaxIndex);
    return 2;
  }
  const uint32_t len = static_cast<uint32_t>(length);
  const int ops = static_cast<int>(count);
  std::mt19937 rng(1);
  quill::Tree tree;
  fill(&tree, len);

  std::printf("list_length %u entries\n", len);
  std::printf("get %.3f us/op\n", time_ops(&tree, len, ops, &rng, [] { return kGet; }));
  std::printf("set %.3f us/op\n", time_ops(&tree, len, ops, &rng, [] { return kSet; }));
  std::printf("del+append %.3f us/op\n",
              time_ops(&tree, len, ops, &rng, [] { return kDelAppend; }));
  std::uniform_int_distribution<int> tenth(0, 9);
  std::printf("mix %.3f us/op\n", time_ops(&tree, len, ops, &rng, [&] {
                int t = tenth(rng);
                return t < 5 ? kGet : t < 8 ? kSet : kDelAppend;
              }));
  double best = 0;
  for (int i = 0; i < 3; ++i) {
    double ms = time_cycle(&tree, len);
    if (i == 0 || ms < best) best = ms;
  }
  std::printf("cycle %.2f ms (best of 3)\n", best);
  std::fprintf(stderr, "(checksum %zu)\n", g_sink);
  return 0;
}
