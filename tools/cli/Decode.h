// `zelnet decode`: the plain envelope of one captured frame, for a quick look without a capture
// analyser. The one command that works below the library's interface, on its transport rules.
#pragma once

#include <iosfwd>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zelnet::cli {

// The text cannot be unsealed: it is a frame a receiver ignores, or its ciphertext is broken.
struct DecodeError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The unsealed text of `input`: a sealed text ("#" key ";" hexadecimal ";$"), or a frame in
// hexadecimal (blanks and line breaks allowed; fewer than 560 bytes read as a receiver reads a
// short frame, the rest fill). Throws UsageError for input that is neither, DecodeError for one
// that does not unseal.
std::string Decode(std::string_view input);

// The plain text with every byte outside 0x20..0x7E as \xNN, so a terminal shows it safely.
std::string Printable(std::string_view text);

// Prints the plain envelope on `out`, or with `json` one object {"command":"decode","ok":...,
// "text":...} (and "error" for a failure); returns the exit status.
int RunDecode(const std::string& input, bool json, std::ostream& out, std::ostream& err);

}  // namespace zelnet::cli
