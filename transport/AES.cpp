#include "transport/AES.h"

#include <algorithm>

#include "transport/Errors.h"

namespace zelnet {
namespace {

constexpr char HexDigits[] = "0123456789ABCDEF";

// Value of a hexadecimal digit of either case, or -1.
constexpr int8_t DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return static_cast<int8_t>(c - '0');
  if (c >= 'A' && c <= 'F') return static_cast<int8_t>(c - 'A' + 10);
  if (c >= 'a' && c <= 'f') return static_cast<int8_t>(c - 'a' + 10);
  return -1;
}

}  // namespace

void AppendHex(std::string& out, const void* bytes, std::size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  std::size_t at = out.size();
  out.resize(at + 2 * size);
  for (std::size_t i = 0; i < size; ++i) {
    out[at++] = HexDigits[p[i] >> 4];
    out[at++] = HexDigits[p[i] & 0x0F];
  }
}

std::string StrToHex(std::string_view bytes) {
  std::string out;
  AppendHex(out, bytes.data(), bytes.size());
  return out;
}

uint8_t HexPairToByte(std::string_view pair) {
  // "0x" followed by one or two digits is all the integer rule accepts here.
  int high = pair.empty() ? -1 : DigitValue(static_cast<unsigned char>(pair[0]));
  int low = pair.size() == 2 ? DigitValue(static_cast<unsigned char>(pair[1])) : 0;
  if (high < 0 || low < 0 || pair.size() > 2) throw EConvertError("0x" + std::string(pair));
  return static_cast<uint8_t>(pair.size() == 2 ? (high << 4) | low : high);
}

std::string HexToStr(std::string_view hex) {
  std::string out((hex.size() + 1) / 2, '\0');
  std::size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    int high = DigitValue(static_cast<unsigned char>(hex[i]));
    int low = DigitValue(static_cast<unsigned char>(hex[i + 1]));
    if ((high | low) < 0) HexPairToByte(hex.substr(i, 2));  // raises the conversion error
    out[i / 2] = static_cast<char>((high << 4) | low);
  }
  if (i < hex.size()) out[i / 2] = static_cast<char>(HexPairToByte(hex.substr(i, 1)));
  return out;
}

platform::AesKey MakeKey(std::string_view keyText) {
  platform::AesKey key{};
  std::copy_n(keyText.begin(), std::min(keyText.size(), key.size()), key.begin());
  return key;
}

std::string EncryptString(std::string_view plain, std::string_view keyText,
                          platform::CipherContext* cipher) {
  const std::size_t blocks = (plain.size() + platform::AesBlockSize - 1) / platform::AesBlockSize;
  const auto count = static_cast<uint32_t>(plain.size());
  // Header and zero-filled blocks, enciphered in place after the header.
  std::string stream(4 + blocks * platform::AesBlockSize, '\0');
  for (int b = 0; b < 4; ++b) stream[b] = static_cast<char>((count >> (8 * b)) & 0xFF);
  std::copy(plain.begin(), plain.end(), stream.begin() + 4);
  auto* body = reinterpret_cast<uint8_t*>(stream.data() + 4);
  if (cipher != nullptr)
    cipher->Encrypt(MakeKey(keyText), body, body, blocks);
  else
    platform::Aes128EncryptBlocks(MakeKey(keyText), body, body, blocks);
  return StrToHex(stream);
}

std::string DecryptString(std::string_view hex, std::string_view keyText,
                          platform::CipherContext* cipher) {
  std::string bytes = HexToStr(hex);
  if (bytes.size() < 4) throw EReadError();
  const std::size_t m = bytes.size() - 4;
  if (m == 0 || m % platform::AesBlockSize != 0) throw EAESError();
  std::string plain(m, '\0');
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data() + 4);
  auto* out = reinterpret_cast<uint8_t*>(plain.data());
  if (cipher != nullptr)
    cipher->Decrypt(MakeKey(keyText), in, out, m / platform::AesBlockSize);
  else
    platform::Aes128DecryptBlocks(MakeKey(keyText), in, out, m / platform::AesBlockSize);
  return plain;
}

}  // namespace zelnet
