// What the cipher context does on every platform; the platform files hold Run and Release.
#include "platform/Cipher.h"

namespace zelnet::platform {

CipherContext::~CipherContext() {
  Release(encrypt_);
  Release(decrypt_);
}

void CipherContext::Encrypt(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  Run(encrypt_, true, key, in, out, blocks);
}

void CipherContext::Decrypt(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  Run(decrypt_, false, key, in, out, blocks);
}

void Aes128EncryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  CipherContext().Encrypt(key, in, out, blocks);
}

void Aes128DecryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  CipherContext().Decrypt(key, in, out, blocks);
}

}  // namespace zelnet::platform
