#include "platform/Cipher.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "transport/Errors.h"

namespace zelnet::platform {
namespace {

// The CNG provider is opened once per process and set to ECB; key objects are made per call.
class AesProvider {
 public:
  AesProvider() {
    if (BCryptOpenAlgorithmProvider(&algorithm_, BCRYPT_AES_ALGORITHM, nullptr, 0) != 0) {
      algorithm_ = nullptr;
      return;
    }
    if (BCryptSetProperty(algorithm_, BCRYPT_CHAINING_MODE,
                          reinterpret_cast<PUCHAR>(const_cast<wchar_t*>(BCRYPT_CHAIN_MODE_ECB)),
                          sizeof(BCRYPT_CHAIN_MODE_ECB), 0) != 0) {
      BCryptCloseAlgorithmProvider(algorithm_, 0);
      algorithm_ = nullptr;
    }
  }
  ~AesProvider() {
    if (algorithm_ != nullptr) BCryptCloseAlgorithmProvider(algorithm_, 0);
  }
  AesProvider(const AesProvider&) = delete;
  AesProvider& operator=(const AesProvider&) = delete;

  void Run(bool encrypt, const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
    if (algorithm_ == nullptr) throw ECipherError("CNG has no AES in ECB mode");
    BCRYPT_KEY_HANDLE handle = nullptr;
    if (BCryptGenerateSymmetricKey(algorithm_, &handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                   static_cast<ULONG>(key.size()), 0) != 0)
      throw ECipherError("key setup failed");
    ULONG size = static_cast<ULONG>(blocks * AesBlockSize);
    ULONG done = 0;
    NTSTATUS status =
        encrypt ? BCryptEncrypt(handle, const_cast<PUCHAR>(in), size, nullptr, nullptr, 0, out, size,
                                &done, 0)
                : BCryptDecrypt(handle, const_cast<PUCHAR>(in), size, nullptr, nullptr, 0, out, size,
                                &done, 0);
    BCryptDestroyKey(handle);
    if (status != 0 || done != size) throw ECipherError("block operation failed");
  }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
};

AesProvider& Provider() {
  static AesProvider provider;
  return provider;
}

}  // namespace

void Aes128EncryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  if (blocks != 0) Provider().Run(true, key, in, out, blocks);
}

void Aes128DecryptBlocks(const AesKey& key, const uint8_t* in, uint8_t* out, std::size_t blocks) {
  if (blocks != 0) Provider().Run(false, key, in, out, blocks);
}

}  // namespace zelnet::platform
