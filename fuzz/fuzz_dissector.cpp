// The capture dissector's decoder (tools/dissector/zelnet-decode.c, the code the plugin runs) on
// arbitrary bytes: as a whole frame, as a plain request and reply, and sealed by the library into a
// frame, as a login too. Beyond not faulting: every field lies inside its text, every text for
// display is printable, the decoder opens what the library sealed, and a login never shows its
// text unless asked to.
#include <gcrypt.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/FuzzCheck.h"
#include "include/ZelNetClient.h"
#include "tools/dissector/zelnet-decode.h"
#include "transport/Frame.h"
#include "transport/NetProtocol.h"
#include "transport/Requests.h"

using namespace zelnet;

namespace {

// Everything the decoder allocates in one input, released at its end.
class Arena {
 public:
  Arena() : arena_{&Allocate, this} {}
  zelnet_arena_t* Get() { return &arena_; }

 private:
  static void* Allocate(void* self, std::size_t size) {
    auto& blocks = static_cast<Arena*>(self)->blocks_;
    blocks.push_back(std::make_unique<unsigned char[]>(size));
    return blocks.back().get();
  }
  zelnet_arena_t arena_;
  std::vector<std::unique_ptr<unsigned char[]>> blocks_;
};

// Printable ASCII, and in replies the arrow "→" between what was asked and what came back.
void CheckShown(const char* text) {
  FUZZ_CHECK(text != nullptr);
  const std::string_view arrow = "\xE2\x86\x92";
  for (std::string_view rest(text); !rest.empty();) {
    if (rest.substr(0, arrow.size()) == arrow) {
      rest.remove_prefix(arrow.size());
      continue;
    }
    FUZZ_CHECK(rest[0] >= 0x20 && rest[0] <= 0x7e);
    rest.remove_prefix(1);
  }
}

void CheckFields(const zelnet_field_t* f, int count, int size) {
  FUZZ_CHECK(count >= 0 && count <= ZELNET_MAX_FIELDS);
  for (int i = 0; i < count; ++i) {
    FUZZ_CHECK(f[i].start >= 0 && f[i].span >= 0 && f[i].start + f[i].span <= size);
    FUZZ_CHECK(f[i].length >= 0 && f[i].length <= f[i].span);
    FUZZ_CHECK(std::strlen(f[i].value) == static_cast<std::size_t>(f[i].length));
  }
}

// A login's text shown as "*": the request is its kind, "*" and the envelope's end.
void CheckMasked(const zelnet_request_t& r) {
  const std::string_view shown(reinterpret_cast<const char*>(r.shown), r.shown_size);
  FUZZ_CHECK(shown == "#tr;1;*" || shown == "#tr;1;*$" || shown == "#tr;1;*;$");
  FUZZ_CHECK(r.count >= 3 && std::string_view(r.f[2].value) == "*");
}

void ReadRequest(const uint8_t* plain, int size) {
  for (const bool showLogin : {false, true}) {
    Arena arena;
    zelnet_request_t r;
    zelnet_read_request(arena.Get(), plain, size, showLogin, &r);
    CheckFields(r.f, r.count, r.shown_size);
    CheckShown(r.summary);
    FUZZ_CHECK(r.login == zelnet_kind_is(r.kind, ZELNET_KIND_ID_Login));
    if (r.login && !showLogin) CheckMasked(r);
    if (!r.login || showLogin) FUZZ_CHECK(r.shown == plain && r.shown_size == size);
    if (r.data != nullptr) FUZZ_CHECK(r.count > 4 && r.data_size <= r.f[4].length);
  }
}

void ReadReply(const uint8_t* plain, int size) {
  for (const char* answered : {static_cast<const char*>(nullptr),
                               zelnet_kind_texts[ZELNET_KIND_ID_HardwareId],
                               zelnet_kind_texts[ZELNET_KIND_ID_Read],
                               zelnet_kind_texts[ZELNET_KIND_ID_Login]}) {
    Arena arena;
    zelnet_reply_t r;
    zelnet_read_reply(arena.Get(), plain, size, answered, "hwid", &r);
    CheckFields(r.f, r.count, size);
    CheckShown(r.summary);
    if (r.has_hwid) FUZZ_CHECK(r.count > 1 && r.status == 0);
    if (r.data != nullptr) FUZZ_CHECK(r.count > 1 && r.data_size <= r.f[1].length);
  }
}

void ReadFrame(const uint8_t* bytes, zelnet_frame_t& frame, Arena& arena) {
  zelnet_read_frame(arena.Get(), bytes, &frame);
  FUZZ_CHECK(frame.text_size >= 0 && frame.text_size <= ZELNET_FRAME_SIZE);
  if (frame.has_key) {
    CheckFields(&frame.key, 1, frame.text_size);
    CheckFields(&frame.cipher, 1, frame.text_size);
  }
  FUZZ_CHECK((frame.plain == nullptr) == (frame.no_hash || frame.failure != nullptr));
  CheckShown(zelnet_unread_summary(arena.Get(), &frame, nullptr));
  CheckShown(zelnet_unread_summary(arena.Get(), &frame, "hwid"));
  if (frame.plain == nullptr) return;
  FUZZ_CHECK(frame.plain_size >= 0 && frame.plain[frame.plain_size] == 0);
  ReadRequest(frame.plain, frame.plain_size);
  ReadReply(frame.plain, frame.plain_size);
}

std::string Trimmed(std::string_view text) { return fuzz::Trimmed(text); }

// `plain` sealed by the library under a key drawn from the input, then read by the decoder.
void RoundTrip(std::string_view plain, std::size_t seed, bool login) {
  Frame frame;
  const std::string key = std::to_string(seed % 99);
  BuildFrame(SealMessageWith(plain, key), frame);
  Arena arena;
  zelnet_frame_t read;
  ReadFrame(reinterpret_cast<const uint8_t*>(frame.data()), read, arena);
  FUZZ_CHECK(read.key_in_range && !read.no_zero && read.fill_offset < 0);
  // An empty plain text seals into the length header alone, with no block to open.
  FUZZ_CHECK((read.plain == nullptr) == plain.empty());
  if (plain.empty()) return;
  FUZZ_CHECK(read.header == plain.size());
  FUZZ_CHECK(std::string_view(reinterpret_cast<const char*>(read.plain), read.plain_size) ==
             Trimmed(plain));
  if (!login) return;
  zelnet_request_t r;
  zelnet_read_request(arena.Get(), read.plain, read.plain_size, false, &r);
  FUZZ_CHECK(r.login && std::string_view(r.summary) == "login");
  CheckMasked(r);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  gcry_check_version(nullptr);
  gcry_control(GCRYCTL_INITIALIZATION_FINISHED, 0);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // The bytes as a frame: a short input is a frame whose rest never arrived (read as fill).
  uint8_t bytes[ZELNET_FRAME_SIZE];
  std::memset(bytes, FrameFill, sizeof bytes);
  bytes[ZELNET_FRAME_SIZE - 1] = FrameEnd;
  std::memcpy(bytes, data, size < sizeof bytes ? size : sizeof bytes);
  {
    Arena arena;
    zelnet_frame_t frame;
    ReadFrame(bytes, frame, arena);
  }

  const int plainSize = static_cast<int>(size < 4 * ZELNET_FRAME_SIZE ? size : 4 * ZELNET_FRAME_SIZE);
  ReadRequest(data, plainSize);
  ReadReply(data, plainSize);

  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (size <= MaxPlainText) RoundTrip(text, size, false);
  // The login request a host sends with this text: cut to the 255 characters of the limit.
  RoundTrip(BuildMessage(LoginKind, text).substr(0, ZELNET_TEXT_LIMIT), size, true);
  return 0;
}
