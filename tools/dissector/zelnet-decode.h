/* The dissector's reading of a frame, as plain C fed bytes: the 560-byte layout, the sealed
 * envelope, the plain request or reply, the login mask and the texts shown for them. It knows
 * nothing of the analyser (packet-zelnet.c puts what it finds into the tree), so the fuzz target
 * fuzz/fuzz_dissector.cpp drives exactly the code the plugin runs.
 *
 * Every text a function here returns for display is printable ASCII: a byte outside 0x20..0x7E,
 * and the backslash, is written "\xNN". Field values (zelnet_field_t) keep the bytes as sent. */
#ifndef ZELNET_DISSECTOR_DECODE_H
#define ZELNET_DISSECTOR_DECODE_H

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include "transport/Kinds.h"

#ifdef __cplusplus
extern "C" {
#endif

#define ZELNET_FRAME_SIZE 560
#define ZELNET_MAX_FIELDS 8

/* Where the decoder's memory comes from. `alloc` never returns NULL; the owner releases
 * everything at once (the analyser's packet scope, the fuzz target's run). */
typedef struct {
  void* (*alloc)(void* context, size_t size);
  void* context;
} zelnet_arena_t;

/* A field of an envelope: where it lies in the text (for a quoted field, the quotes included)
 * and its value, zero-terminated. */
typedef struct {
  int start;
  int span;
  const char* value;
  int length;
} zelnet_field_t;

/* A frame as a receiver takes it, and what the plain text is once unsealed. */
typedef struct {
  /* The layout: a sealed text, a zero byte, fill 0x41, "$" at 559. */
  uint8_t first_byte;
  bool no_hash;     /* the first byte is not "#": receivers ignore the frame */
  bool no_zero;     /* no zero byte: the text runs over all 560 bytes, the last taken as "$" */
  int fill_offset;  /* first fill byte that is not 0x41, or -1 */
  uint8_t fill_byte;
  uint8_t end_byte; /* byte 559 as sent */
  const uint8_t* text; /* the sealed text as received (byte 559 as "$" without a zero byte) */
  int text_size;       /* up to the first zero byte, else 560; 0 when the frame begins with one */

  /* The envelope, when the first byte is "#": field 0 the key text, field 1 the ciphertext. */
  bool has_key;
  zelnet_field_t key;
  zelnet_field_t cipher;
  bool key_in_range; /* the decimal form of a number from 0 to 98 */
  bool has_header;
  uint32_t header;     /* the plain byte count the sender wrote */
  const char* failure; /* why it does not unseal; NULL when it did, or was not tried */
  const uint8_t* plain; /* trimmed plain text, zero-terminated; NULL unless unsealed */
  int plain_size;
} zelnet_frame_t;

/* A request's plain text. */
typedef struct {
  const char* kind; /* fields 0 and 1 as "tr;4"; NULL with fewer than two fields */
  bool login;
  bool open; /* begins with "#" but does not end with "$": cut at the text limit */
  /* The text shown: the plain text, a login's text replaced by "*" unless shown. */
  const uint8_t* shown;
  int shown_size;
  zelnet_field_t f[ZELNET_MAX_FIELDS]; /* fields of `shown` */
  int count;
  bool has_address, has_size;
  int32_t address, size;
  const uint8_t* data; /* a write's bytes (field 4); NULL when absent or not hexadecimal */
  int data_size;
  const char* summary; /* "read 0..127", "find NAME", "login", ... */
} zelnet_request_t;

/* A reply's plain text, read as the answer to a request of kind `answered` (NULL: unknown). */
typedef struct {
  zelnet_field_t f[ZELNET_MAX_FIELDS];
  int count;
  bool has_status;
  int32_t status;
  bool has_hwid;       /* field 1 of a status-0 answer to the hardware identifier request */
  const uint8_t* data; /* field 1 of a status-0 answer to a read, as bytes */
  int data_size;
  const char* summary; /* "ASKED → status 0", "ASKED → ZN-0001", "ASKED → no status" */
} zelnet_reply_t;

/* Reads the 560 bytes at `frame`: the layout always, the envelope and the plain text when the
 * frame begins with "#". */
void zelnet_read_frame(zelnet_arena_t* arena, const uint8_t* frame, zelnet_frame_t* out);

/* Reads an unsealed request; `show_login` keeps a login's text, otherwise everything after its
 * kind is shown as "*". */
void zelnet_read_request(zelnet_arena_t* arena, const uint8_t* plain, int size, bool show_login,
                         zelnet_request_t* out);

/* Reads an unsealed reply to a request of kind `answered` whose summary was `asked`. */
void zelnet_read_reply(zelnet_arena_t* arena, const uint8_t* plain, int size,
                       const char* answered, const char* asked, zelnet_reply_t* out);

/* The summary of a frame that was not read: `asked` is the summary of the request a reply
 * answers (NULL for a request). */
const char* zelnet_unread_summary(zelnet_arena_t* arena, const zelnet_frame_t* frame,
                                  const char* asked);

/* `length` bytes as printable ASCII (see above), zero-terminated. */
const char* zelnet_printable(zelnet_arena_t* arena, const void* bytes, size_t length);

/* Fields 0 and 1 of each kind's requests ("tr;4") and its word ("read"), by ZELNET_KIND_ID_*. */
extern const char* const zelnet_kind_texts[ZELNET_KIND_COUNT];
extern const char* const zelnet_kind_labels[ZELNET_KIND_COUNT];

/* True when `kind` (NULL: none) is the kind ZELNET_KIND_ID_* `id`. */
bool zelnet_kind_is(const char* kind, int id);

#ifdef __cplusplus
}
#endif

#endif /* ZELNET_DISSECTOR_DECODE_H */
