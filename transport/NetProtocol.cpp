#include "transport/NetProtocol.h"

#include <atomic>
#include <cstring>

#include "platform/Counter.h"
#include "transport/AES.h"
#include "transport/Errors.h"

namespace zelnet {
namespace {

// Relaxed atomics only so that two threads sealing at once are not undefined behaviour;
// at worst they draw the same number.
std::atomic<uint32_t> RandSeed{0};

constexpr bool IsBlank(unsigned char c) { return c >= 0x01 && c <= 0x20; }
constexpr bool IsTrimmed(unsigned char c) { return c <= 0x20; }

// Walks the fields of an envelope's inside in order, handing each to `take` (index, value); stops
// after field `lastIndex` and returns how many fields were seen.
template <typename Take>
int32_t ScanFields(std::string_view text, int32_t lastIndex, Take&& take) {
  std::string_view inside = text.substr(1, text.size() - 2);
  if (const void* zero = std::memchr(inside.data(), '\0', inside.size()))
    inside = inside.substr(0, static_cast<const char*>(zero) - inside.data());
  const std::size_t n = inside.size();
  std::size_t p = 0;
  int32_t count = 0;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(inside[i]); };
  while (p < n && IsBlank(at(p))) ++p;
  while (p < n) {
    std::string value;
    if (at(p) == '"') {
      std::size_t q = p + 1;
      bool closed = false;
      while (q < n) {
        if (at(q) == '"') {
          if (q + 1 < n && at(q + 1) == '"') {
            value.push_back('"');
            q += 2;
            continue;
          }
          closed = true;
          break;
        }
        value.push_back(inside[q++]);
      }
      if (closed) {
        p = q + 1;
      } else {
        // No closing quote: the rest less its last byte, and the scan ends.
        if (!value.empty()) value.pop_back();
        p = n;
      }
    } else {
      const std::size_t start = p;
      while (p < n && !IsBlank(at(p)) && at(p) != ';') ++p;
      value.assign(inside.data() + start, p - start);
    }
    take(count, std::move(value));
    if (count++ == lastIndex) return count;
    while (p < n && IsBlank(at(p))) ++p;
    if (p < n && at(p) == ';') {
      if (p + 1 == n) {
        take(count, std::string());
        if (count++ == lastIndex) return count;
      }
      ++p;
      while (p < n && IsBlank(at(p))) ++p;
    }
  }
  return count;
}

constexpr int DigitValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

std::string BuildMessage(std::string_view kind, std::string_view payload) {
  std::string out;
  out.reserve(kind.size() + payload.size() + 4);
  out += '#';
  out += kind;
  out += ';';
  out += payload;
  out += ";$";
  return out;
}

bool IsEnvelope(std::string_view text) {
  return text.size() >= 3 && text.front() == '#' && text.back() == '$';
}

std::string MessageField(std::string_view text, int32_t index) {
  if (!IsEnvelope(text)) return std::string();
  if (index < 0) throw EListError(index);
  std::string field;
  int32_t seen = ScanFields(text, index, [&](int32_t i, std::string&& value) {
    if (i == index) field = std::move(value);
  });
  if (seen <= index) throw EListError(index);
  return field;
}

void MessageFields01(std::string_view text, std::string& field0, std::string& field1) {
  field0.clear();
  field1.clear();
  if (!IsEnvelope(text)) return;
  int32_t seen = ScanFields(text, 1, [&](int32_t i, std::string&& value) {
    (i == 0 ? field0 : field1) = std::move(value);
  });
  if (seen < 2) throw EListError(seen);
}

bool TryStrToInt(std::string_view t, int32_t& value) {
  std::size_t p = 0;
  const std::size_t n = t.size();
  while (p < n && t[p] == ' ') ++p;
  bool negative = false;
  if (p < n && (t[p] == '-' || t[p] == '+')) negative = t[p++] == '-';
  bool hex = false;
  if (p < n && (t[p] == '$' || t[p] == 'x' || t[p] == 'X')) {
    hex = true;
    ++p;
  } else if (p + 1 < n && t[p] == '0' && (t[p + 1] == 'x' || t[p + 1] == 'X')) {
    hex = true;
    p += 2;
  }
  if (p >= n) return false;
  if (hex) {
    uint32_t v = 0;
    int significant = 0;
    for (; p < n; ++p) {
      int d = DigitValue(static_cast<unsigned char>(t[p]));
      if (d < 0) return false;
      if (significant == 0 && d == 0) continue;
      if (++significant > 8) return false;
      v = (v << 4) | static_cast<uint32_t>(d);
    }
    value = static_cast<int32_t>(negative ? 0u - v : v);
    return true;
  }
  int64_t v = 0;
  for (; p < n; ++p) {
    if (t[p] < '0' || t[p] > '9') return false;
    v = v * 10 + (t[p] - '0');
    if (v > 2147483648LL) return false;
  }
  if (negative) v = -v;
  if (v > 2147483647LL) return false;
  value = static_cast<int32_t>(v);
  return true;
}

int32_t StrToInt(std::string_view text) {
  int32_t value = 0;
  if (!TryStrToInt(text, value)) throw EConvertError(std::string(text));
  return value;
}

uint32_t NextKeyNumber(uint32_t& state) {
  state = state * 134775813u + 1u;
  return static_cast<uint32_t>((static_cast<uint64_t>(state) * 99u) >> 32);
}

uint32_t DrawKeyNumber() {
  uint64_t counter = 0;
  uint32_t state = platform::ReadPerformanceCounter(counter) ? static_cast<uint32_t>(counter)
                                                             : platform::TickCountMs();
  uint32_t number = NextKeyNumber(state);
  RandSeed.store(state, std::memory_order_relaxed);
  return number;
}

std::string SealMessageWith(std::string_view plain, std::string_view keyText,
                            platform::CipherContext* cipher) {
  return BuildMessage(keyText, EncryptString(plain, keyText, cipher));
}

std::string SealMessage(std::string_view plain, platform::CipherContext* cipher) {
  return SealMessageWith(plain, std::to_string(DrawKeyNumber()), cipher);
}

std::string UnsealMessage(std::string_view text, platform::CipherContext* cipher) {
  std::string keyText, ciphertext;
  MessageFields01(text, keyText, ciphertext);
  std::string plain = DecryptString(ciphertext, keyText, cipher);
  std::size_t begin = 0, end = plain.size();
  while (begin < end && IsTrimmed(static_cast<unsigned char>(plain[begin]))) ++begin;
  while (end > begin && IsTrimmed(static_cast<unsigned char>(plain[end - 1]))) --end;
  return plain.substr(begin, end - begin);
}

}  // namespace zelnet
