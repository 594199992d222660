#include "platform/Cipher.h"

// clang-format off
#include <windows.h>
#include <bcrypt.h>
// clang-format on

#include "platform/Errors.h"

namespace zelnet::platform {
namespace {

// The CNG provider is opened once per process, set to ECB, and closed when the DLL is unloaded.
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
  BCRYPT_ALG_HANDLE Get() const { return algorithm_; }

 private:
  BCRYPT_ALG_HANDLE algorithm_ = nullptr;
};

BCRYPT_ALG_HANDLE AesEcb() {
  static const AesProvider provider;
  if (provider.Get() == nullptr) throw CipherFailure("CNG has no AES in ECB mode");
  return provider.Get();
}

}  // namespace

void CipherContext::Release(Slot& d) {
  if (d.native != nullptr) BCryptDestroyKey(static_cast<BCRYPT_KEY_HANDLE>(d.native));
  d.native = nullptr;
}

void CipherContext::Run(Slot& d, bool encrypt, const AesKey& key, const uint8_t* in, uint8_t* out,
                        std::size_t blocks) {
  if (d.native == nullptr || key != d.key) {
    Release(d);
    BCRYPT_KEY_HANDLE handle = nullptr;
    if (BCryptGenerateSymmetricKey(AesEcb(), &handle, nullptr, 0, const_cast<PUCHAR>(key.data()),
                                   static_cast<ULONG>(key.size()), 0) != 0)
      throw CipherFailure("key set-up failed");
    d.native = handle;
    d.key = key;
  }
  auto handle = static_cast<BCRYPT_KEY_HANDLE>(d.native);
  const ULONG size = static_cast<ULONG>(blocks * AesBlockSize);
  ULONG done = 0;
  NTSTATUS status = encrypt ? BCryptEncrypt(handle, const_cast<PUCHAR>(in), size, nullptr, nullptr,
                                            0, out, size, &done, 0)
                            : BCryptDecrypt(handle, const_cast<PUCHAR>(in), size, nullptr, nullptr,
                                            0, out, size, &done, 0);
  if (status != 0 || done != size) {
    Release(d);
    throw CipherFailure("block operation failed");
  }
}

}  // namespace zelnet::platform
