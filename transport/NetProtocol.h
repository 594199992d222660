// Envelopes ("#" fields ";" ... "$"), the integer rule, and sealing for the wire.
// Functions over byte strings (any byte, zero included) that keep no state between calls. All give
// the same result for the same input except DrawKeyNumber and SealMessage, which read the clock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/Cipher.h"

namespace zelnet {

// "#" + kind + ";" + payload + ";$", with no test and no escaping.
std::string BuildMessage(std::string_view kind, std::string_view payload);

// True for a text of three or more bytes that opens with "#" and closes with "$".
bool IsEnvelope(std::string_view text);

// Field `index` (from 0) of an envelope, by the splitting rule: fields end at ";" or blanks
// (bytes 0x01..0x20), double-quoted fields may hold both, a zero byte ends the scan.
// A text that is not an envelope gives the empty text for every index and never fails.
// Throws EListError when the envelope has no such field.
std::string MessageField(std::string_view text, int32_t index);

// One field as a scan found it: a view into the text, or, for a quoted field, its own bytes.
class FieldValue {
 public:
  std::string_view View() const { return quoted_ ? std::string_view(own_) : view_; }
  void SetView(std::string_view v) {
    quoted_ = false;
    view_ = v;
  }
  std::string& SetOwn() {
    quoted_ = true;
    own_.clear();
    return own_;
  }

 private:
  bool quoted_ = false;
  std::string_view view_;
  std::string own_;
};

// Fields 0 .. count-1 in one scan, as MessageField gives them, into `fields`; returns how many the
// text has, at most `count`. A text that is not an envelope has them all, and all empty. The views
// point into `text`.
int32_t MessageFields(std::string_view text, int32_t count, FieldValue* fields);

// Fields 0 and 1 in one scan, as MessageField gives them; throws EListError for the first missing.
void FirstTwoFields(std::string_view text, std::string& field0, std::string& field1);

// The integer rule: leading spaces, one sign, then "$"/"x"/"X"/"0x"/"0X" and at most eight
// significant hexadecimal digits (two's complement), or decimal digits within 32 bits.
// Nothing may follow. Throws EConvertError with the whole text otherwise.
int32_t StrToInt(std::string_view text);
bool TryStrToInt(std::string_view text, int32_t& value);

// One step of the generator: s = s * 134775813 + 1, then a number from 0 to 98.
uint32_t NextKeyNumber(uint32_t& state);

// Seeds the generator from the high-resolution counter (the millisecond tick count where there is
// none) and draws a number from 0 to 98. The generator is seeded anew for every draw, so its state
// lives only for the draw: nothing is shared between calls or threads.
uint32_t DrawKeyNumber();

// The sealed form: BuildMessage(key text, EncryptString(plain, key text)), the key text being the
// decimal form of a freshly drawn number.
// `cipher` (optional, here and below) keeps the platform cipher's state between messages.
std::string SealMessage(std::string_view plain, platform::CipherContext* cipher = nullptr);
// The same under a key text of the caller's (servers choose their own).
std::string SealMessageWith(std::string_view plain, std::string_view keyText,
                            platform::CipherContext* cipher = nullptr);

// The plain text of a sealed envelope, without bytes 0x00..0x20 at either end. Raises the errors of
// MessageField and DecryptString (a text that is not an envelope fails with EReadError).
std::string UnsealMessage(std::string_view text, platform::CipherContext* cipher = nullptr);

}  // namespace zelnet
