// MD5 (RFC 1321) and HMAC-MD5 (RFC 2104), the group packet's authenticator.
#pragma once

#include <cstddef>
#include <cstdint>

namespace wlk {

struct Md5Context {
  uint32_t state[4];
  uint64_t bit_count;
  uint8_t buffer[64];
};

void md5_init(Md5Context* ctx);
void md5_update(Md5Context* ctx, const uint8_t* data, size_t length);
void md5_final(Md5Context* ctx, uint8_t digest[16]);
void md5(const uint8_t* data, size_t length, uint8_t digest[16]);

void hmac_md5(const uint8_t* text, size_t text_length, const uint8_t* key, size_t key_length,
              uint8_t digest[16]);

}  // namespace wlk
