#include "platform/Cipher.h"

#include <openssl/evp.h>

#include <cstring>

#include "transport/Errors.h"

namespace zelnet::platform {
namespace {

// One encrypting and one decrypting context per thread, re-keyed only when the key changes:
// setting up an EVP context costs far more than the few blocks of one message.
class EcbContext {
 public:
  explicit EcbContext(bool encrypt) : encrypt_(encrypt) {
    cipher_ = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
    ctx_ = EVP_CIPHER_CTX_new();
    if (cipher_ == nullptr || ctx_ == nullptr ||
        EVP_CipherInit_ex2(ctx_, cipher_, nullptr, nullptr, encrypt_ ? 1 : 0, nullptr) != 1) {
      Release();
      return;
    }
    EVP_CIPHER_CTX_set_padding(ctx_, 0);
  }
  ~EcbContext() { Release(); }
  EcbContext(const EcbContext&) = delete;
  EcbContext& operator=(const EcbContext&) = delete;

  void Run(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
    if (ctx_ == nullptr) throw ECipherError("libcrypto has no AES-128-ECB");
    if (!keyed_ || key != key_) {
      if (EVP_CipherInit_ex2(ctx_, nullptr, key.data(), nullptr, encrypt_ ? 1 : 0, nullptr) != 1)
        throw ECipherError("key setup failed");
      key_ = key;
      keyed_ = true;
    }
    int outLength = 0;
    if (EVP_CipherUpdate(ctx_, out, &outLength, in, static_cast<int>(blocks * AesBlockSize)) != 1 ||
        static_cast<std::size_t>(outLength) != blocks * AesBlockSize)
      throw ECipherError("block operation failed");
  }

 private:
  void Release() {
    EVP_CIPHER_CTX_free(ctx_);
    EVP_CIPHER_free(cipher_);
    ctx_ = nullptr;
    cipher_ = nullptr;
  }

  bool encrypt_;
  bool keyed_ = false;
  AesKey key_{};
  EVP_CIPHER* cipher_ = nullptr;
  EVP_CIPHER_CTX* ctx_ = nullptr;
};

}  // namespace

void Aes128EncryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  if (blocks == 0) return;
  thread_local EcbContext context(true);
  context.Run(key, in, out, blocks);
}

void Aes128DecryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  if (blocks == 0) return;
  thread_local EcbContext context(false);
  context.Run(key, in, out, blocks);
}

}  // namespace zelnet::platform
