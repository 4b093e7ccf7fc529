/*
 * Computes MD5 digests and HMAC-MD5 authenticators. md5_blocks runs the compression function over
 * whole 64-byte blocks. An Md5Context carries the four chaining words, a running bit count and a
 * partial block between calls. Callers run md5_init, then any number of md5_update, then
 * md5_final. md5_final pads the message, writes the digest and wipes the context, so a context
 * must be initialised again before reuse. md5 and hmac_md5 are one-shot wrappers over that
 * sequence.
 */
#include "protocol/md5.h"

#include <cstring>

namespace wlk {

namespace {

// Every step passes a shift between 4 and 23, so both shifts stay inside 1..31 and never shift by
// 32, which would be undefined.
inline uint32_t rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

// MD5 reads message words little endian on any host. The memcpy reads from any alignment, and the
// byte swap applies only on big-endian hosts.
inline uint32_t load_le32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

inline void store_le32(uint8_t* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}

// The round functions, arranged so that each step needs as few operations as possible after b,
// the value the previous step produced: everything that depends only on c and d is computed
// while that step is still running. G is split into two additions of disjoint bit sets.
#define WLK_MD5_F(x, y, z) ((z) ^ ((x) & ((y) ^ (z))))
#define WLK_MD5_H(x, y, z) ((x) ^ ((y) ^ (z)))
#define WLK_MD5_I(x, y, z) ((y) ^ ((x) | ~(z)))

// Adds the message word, the constant and the round function to a, rotates, then adds b. Callers
// shift the roles of a, b, c and d by one place each step instead of moving the values.
#define WLK_MD5_STEP(f, a, b, c, d, w, k, s) \
  do {                                       \
    (a) += (w) + (k) + f((b), (c), (d));     \
    (a) = rotl((a), (s)) + (b);              \
  } while (0)

// G(b, c, d) = (b & d) | (c & ~d); the two halves never share a bit, so they can be added apart.
#define WLK_MD5_STEP_G(a, b, c, d, w, k, s) \
  do {                                      \
    (a) += (w) + (k) + ((c) & ~(d));        \
    (a) += (b) & (d);                       \
    (a) = rotl((a), (s)) + (b);             \
  } while (0)

// Processes whole 64-byte blocks. The message words are loaded once per block; every step is
// spelled out so that the compiler keeps the state in registers.
void md5_blocks(uint32_t state[4], const uint8_t* data, size_t blocks) {
  // The chaining words stay in locals across all blocks and are written back once, after the loop;
  // a block count of zero leaves the state untouched.
  uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
  for (; blocks > 0; --blocks, data += 64) {
    uint32_t w[16];
    for (int i = 0; i < 16; ++i) w[i] = load_le32(data + 4 * i);
    // The block's result must be added to the state it started from; the compression is complete
    // only after the four additions at the end of the loop.
    const uint32_t aa = a, bb = b, cc = c, dd = d;

    // Round 1 takes the words in order 0..15. Round 2 starts at word 1 stepping by 5, round 3 at
    // word 5 stepping by 3, and round 4 at word 0 stepping by 7, all modulo 16.
    WLK_MD5_STEP(WLK_MD5_F, a, b, c, d, w[0], 0xd76aa478u, 7);
    WLK_MD5_STEP(WLK_MD5_F, d, a, b, c, w[1], 0xe8c7b756u, 12);
    WLK_MD5_STEP(WLK_MD5_F, c, d, a, b, w[2], 0x242070dbu, 17);
    WLK_MD5_STEP(WLK_MD5_F, b, c, d, a, w[3], 0xc1bdceeeu, 22);
    WLK_MD5_STEP(WLK_MD5_F, a, b, c, d, w[4], 0xf57c0fafu, 7);
    WLK_MD5_STEP(WLK_MD5_F, d, a, b, c, w[5], 0x4787c62au, 12);
    WLK_MD5_STEP(WLK_MD5_F, c, d, a, b, w[6], 0xa8304613u, 17);
    WLK_MD5_STEP(WLK_MD5_F, b, c, d, a, w[7], 0xfd469501u, 22);
    WLK_MD5_STEP(WLK_MD5_F, a, b, c, d, w[8], 0x698098d8u, 7);
    WLK_MD5_STEP(WLK_MD5_F, d, a, b, c, w[9], 0x8b44f7afu, 12);
    WLK_MD5_STEP(WLK_MD5_F, c, d, a, b, w[10], 0xffff5bb1u, 17);
    WLK_MD5_STEP(WLK_MD5_F, b, c, d, a, w[11], 0x895cd7beu, 22);
    WLK_MD5_STEP(WLK_MD5_F, a, b, c, d, w[12], 0x6b901122u, 7);
    WLK_MD5_STEP(WLK_MD5_F, d, a, b, c, w[13], 0xfd987193u, 12);
    WLK_MD5_STEP(WLK_MD5_F, c, d, a, b, w[14], 0xa679438eu, 17);
    WLK_MD5_STEP(WLK_MD5_F, b, c, d, a, w[15], 0x49b40821u, 22);

    WLK_MD5_STEP_G(a, b, c, d, w[1], 0xf61e2562u, 5);
    WLK_MD5_STEP_G(d, a, b, c, w[6], 0xc040b340u, 9);
    WLK_MD5_STEP_G(c, d, a, b, w[11], 0x265e5a51u, 14);
    WLK_MD5_STEP_G(b, c, d, a, w[0], 0xe9b6c7aau, 20);
    WLK_MD5_STEP_G(a, b, c, d, w[5], 0xd62f105du, 5);
    WLK_MD5_STEP_G(d, a, b, c, w[10], 0x02441453u, 9);
    WLK_MD5_STEP_G(c, d, a, b, w[15], 0xd8a1e681u, 14);
    WLK_MD5_STEP_G(b, c, d, a, w[4], 0xe7d3fbc8u, 20);
    WLK_MD5_STEP_G(a, b, c, d, w[9], 0x21e1cde6u, 5);
    WLK_MD5_STEP_G(d, a, b, c, w[14], 0xc33707d6u, 9);
    WLK_MD5_STEP_G(c, d, a, b, w[3], 0xf4d50d87u, 14);
    WLK_MD5_STEP_G(b, c, d, a, w[8], 0x455a14edu, 20);
    WLK_MD5_STEP_G(a, b, c, d, w[13], 0xa9e3e905u, 5);
    WLK_MD5_STEP_G(d, a, b, c, w[2], 0xfcefa3f8u, 9);
    WLK_MD5_STEP_G(c, d, a, b, w[7], 0x676f02d9u, 14);
    WLK_MD5_STEP_G(b, c, d, a, w[12], 0x8d2a4c8au, 20);

    WLK_MD5_STEP(WLK_MD5_H, a, b, c, d, w[5], 0xfffa3942u, 4);
    WLK_MD5_STEP(WLK_MD5_H, d, a, b, c, w[8], 0x8771f681u, 11);
    WLK_MD5_STEP(WLK_MD5_H, c, d, a, b, w[11], 0x6d9d6122u, 16);
    WLK_MD5_STEP(WLK_MD5_H, b, c, d, a, w[14], 0xfde5380cu, 23);
    WLK_MD5_STEP(WLK_MD5_H, a, b, c, d, w[1], 0xa4beea44u, 4);
    WLK_MD5_STEP(WLK_MD5_H, d, a, b, c, w[4], 0x4bdecfa9u, 11);
    WLK_MD5_STEP(WLK_MD5_H, c, d, a, b, w[7], 0xf6bb4b60u, 16);
    WLK_MD5_STEP(WLK_MD5_H, b, c, d, a, w[10], 0xbebfbc70u, 23);
    WLK_MD5_STEP(WLK_MD5_H, a, b, c, d, w[13], 0x289b7ec6u, 4);
    WLK_MD5_STEP(WLK_MD5_H, d, a, b, c, w[0], 0xeaa127fau, 11);
    WLK_MD5_STEP(WLK_MD5_H, c, d, a, b, w[3], 0xd4ef3085u, 16);
    WLK_MD5_STEP(WLK_MD5_H, b, c, d, a, w[6], 0x04881d05u, 23);
    WLK_MD5_STEP(WLK_MD5_H, a, b, c, d, w[9], 0xd9d4d039u, 4);
    WLK_MD5_STEP(WLK_MD5_H, d, a, b, c, w[12], 0xe6db99e5u, 11);
    WLK_MD5_STEP(WLK_MD5_H, c, d, a, b, w[15], 0x1fa27cf8u, 16);
    WLK_MD5_STEP(WLK_MD5_H, b, c, d, a, w[2], 0xc4ac5665u, 23);

    WLK_MD5_STEP(WLK_MD5_I, a, b, c, d, w[0], 0xf4292244u, 6);
    WLK_MD5_STEP(WLK_MD5_I, d, a, b, c, w[7], 0x432aff97u, 10);
    WLK_MD5_STEP(WLK_MD5_I, c, d, a, b, w[14], 0xab9423a7u, 15);
    WLK_MD5_STEP(WLK_MD5_I, b, c, d, a, w[5], 0xfc93a039u, 21);
    WLK_MD5_STEP(WLK_MD5_I, a, b, c, d, w[12], 0x655b59c3u, 6);
    WLK_MD5_STEP(WLK_MD5_I, d, a, b, c, w[3], 0x8f0ccc92u, 10);
    WLK_MD5_STEP(WLK_MD5_I, c, d, a, b, w[10], 0xffeff47du, 15);
    WLK_MD5_STEP(WLK_MD5_I, b, c, d, a, w[1], 0x85845dd1u, 21);
    WLK_MD5_STEP(WLK_MD5_I, a, b, c, d, w[8], 0x6fa87e4fu, 6);
    WLK_MD5_STEP(WLK_MD5_I, d, a, b, c, w[15], 0xfe2ce6e0u, 10);
    WLK_MD5_STEP(WLK_MD5_I, c, d, a, b, w[6], 0xa3014314u, 15);
    WLK_MD5_STEP(WLK_MD5_I, b, c, d, a, w[13], 0x4e0811a1u, 21);
    WLK_MD5_STEP(WLK_MD5_I, a, b, c, d, w[4], 0xf7537e82u, 6);
    WLK_MD5_STEP(WLK_MD5_I, d, a, b, c, w[11], 0xbd3af235u, 10);
    WLK_MD5_STEP(WLK_MD5_I, c, d, a, b, w[2], 0x2ad7d2bbu, 15);
    WLK_MD5_STEP(WLK_MD5_I, b, c, d, a, w[9], 0xeb86d391u, 21);

    a += aa;
    b += bb;
    c += cc;
    d += dd;
  }
  state[0] = a;
  state[1] = b;
  state[2] = c;
  state[3] = d;
}

#undef WLK_MD5_STEP
#undef WLK_MD5_F
#undef WLK_MD5_STEP_G
#undef WLK_MD5_H
#undef WLK_MD5_I

// Buffered bytes are not kept in a field of their own: they are recovered as (bit_count / 8) mod
// kBlock.
constexpr size_t kBlock = 64;

}  // namespace

void md5_init(Md5Context* ctx) {
  ctx->state[0] = 0x67452301u;
  ctx->state[1] = 0xefcdab89u;
  ctx->state[2] = 0x98badcfeu;
  ctx->state[3] = 0x10325476u;
  ctx->bit_count = 0;
}

void md5_update(Md5Context* ctx, const uint8_t* data, size_t length) {
  if (length == 0) return;
  // Computed before this call raises the count. Example: after 70 bytes in total, bit_count is 560
  // and used is 70 mod 64 = 6.
  size_t used = static_cast<size_t>((ctx->bit_count >> 3) % kBlock);
  ctx->bit_count += static_cast<uint64_t>(length) << 3;
  if (used > 0) {
    // Tops the buffer up to a full block, or takes all the input if that falls short. Example:
    // with used 6 and length 100, take is 58, the block is compressed, and 42 bytes go on below.
    const size_t take = kBlock - used < length ? kBlock - used : length;
    std::memcpy(ctx->buffer + used, data, take);
    data += take;
    length -= take;
    // The block is still incomplete, so the bytes wait in the buffer for a later update or
    // md5_final.
    if (used + take < kBlock) return;
    md5_blocks(ctx->state, ctx->buffer, 1);
  }
  // Whole blocks are compressed straight from the caller's memory; only the remainder, under 64
  // bytes, is copied. In the example, no whole block is left and 42 bytes are buffered.
  const size_t whole = length / kBlock;
  if (whole > 0) {
    md5_blocks(ctx->state, data, whole);
    data += whole * kBlock;
    length -= whole * kBlock;
  }
  if (length > 0) std::memcpy(ctx->buffer, data, length);
}

void md5_final(Md5Context* ctx, uint8_t digest[16]) {
  // Padding: one 0x80 byte, zeros up to 56 mod 64, then the message length in bits (little
  // endian, 64 bits).
  const uint64_t bits = ctx->bit_count;
  const size_t used = static_cast<size_t>((bits >> 3) % kBlock);
  uint8_t tail[2 * kBlock] = {};
  std::memcpy(tail, ctx->buffer, used);
  tail[used] = 0x80;
  // 0x80 sits at index used, so the 8 length bytes fit in the same block only when used is at most
  // 55. Example: with used 60, 0x80 goes at byte 60 and the length at bytes 120..127 of a second
  // block; the zero-initialised tail supplies the filler.
  const size_t tail_length = used < 56 ? kBlock : 2 * kBlock;
  store_le32(tail + tail_length - 8, static_cast<uint32_t>(bits));
  store_le32(tail + tail_length - 4, static_cast<uint32_t>(bits >> 32));
  md5_blocks(ctx->state, tail, tail_length / kBlock);
  for (int i = 0; i < 4; ++i) store_le32(digest + 4 * i, ctx->state[i]);
  // Clears the buffered message bytes and the state; the context must go through md5_init before
  // any further use.
  std::memset(ctx, 0, sizeof(*ctx));
}

void md5(const uint8_t* data, size_t length, uint8_t digest[16]) {
  Md5Context ctx;
  md5_init(&ctx);
  md5_update(&ctx, data, length);
  md5_final(&ctx, digest);
}

void hmac_md5(const uint8_t* text, size_t text_length, const uint8_t* key, size_t key_length,
              uint8_t digest[16]) {
  uint8_t key_digest[16];
  // A key longer than a block is replaced by its 16-byte digest. A shorter key is used as it is
  // and zero padded to 64 bytes by the pads' initialisation.
  if (key_length > kBlock) {
    md5(key, key_length, key_digest);
    key = key_digest;
    key_length = sizeof(key_digest);
  }
  uint8_t inner_pad[kBlock] = {};
  uint8_t outer_pad[kBlock] = {};
  if (key_length > 0) {
    std::memcpy(inner_pad, key, key_length);
    std::memcpy(outer_pad, key, key_length);
  }
  // The RFC 2104 masks turn the padded key into the inner and outer keys; an empty key leaves pads
  // made only of the mask bytes.
  for (size_t i = 0; i < kBlock; ++i) {
    inner_pad[i] ^= 0x36;
    outer_pad[i] ^= 0x5c;
  }
  uint8_t inner[16];
  Md5Context ctx;
  md5_init(&ctx);
  md5_update(&ctx, inner_pad, kBlock);
  md5_update(&ctx, text, text_length);
  md5_final(&ctx, inner);

  // md5_final wiped ctx, so it must be initialised again before the outer hash over the outer key
  // and the inner digest.
  md5_init(&ctx);
  md5_update(&ctx, outer_pad, kBlock);
  md5_update(&ctx, inner, sizeof(inner));
  md5_final(&ctx, digest);
}

}  // namespace wlk
