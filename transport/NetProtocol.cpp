#include "transport/NetProtocol.h"

#include <cstring>

#include "platform/Counter.h"
#include "transport/AES.h"
#include "transport/ByteScan.h"
#include "transport/Errors.h"

namespace zelnet {
namespace {

constexpr bool IsBlank(unsigned char c) { return c >= 0x01 && c <= 0x20; }
constexpr bool IsTrimmed(unsigned char c) { return c <= 0x20; }

// Walks the fields of an envelope's inside in order, handing each to `take` (index, value as a
// view, or for a quoted field its unquoted bytes); stops after field `lastIndex` and returns how
// many fields were seen.
template <typename Take>
int32_t ScanFields(std::string_view text, int32_t lastIndex, Take&& take) {
  // A zero byte ends the text. The scan is not searched for one first: each step stops at one
  // (blanks and FieldEnd do by themselves) and the text ends there.
  const std::string_view inside = text.substr(1, text.size() - 2);
  const char* s = inside.data();
  std::size_t n = inside.size();
  std::size_t p = 0;
  int32_t count = 0;
  auto at = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  auto skipBlanks = [&] {
    while (p < n && IsBlank(at(p))) ++p;
    if (p < n && at(p) == 0) n = p;
  };
  skipBlanks();
  while (p < n) {
    if (at(p) == '"') {
      std::string value;
      std::size_t q = p + 1;
      bool closed = false;
      while (q < n) {
        if (at(q) == 0) {
          n = q;
          break;
        }
        if (at(q) == '"') {
          if (q + 1 < n && at(q + 1) == '"') {
            value.push_back('"');
            q += 2;
            continue;
          }
          closed = true;
          break;
        }
        value.push_back(s[q++]);
      }
      if (closed) {
        p = q + 1;
      } else {
        // No closing quote: the rest less its last byte, and the scan ends.
        if (!value.empty()) value.pop_back();
        p = n;
      }
      take(count, std::move(value));
    } else {
      const std::size_t start = p;
      p = scan::FieldEnd(s, p, n);
      if (p < n && at(p) == 0) n = p;
      take(count, std::string_view(s + start, p - start));
    }
    if (count++ == lastIndex) return count;
    skipBlanks();
    if (p < n && at(p) == ';') {
      if (p + 1 < n && at(p + 1) == 0) n = p + 1;
      if (p + 1 == n) {
        take(count, std::string_view());
        if (count++ == lastIndex) return count;
      }
      ++p;
      skipBlanks();
    }
  }
  return count;
}

struct Store {
  FieldValue& field;
  void operator()(std::string_view v) const { field.SetView(v); }
  void operator()(std::string&& v) const { field.SetOwn() = std::move(v); }
};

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
  FieldValue field;
  int32_t seen = ScanFields(text, index, [&](int32_t i, auto&& value) {
    if (i == index) Store{field}(std::forward<decltype(value)>(value));
  });
  if (seen <= index) throw EListError(index);
  return std::string(field.View());
}

int32_t MessageFields(std::string_view text, int32_t count, FieldValue* fields) {
  if (!IsEnvelope(text)) {
    for (int32_t i = 0; i < count; ++i) fields[i].SetView(std::string_view());
    return count;
  }
  if (count <= 0) return 0;
  return ScanFields(text, count - 1, [&](int32_t i, auto&& value) {
    Store{fields[i]}(std::forward<decltype(value)>(value));
  });
}

void FirstTwoFields(std::string_view text, std::string& field0, std::string& field1) {
  FieldValue fields[2];
  const int32_t seen = MessageFields(text, 2, fields);
  if (seen < 2) throw EListError(seen);
  field0 = fields[0].View();
  field1 = fields[1].View();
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
      const int d = scan::Table.digit[static_cast<unsigned char>(t[p])];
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
  return NextKeyNumber(state);
}

std::string SealMessageWith(std::string_view plain, std::string_view keyText,
                            platform::CipherContext* cipher) {
  // BuildMessage(key text, EncryptString(...)), written in one buffer.
  const std::size_t blocks = (plain.size() + 15) / 16;
  std::string out;
  out.reserve(keyText.size() + 8 + 8 + 32 * blocks);
  out += '#';
  out += keyText;
  out += ';';
  AppendEncrypted(out, plain, keyText, cipher);
  out += ";$";
  return out;
}

std::string SealMessage(std::string_view plain, platform::CipherContext* cipher) {
  const uint32_t number = DrawKeyNumber();
  char keyText[2] = {static_cast<char>('0' + number / 10), static_cast<char>('0' + number % 10)};
  return number < 10 ? SealMessageWith(plain, std::string_view(keyText + 1, 1), cipher)
                     : SealMessageWith(plain, std::string_view(keyText, 2), cipher);
}

std::string UnsealMessage(std::string_view text, platform::CipherContext* cipher) {
  FieldValue fields[2];  // key text, ciphertext
  const int32_t seen = MessageFields(text, 2, fields);
  if (seen < 2) throw EListError(seen);
  std::string plain = DecryptString(fields[1].View(), fields[0].View(), cipher);
  std::size_t begin = 0, end = plain.size();
  while (begin < end && IsTrimmed(static_cast<unsigned char>(plain[begin]))) ++begin;
  while (end > begin && IsTrimmed(static_cast<unsigned char>(plain[end - 1]))) --end;
  plain.resize(end);
  plain.erase(0, begin);
  return plain;
}

}  // namespace zelnet
