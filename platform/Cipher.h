// AES-128 on whole 16-byte blocks, each block on its own (ECB), no padding.
// The block cipher itself comes from the platform: OpenSSL's libcrypto on POSIX, CNG on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelnet::platform {

constexpr std::size_t AesBlockSize = 16;
using AesKey = std::array<uint8_t, 16>;

// Encrypt or decrypt `blocks` blocks from `in` to `out` (which may be the same buffer).
// Throws ECipherError when the platform cipher fails.
void Aes128EncryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks);
void Aes128DecryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks);

}  // namespace zelnet::platform
