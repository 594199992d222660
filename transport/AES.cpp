#include "transport/AES.h"

#include <algorithm>
#include <cstring>

#include "transport/ByteScan.h"
#include "transport/Errors.h"

namespace zelnet {
namespace {

int Digit(char c) { return scan::Table.digit[static_cast<unsigned char>(c)]; }

}  // namespace

void AppendHex(std::string& out, const void* bytes, std::size_t size) {
  const std::size_t at = out.size();
  out.resize(at + 2 * size);
  scan::EncodeHex(static_cast<const uint8_t*>(bytes), size, out.data() + at);
}

std::string StrToHex(std::string_view bytes) {
  std::string out;
  AppendHex(out, bytes.data(), bytes.size());
  return out;
}

uint8_t HexPairToByte(std::string_view pair) {
  // "0x" followed by one or two digits is all the integer rule accepts here.
  int high = pair.empty() ? -1 : Digit(pair[0]);
  int low = pair.size() == 2 ? Digit(pair[1]) : 0;
  if (high < 0 || low < 0 || pair.size() > 2) throw EConvertError("0x" + std::string(pair));
  return static_cast<uint8_t>(pair.size() == 2 ? (high << 4) | low : high);
}

void HexPairsToBytes(std::string_view hex, std::size_t count, uint8_t* out) {
  const std::size_t whole = std::min(count, hex.size() / 2);
  if (!scan::DecodePairs(hex.data(), whole, out)) {
    // Find the pair at fault, for its message.
    for (std::size_t i = 0; i < whole; ++i) HexPairToByte(hex.substr(2 * i, 2));
  }
  // Past the whole pairs: a single last digit, then nothing at all.
  for (std::size_t i = whole; i < count; ++i)
    out[i] = HexPairToByte(2 * i < hex.size() ? hex.substr(2 * i, 2) : std::string_view());
}

std::string HexToStr(std::string_view hex) {
  std::string out((hex.size() + 1) / 2, '\0');
  HexPairsToBytes(hex, out.size(), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

platform::AesKey MakeKey(std::string_view keyText) {
  platform::AesKey key{};
  std::copy_n(keyText.begin(), std::min(keyText.size(), key.size()), key.begin());
  return key;
}

std::size_t CacheSlot(std::string_view keyText, const platform::CipherContext& cipher) {
  constexpr std::size_t Other = KeyTextSlots - 1;
  if (cipher.SlotCount() < KeyTextSlots) return 0;
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  if (keyText.size() == 1 && digit(keyText[0])) return static_cast<std::size_t>(keyText[0] - '0');
  if (keyText.size() == 2 && digit(keyText[0]) && digit(keyText[1]))
    return static_cast<std::size_t>(keyText[0] - '0') * 10 +
           static_cast<std::size_t>(keyText[1] - '0');
  return Other;
}

void AppendEncrypted(std::string& out, std::string_view plain, std::string_view keyText,
                     platform::CipherContext* cipher) {
  const std::size_t blocks = (plain.size() + platform::AesBlockSize - 1) / platform::AesBlockSize;
  const std::size_t size = 4 + blocks * platform::AesBlockSize;
  // Header and zero-filled blocks, enciphered in place after the header; a frame's worth of
  // stream fits on the stack.
  uint8_t local[4 + 18 * platform::AesBlockSize];
  std::string heap;
  uint8_t* stream = local;
  if (size > sizeof local) {
    heap.resize(size);
    stream = reinterpret_cast<uint8_t*>(heap.data());
  }
  const auto count = static_cast<uint32_t>(plain.size());
  for (int b = 0; b < 4; ++b) stream[b] = static_cast<uint8_t>((count >> (8 * b)) & 0xFF);
  if (!plain.empty()) std::memcpy(stream + 4, plain.data(), plain.size());
  std::memset(stream + 4 + plain.size(), 0, size - 4 - plain.size());
  if (cipher != nullptr)
    cipher->Encrypt(CacheSlot(keyText, *cipher), MakeKey(keyText), stream + 4, stream + 4, blocks);
  else
    platform::Aes128EncryptBlocks(MakeKey(keyText), stream + 4, stream + 4, blocks);
  AppendHex(out, stream, size);
}

std::string EncryptString(std::string_view plain, std::string_view keyText,
                          platform::CipherContext* cipher) {
  std::string out;
  AppendEncrypted(out, plain, keyText, cipher);
  return out;
}

std::string DecryptString(std::string_view hex, std::string_view keyText,
                          platform::CipherContext* cipher) {
  std::string bytes = HexToStr(hex);
  if (bytes.size() < 4) throw EReadError();
  const std::size_t m = bytes.size() - 4;
  if (m == 0 || m % platform::AesBlockSize != 0) throw EAESError();
  // Decrypted in place, then moved over the header: no second buffer.
  auto* body = reinterpret_cast<uint8_t*>(bytes.data() + 4);
  if (cipher != nullptr)
    cipher->Decrypt(CacheSlot(keyText, *cipher), MakeKey(keyText), body, body,
                    m / platform::AesBlockSize);
  else
    platform::Aes128DecryptBlocks(MakeKey(keyText), body, body, m / platform::AesBlockSize);
  bytes.erase(0, 4);
  return bytes;
}

}  // namespace zelnet
