// AES-128 on whole 16-byte blocks, each block on its own (ECB), no padding.
// The block cipher itself comes from the platform: OpenSSL's libcrypto on POSIX, CNG on Windows.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace zelnet::platform {

constexpr std::size_t AesBlockSize = 16;
using AesKey = std::array<uint8_t, 16>;

// The platform cipher's working state, kept between calls so that a message costs a few block
// operations rather than a fresh cipher set-up. It is a cache only: results never depend on it.
// One per connection (or per server thread); not to be shared between threads.
class CipherContext {
 public:
  // How many keyed objects the context may keep: one per key text (fastest, up to 202 objects),
  // or one per direction, re-keyed whenever the key changes (for many connections at once).
  enum class Cache { PerKey, OnePerDirection };

  explicit CipherContext(Cache cache = Cache::PerKey) : perKey_(cache == Cache::PerKey) {}
  ~CipherContext();
  CipherContext(const CipherContext&) = delete;
  CipherContext& operator=(const CipherContext&) = delete;

  // Encrypt or decrypt `blocks` blocks from `in` to `out` (which may be the same buffer).
  // Throws CipherFailure when the platform cipher fails.
  void Encrypt(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks);
  void Decrypt(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks);

 private:
  // One keyed cipher object per key text "0" to "99" (the key texts sealing draws), made when
  // first needed, and one more for any other key, re-keyed when that key changes.
  static constexpr std::size_t DigitKeys = 100;
  struct Slot {
    void* native = nullptr;  // the platform's keyed cipher object
    AesKey key{};
  };
  using Slots = std::array<Slot, DigitKeys + 1>;

  Slot& SlotFor(Slots& slots, const AesKey& key) const;
  // Platform part: makes or re-keys the slot's object for `key`, then runs the blocks.
  static void Run(Slot& slot, bool encrypt, const AesKey& key, const uint8_t* in, uint8_t* out,
                  std::size_t blocks);
  static void Release(Slot& slot);

  bool perKey_;
  Slots encrypt_, decrypt_;
};

// One-off operations with a context of their own.
void Aes128EncryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks);
void Aes128DecryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks);

}  // namespace zelnet::platform
