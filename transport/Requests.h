// The words of the protocol: the kind of every request, its fixed payloads and whole requests, and
// the answer that accepts a connection. The library, the emulator, the test server, the fuzzers and
// the benchmarks all take them from here.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

#include "transport/Kinds.h"

namespace zelnet {

// Field 0 of every request; field 1 is the kind's digit. BuildMessage takes the two as one kind.
inline constexpr std::string_view RequestTag = "tr";

// FindKind, LoginKind, ...: one for each entry of ZELNET_REQUEST_KINDS.
#define ZELNET_KIND_CONSTANT(Name, text, label) inline constexpr std::string_view Name##Kind = text;
ZELNET_REQUEST_KINDS(ZELNET_KIND_CONSTANT)
#undef ZELNET_KIND_CONSTANT

// Every kind with its label, in the order of the list.
struct RequestKindEntry {
  std::string_view text;
  std::string_view label;
};
#define ZELNET_KIND_ENTRY(Name, text, label) RequestKindEntry{text, label},
inline constexpr RequestKindEntry RequestKinds[] = {ZELNET_REQUEST_KINDS(ZELNET_KIND_ENTRY)};
#undef ZELNET_KIND_ENTRY

inline constexpr std::string_view HardwareIdPayload = "guid";
inline constexpr std::string_view LogoutPayload = "close";
// The payload of both connection requests, connect and keep-alive.
inline constexpr std::string_view ConnectionPayload = "conn";

// Every kind is the tag, ";" and one digit, and no two kinds share a digit or a label.
inline constexpr std::size_t KindSize = RequestTag.size() + 2;
static_assert([] {
  for (const RequestKindEntry& entry : RequestKinds) {
    const std::string_view kind = entry.text;
    if (kind.size() != KindSize || kind.substr(0, RequestTag.size()) != RequestTag ||
        kind[RequestTag.size()] != ';' || kind.back() < '0' || kind.back() > '9')
      return false;
    for (const RequestKindEntry& other : RequestKinds)
      if (&other != &entry && (other.text == kind || other.label == entry.label)) return false;
  }
  return true;
}());
// What BuildMessage adds to a payload: "#", the kind, ";" and ";$".
inline constexpr std::size_t EnvelopeOverhead = KindSize + 4;

// Field 0 of the answer that accepts a connection, and the whole answer servers give.
inline constexpr std::string_view ConnectAccepted = "10";
inline constexpr std::string_view ConnectAcceptedNote = "ok";

namespace detail {

// BuildMessage(Kind, Payload) made at compile time, for the fixed requests and answers.
template <const std::string_view& Kind, const std::string_view& Payload>
struct FixedEnvelope {
  static constexpr std::size_t Size = Kind.size() + Payload.size() + 4;
  static constexpr std::array<char, Size> Chars = [] {
    std::array<char, Size> out{};
    std::size_t at = 0;
    out[at++] = '#';
    for (char c : Kind) out[at++] = c;
    out[at++] = ';';
    for (char c : Payload) out[at++] = c;
    out[at++] = ';';
    out[at++] = '$';
    return out;
  }();
  static constexpr std::string_view Text{Chars.data(), Size};
};

}  // namespace detail

inline constexpr std::string_view ConnectRequest =
    detail::FixedEnvelope<ConnectKind, ConnectionPayload>::Text;
inline constexpr std::string_view KeepAliveRequest =
    detail::FixedEnvelope<KeepAliveKind, ConnectionPayload>::Text;
inline constexpr std::string_view ConnectAnswer =
    detail::FixedEnvelope<ConnectAccepted, ConnectAcceptedNote>::Text;

}  // namespace zelnet
