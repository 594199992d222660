// AES-128 on whole 16-byte blocks, each block on its own (ECB), no padding.
// The block cipher itself comes from the platform: OpenSSL's libcrypto on Linux, CNG on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace zelnet::platform {

constexpr std::size_t AesBlockSize = 16;
using AesKey = std::array<uint8_t, 16>;

// The platform cipher's working state, kept between calls so that a message costs a few block
// operations rather than a fresh cipher set-up. It is a cache only: results never depend on it.
// One per connection (or per server thread); not to be shared between threads.
class CipherContext {
 public:
  // `slots` keyed objects for each direction, made when first needed. Which slot a key uses is
  // the caller's choice: the same key in the same slot again costs no key set-up, another key
  // re-keys the slot.
  explicit CipherContext(std::size_t slots = 1)
      : encrypt_(slots ? slots : 1), decrypt_(encrypt_.size()) {}
  ~CipherContext();
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  std::size_t SlotCount() const { return encrypt_.size(); }

  // Encrypt or decrypt `blocks` blocks from `in` to `out` (which may be the same buffer), with
  // the key in slot `slot` (0 when past the last). Throws CipherFailure when the platform cipher
  // fails.
  void Encrypt(std::size_t slot, const AesKey& key, const uint8_t* in, uint8_t* out,
               std::size_t blocks);
  void Decrypt(std::size_t slot, const AesKey& key, const uint8_t* in, uint8_t* out,
               std::size_t blocks);
  // The same in slot 0.
  void Encrypt(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
    Encrypt(0, key, in, out, blocks);
  }
  void Decrypt(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
    Decrypt(0, key, in, out, blocks);
  }

 private:
  struct Slot {
    void* native = nullptr;  // the platform's keyed cipher object
    AesKey key{};
  };

  // Platform part: makes or re-keys the slot's object for `key`, then runs the blocks.
  static void Run(Slot& slot, bool encrypt, const AesKey& key, const uint8_t* in, uint8_t* out,
                  std::size_t blocks);
  static void Release(Slot& slot);

  std::vector<Slot> encrypt_, decrypt_;
};

// One-off operations with a context of their own.
void Aes128EncryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks);
void Aes128DecryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks);

}  // namespace zelnet::platform
