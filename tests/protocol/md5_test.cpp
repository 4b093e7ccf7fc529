/*
 * Checks md5 and hmac_md5 against fixed known-answer digests, then checks that the streaming
 * md5_init, md5_update and md5_final path gives the one-shot digest for many split sizes, and
 * finally compares both functions with the openssl command on random data. Small helpers turn
 * strings into byte vectors and 16-byte digests into lowercase hex, so each check becomes a string
 * comparison. The openssl fixture makes a temporary directory in SetUp and records every file it
 * writes, then removes them all in TearDown. It skips the test when the command cannot run.
 */
#include "protocol/md5.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <string>
#include <vector>

namespace wlk {
namespace {

// Copies the characters byte for byte, so the digest covers exactly the string's bytes with no
// terminating zero; an empty string gives an empty vector.
std::vector<uint8_t> bytes_of(const std::string& s) {
  return std::vector<uint8_t>(s.begin(), s.end());
}

// Renders each byte as two lowercase hex digits, the case openssl prints and the case of the
// expected digests; n bytes give 2n characters.
std::string hex(const uint8_t* p, size_t n) {
  std::string out;
  // Room for two digits plus the terminator that snprintf writes.
  char two[3];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(two, sizeof(two), "%02x", p[i]);
    out += two;
  }
  return out;
}

// Hashes the whole vector in one call into a 16-byte stack buffer and returns its 32-character hex
// form.
std::string md5_hex(const std::vector<uint8_t>& data) {
  uint8_t d[16];
  md5(data.data(), data.size(), d);
  return hex(d, 16);
}

// Takes the text before the key, in the same order hmac_md5 takes them; an empty key vector passes
// a key length of zero.
std::string hmac_hex(const std::vector<uint8_t>& text, const std::vector<uint8_t>& key) {
  uint8_t d[16];
  hmac_md5(text.data(), text.size(), key.data(), key.size(), d);
  return hex(d, 16);
}

TEST(Md5, Rfc1321TestSuite) {
  const struct {
    std::string input;
    const char* digest;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789",
       "d174ab98d277d9f5a5611c2c9f419d9f"},
      {[] {
         // Eighty characters, ten copies of the ten digits, so the input runs past one 64-byte
         // block.
         std::string s;
         for (int i = 0; i < 8; ++i) s += "1234567890";
         return s;
       }(),
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  // Streams the input after a failure so the failing case is named in the output.
  for (const auto& c : cases) EXPECT_EQ(md5_hex(bytes_of(c.input)), c.digest) << c.input;
}

TEST(Md5, HmacRfc2202TestCases) {
  // Key sizes run 16, 4, 16, 25, 16, 80, 80 and 0, so they cover keys shorter than a block, keys
  // longer than a block and the empty key.
  const struct {
    std::vector<uint8_t> key;
    std::vector<uint8_t> data;
    const char* digest;
  } cases[] = {
      {std::vector<uint8_t>(16, 0x0b), bytes_of("Hi There"), "9294727a3638bb1c13f48ef8158bfc9d"},
      {bytes_of("Jefe"), bytes_of("what do ya want for nothing?"),
       "750c783e6ab0b503eaa86e310a5db738"},
      {std::vector<uint8_t>(16, 0xaa), std::vector<uint8_t>(50, 0xdd),
       "56be34521d144c88dbb8c733f0e8b3f6"},
      {{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24, 25},
       std::vector<uint8_t>(50, 0xcd),
       "697eaf0aca3a3aea3a75164746ffaa79"},
      {std::vector<uint8_t>(16, 0x0c), bytes_of("Test With Truncation"),
       "56461ef2342edc00f9bab995690efd4c"},
      {std::vector<uint8_t>(80, 0xaa),
       bytes_of("Test Using Larger Than Block-Size Key - Hash Key First"),
       "6b1ab7fe4bd7bf8f0b62e6ce61b9d0cd"},
      {std::vector<uint8_t>(80, 0xaa),
       bytes_of("Test Using Larger Than Block-Size Key and Larger Than One Block-Size Data"),
       "6f630fad67cda0ee1fb1f562db3aa53e"},
      // A group without a key signs its discovery requests under the empty key.
      {{}, {}, "74e6f7298a9c2d168935f58c001bad88"},
  };
  // The table lists the key first, but hmac_hex takes the data first.
  for (const auto& c : cases) EXPECT_EQ(hmac_hex(c.data, c.key), c.digest);
}

// Feeding the same bytes in pieces of every awkward size must give the one-shot digest: this is
// where buffering across the 64-byte block boundary and the padding of a 56..63-byte tail go wrong.
TEST(Md5, PiecewiseUpdatesMatchOneShot) {
  // The pattern i * 131 + 7 wraps modulo 256 through the cast, which gives varied but repeatable
  // bytes for every length prefix below.
  std::vector<uint8_t> data(1000);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  // Lengths straddle 56, 64 and their doubles, where the final padding either fits in the last
  // block or needs one more; length 0 checks a context that gets no update at all.
  for (size_t length : {0u, 1u, 55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 1000u}) {
    uint8_t whole[16];
    md5(data.data(), length, whole);
    // Pieces of 1 and 3 cross block boundaries mid-update, 63 and 65 land just short of and just
    // past a boundary, and 64 stays aligned.
    for (size_t piece : {1u, 3u, 63u, 64u, 65u}) {
      Md5Context ctx;
      md5_init(&ctx);
      // The last piece is clipped to what remains: length 120 with piece 64 feeds 64 bytes, then
      // 56. For length 0 the loop never runs.
      for (size_t at = 0; at < length; at += piece) {
        md5_update(&ctx, data.data() + at, std::min(piece, length - at));
      }
      uint8_t split[16];
      md5_final(&ctx, split);
      EXPECT_EQ(hex(split, 16), hex(whole, 16)) << "length " << length << " piece " << piece;
    }
  }
}

// Compares with the openssl command over random inputs and keys, one openssl run per batch.
class Md5AgainstOpenssl : public testing::Test {
 protected:
  void SetUp() override {
    // A nonzero status means the shell or the command failed, and GTEST_SKIP then ends SetUp so
    // the test body does not run.
    if (std::system("openssl version >/dev/null 2>&1") != 0) {
      GTEST_SKIP() << "the openssl command is not available";
    }
    // mkdtemp rewrites the six X characters in place, so the array must be writable; dir_ is set
    // only after it succeeds.
    char tmpl[] = "/tmp/wlk_md5_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override {
    // Files go before the directory, because the directory can only be removed once it is empty;
    // dir_ stays empty when SetUp skipped.
    for (const std::string& f : files_) std::remove(f.c_str());
    if (!dir_.empty()) std::remove(dir_.c_str());
  }

  // Writes the inputs as files and returns the digests openssl prints for them, in order.
  std::vector<std::string> openssl_digests(const std::vector<std::vector<uint8_t>>& inputs,
                                           const std::string& options) {
    // The options sit between the digest name and the file list, so the HMAC flags apply to every
    // file in the run.
    std::string command = "openssl dgst -md5 " + options;
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::string path = dir_ + "/in" + std::to_string(i);
      files_.push_back(path);
      FILE* f = std::fopen(path.c_str(), "wb");
      // On a failure the list comes back empty, and the caller's size assertion then fails.
      if (f == nullptr) return {};
      // An empty input still gets an empty file, so every input keeps its place in openssl's
      // output.
      if (!inputs[i].empty()) std::fwrite(inputs[i].data(), 1, inputs[i].size(), f);
      std::fclose(f);
      command += " '" + path + "'";
    }
    std::vector<std::string> digests;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return {};
    char line[512];
    while (std::fgets(line, sizeof(line), p) != nullptr) {
      std::string s(line);
      // Takes the 32 hex characters after the last "= ", which also drops the trailing newline;
      // lines without that marker are skipped.
      size_t eq = s.rfind("= ");
      if (eq != std::string::npos) digests.push_back(s.substr(eq + 2, 32));
    }
    pclose(p);
    return digests;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST_F(Md5AgainstOpenssl, RandomInputsAndKeys) {
  // A fresh seed on each run, printed so that a failing run can be repeated.
  const unsigned seed = std::random_device{}();
  std::printf("Md5AgainstOpenssl seed %u\n", seed);
  std::mt19937 rng(seed);
  std::vector<std::vector<uint8_t>> inputs;
  for (int i = 0; i < 40; ++i) {
    // Mostly short inputs around the block sizes, a few long ones.
    size_t length = i < 32 ? rng() % 200 : rng() % 20000;
    std::vector<uint8_t> in(length);
    for (auto& b : in) b = static_cast<uint8_t>(rng());
    inputs.push_back(std::move(in));
  }
  std::vector<std::string> expected = openssl_digests(inputs, "");
  ASSERT_EQ(expected.size(), inputs.size());
  for (size_t i = 0; i < inputs.size(); ++i) {
    EXPECT_EQ(md5_hex(inputs[i]), expected[i]) << "input " << i << " seed " << seed;
  }

  // Key lengths around 64 cover a key padded to the block, a key of exactly one block, and keys
  // longer than a block, which HMAC first hashes down.
  for (size_t key_length : {1u, 16u, 63u, 64u, 65u, 200u}) {
    std::vector<uint8_t> key(key_length);
    for (auto& b : key) b = static_cast<uint8_t>(rng());
    // Uses only the first eight inputs, each shorter than 200 bytes, which keeps each openssl run
    // small.
    std::vector<std::vector<uint8_t>> some(inputs.begin(), inputs.begin() + 8);
    // hexkey carries any key bytes, zeros included, on the command line as hex text.
    expected = openssl_digests(some, "-mac HMAC -macopt hexkey:" + hex(key.data(), key.size()));
    ASSERT_EQ(expected.size(), some.size());
    for (size_t i = 0; i < some.size(); ++i) {
      EXPECT_EQ(hmac_hex(some[i], key), expected[i])
          << "key length " << key_length << " input " << i << " seed " << seed;
    }
  }
}

}  // namespace
}  // namespace wlk
