// What the cipher context does on every platform; the platform files hold Run and Release.
#include "platform/Cipher.h"

namespace zelnet::platform {

CipherContext::~CipherContext() {
  for (Slot& slot : encrypt_) Release(slot);
  for (Slot& slot : decrypt_) Release(slot);
}

void CipherContext::Encrypt(std::size_t slot, const AesKey& key, const uint8_t* in, uint8_t* out,
                            std::size_t blocks) {
  if (blocks != 0) Run(encrypt_[slot < encrypt_.size() ? slot : 0], true, key, in, out, blocks);
}

void CipherContext::Decrypt(std::size_t slot, const AesKey& key, const uint8_t* in, uint8_t* out,
                            std::size_t blocks) {
  if (blocks != 0) Run(decrypt_[slot < decrypt_.size() ? slot : 0], false, key, in, out, blocks);
}

void Aes128EncryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  CipherContext().Encrypt(key, in, out, blocks);
}

void Aes128DecryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  CipherContext().Decrypt(key, in, out, blocks);
}

}  // namespace zelnet::platform
