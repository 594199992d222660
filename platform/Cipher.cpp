// What the cipher context does on every platform; the platform files hold Run and Release.
#include "platform/Cipher.h"

namespace zelnet::platform {

CipherContext::~CipherContext() {
  for (Slot& slot : encrypt_) Release(slot);
  for (Slot& slot : decrypt_) Release(slot);
}

CipherContext::Slot& CipherContext::SlotFor(Slots& slots, const AesKey& key) const {
  if (!perKey_) return slots[DigitKeys];
  auto digit = [](uint8_t c) { return c >= '0' && c <= '9'; };
  const std::size_t length = key[1] == 0 ? 1 : 2;
  bool digits = digit(key[0]) && (length == 1 || digit(key[1]));
  for (std::size_t i = length; digits && i < key.size(); ++i) digits = key[i] == 0;
  if (!digits) return slots[DigitKeys];
  const std::size_t number =
      length == 1 ? key[0] - '0' : static_cast<std::size_t>(key[0] - '0') * 10 + (key[1] - '0');
  return slots[number];
}

void CipherContext::Encrypt(const AesKey& key, const uint8_t* in, uint8_t* out,
                            std::size_t blocks) {
  if (blocks != 0) Run(SlotFor(encrypt_, key), true, key, in, out, blocks);
}

void CipherContext::Decrypt(const AesKey& key, const uint8_t* in, uint8_t* out,
                            std::size_t blocks) {
  if (blocks != 0) Run(SlotFor(decrypt_, key), false, key, in, out, blocks);
}

void Aes128EncryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  CipherContext().Encrypt(key, in, out, blocks);
}

void Aes128DecryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  CipherContext().Decrypt(key, in, out, blocks);
}

}  // namespace zelnet::platform
