#include "platform/Cipher.h"

#include <openssl/evp.h>

#include "platform/Errors.h"

namespace zelnet::platform {
namespace {

// Fetched once per process and never freed: a connection closed at the end of the process may
// release a context that refers to it after libcrypto's own clean-up has run, and only this
// reference keeps the cipher alive then. libcrypto keeps it in its own store, so fetching again
// after a reload takes the same object and nothing is lost.
const EVP_CIPHER* AesEcb() {
  static EVP_CIPHER* const cipher = EVP_CIPHER_fetch(nullptr, "AES-128-ECB", nullptr);
  if (cipher == nullptr) throw CipherFailure("libcrypto has no AES-128-ECB");
  return cipher;
}

}  // namespace

void CipherContext::Release(Slot& d) {
  EVP_CIPHER_CTX_free(static_cast<EVP_CIPHER_CTX*>(d.native));
  d.native = nullptr;
}

void CipherContext::Run(Slot& d, bool encrypt, const AesKey& key, const uint8_t* in, uint8_t* out,
                        std::size_t blocks) {
  auto* ctx = static_cast<EVP_CIPHER_CTX*>(d.native);
  if (ctx == nullptr) {
    ctx = EVP_CIPHER_CTX_new();
    if (ctx == nullptr ||
        EVP_CipherInit_ex2(ctx, AesEcb(), key.data(), nullptr, encrypt, nullptr) != 1) {
      EVP_CIPHER_CTX_free(ctx);
      throw CipherFailure("cipher set-up failed");
    }
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    d.native = ctx;
    d.key = key;
  } else if (key != d.key) {
    // A new key on a set-up context only redoes the key schedule.
    if (EVP_CipherInit_ex2(ctx, nullptr, key.data(), nullptr, encrypt, nullptr) != 1) {
      Release(d);
      throw CipherFailure("key set-up failed");
    }
    d.key = key;
  }
  int done = 0;
  if (EVP_CipherUpdate(ctx, out, &done, in, static_cast<int>(blocks * AesBlockSize)) != 1 ||
      static_cast<std::size_t>(done) != blocks * AesBlockSize) {
    Release(d);
    throw CipherFailure("block operation failed");
  }
}

}  // namespace zelnet::platform
