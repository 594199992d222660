/* The envelope, integer and sealing rules are restated here from the protocol's definition, not
 * shared with the client library: the dissector reads what was sent, whoever sent it. */
#include "tools/dissector/zelnet-decode.h"

#include <gcrypt.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#define ZELNET_FILL 0x41
#define ZELNET_END 0x24
#define ZELNET_BLOCK 16
#define ZELNET_MAX_KEY_NUMBER 98

static void* zelnet_alloc(zelnet_arena_t* arena, size_t size) {
  return arena->alloc(arena->context, size == 0 ? 1 : size);
}

static char* zelnet_strndup(zelnet_arena_t* arena, const void* bytes, size_t length) {
  char* copy = (char*)zelnet_alloc(arena, length + 1);
  if (length > 0) memcpy(copy, bytes, length);
  copy[length] = 0;
  return copy;
}

static const char* zelnet_printf(zelnet_arena_t* arena, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

static const char* zelnet_printf(zelnet_arena_t* arena, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const int length = vsnprintf(NULL, 0, format, args);
  va_end(args);
  if (length < 0) return "";
  char* text = (char*)zelnet_alloc(arena, (size_t)length + 1);
  va_start(args, format);
  vsnprintf(text, (size_t)length + 1, format, args);
  va_end(args);
  return text;
}

const char* zelnet_printable(zelnet_arena_t* arena, const void* bytes, size_t length) {
  static const char digits[] = "0123456789ABCDEF";
  const uint8_t* in = (const uint8_t*)bytes;
  char* out = (char*)zelnet_alloc(arena, length * 4 + 1);
  size_t n = 0;
  for (size_t i = 0; i < length; ++i) {
    if (in[i] >= 0x20 && in[i] <= 0x7e && in[i] != '\\') {
      out[n++] = (char)in[i];
    } else {
      out[n++] = '\\';
      out[n++] = 'x';
      out[n++] = digits[in[i] >> 4];
      out[n++] = digits[in[i] & 0x0f];
    }
  }
  out[n] = 0;
  return out;
}

static const char* zelnet_field_printable(zelnet_arena_t* arena, const zelnet_field_t* f) {
  return zelnet_printable(arena, f->value, (size_t)f->length);
}

#define ZELNET_KIND_TEXT(Name, text, label) text,
const char* const zelnet_kind_texts[ZELNET_KIND_COUNT] = {ZELNET_REQUEST_KINDS(ZELNET_KIND_TEXT)};
#undef ZELNET_KIND_TEXT
#define ZELNET_KIND_LABEL(Name, text, label) label,
const char* const zelnet_kind_labels[ZELNET_KIND_COUNT] = {ZELNET_REQUEST_KINDS(ZELNET_KIND_LABEL)};
#undef ZELNET_KIND_LABEL

bool zelnet_kind_is(const char* kind, int id) {
  return kind != NULL && strcmp(kind, zelnet_kind_texts[id]) == 0;
}

/* ---- envelopes --------------------------------------------------------------------------- */

static bool zelnet_blank(uint8_t c) { return c >= 0x01 && c <= 0x20; }

static bool zelnet_is_envelope(const uint8_t* text, int size) {
  return size >= 3 && text[0] == '#' && text[size - 1] == '$';
}

/* Cuts the inside of an envelope into fields: ";" and blanks end a field, a double-quoted field
 * may hold both (a doubled quote stands for one), a zero byte ends the scan. With `open`, a text
 * that begins with "#" but lacks its closing "$" is read as far as it goes. Returns the number
 * of fields (at most `max`); any other text has none. */
static int zelnet_split(zelnet_arena_t* arena, const uint8_t* text, int size, bool open,
                        zelnet_field_t* fields, int max) {
  int end;
  if (zelnet_is_envelope(text, size)) {
    end = size - 2;
  } else if (open && size >= 1 && text[0] == '#') {
    end = size - 1;
  } else {
    return 0;
  }
  const int base = 1;
  const uint8_t* in = text + base;
  const uint8_t* zero = end > 0 ? (const uint8_t*)memchr(in, 0, (size_t)end) : NULL;
  if (zero != NULL) end = (int)(zero - in);
  int count = 0;
  int p = 0;
  while (p < end && zelnet_blank(in[p])) ++p;
  while (p < end && count < max) {
    zelnet_field_t* f = &fields[count];
    f->start = base + p;
    if (in[p] == '"') {
      /* The value is never longer than the rest of the text. */
      char* value = (char*)zelnet_alloc(arena, (size_t)(end - p) + 1);
      int length = 0;
      int q = p + 1;
      bool closed = false;
      while (q < end) {
        if (in[q] == '"') {
          if (q + 1 < end && in[q + 1] == '"') {
            value[length++] = '"';
            q += 2;
            continue;
          }
          closed = true;
          break;
        }
        value[length++] = (char)in[q];
        ++q;
      }
      if (!closed) {
        /* No closing quote: the rest less its last byte, and the scan ends. */
        const int rest = end - (p + 1);
        f->length = rest > 1 ? rest - 1 : 0;
        f->value = zelnet_strndup(arena, in + p + 1, (size_t)f->length);
        f->span = end - p;
        ++count;
        break;
      }
      value[length] = 0;
      f->value = value;
      f->length = length;
      f->span = q + 1 - p;
      p = q + 1;
    } else {
      int q = p;
      while (q < end && !zelnet_blank(in[q]) && in[q] != ';') ++q;
      f->value = zelnet_strndup(arena, in + p, (size_t)(q - p));
      f->length = q - p;
      f->span = q - p;
      p = q;
    }
    ++count;
    while (p < end && zelnet_blank(in[p])) ++p;
    if (p < end && in[p] == ';') {
      if (p == end - 1 && count < max) {
        fields[count].start = base + p + 1;
        fields[count].span = 0;
        fields[count].value = "";
        fields[count].length = 0;
        ++count;
      }
      ++p;
      while (p < end && zelnet_blank(in[p])) ++p;
    }
  }
  return count;
}

static int zelnet_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

/* The protocol's one integer rule: leading spaces, one sign, then "$", "x", "X", "0x" or "0X"
 * and at most eight significant hexadecimal digits (two's complement), or decimal digits within
 * 32 bits; nothing may follow. */
static bool zelnet_str_to_int(const char* s, int length, int32_t* value) {
  int i = 0;
  while (i < length && s[i] == ' ') ++i;
  bool negative = false;
  if (i < length && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  bool hex = false;
  if (i < length && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = true;
    ++i;
  } else if (i + 1 < length && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = true;
    i += 2;
  }
  if (i >= length) return false;
  if (hex) {
    uint32_t bits = 0;
    int significant = 0;
    for (; i < length; ++i) {
      const int d = zelnet_hex_digit(s[i]);
      if (d < 0) return false;
      if (significant > 0 || d != 0) ++significant;
      if (significant > 8) return false;
      bits = (bits << 4) | (uint32_t)d;
    }
    *value = (int32_t)(negative ? 0u - bits : bits);
    return true;
  }
  int64_t magnitude = 0;
  for (; i < length; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    magnitude = magnitude * 10 + (s[i] - '0');
    if (magnitude > INT64_C(2147483648)) return false;
  }
  const int64_t signed_value = negative ? -magnitude : magnitude;
  if (signed_value > INT32_MAX) return false;
  *value = (int32_t)signed_value;
  return true;
}

/* Bytes from hexadecimal digits, two a byte, a single last digit a byte of its own. NULL when a
 * character is not a hexadecimal digit. */
static uint8_t* zelnet_hex_to_bytes(zelnet_arena_t* arena, const char* hex, int length,
                                    int* size) {
  uint8_t* bytes = (uint8_t*)zelnet_alloc(arena, (size_t)(length / 2 + 1));
  int n = 0;
  for (int i = 0; i < length; i += 2) {
    const int high = zelnet_hex_digit(hex[i]);
    if (high < 0) return NULL;
    if (i + 1 < length) {
      const int low = zelnet_hex_digit(hex[i + 1]);
      if (low < 0) return NULL;
      bytes[n++] = (uint8_t)(high * 16 + low);
    } else {
      bytes[n++] = (uint8_t)high;
    }
  }
  *size = n;
  return bytes;
}

/* ---- the frame ------------------------------------------------------------------------- */

static void zelnet_read_layout(zelnet_arena_t* arena, const uint8_t* frame, zelnet_frame_t* out) {
  out->first_byte = frame[0];
  out->no_hash = frame[0] != '#';
  out->end_byte = frame[ZELNET_FRAME_SIZE - 1];
  out->fill_offset = -1;
  const uint8_t* zero = (const uint8_t*)memchr(frame, 0, ZELNET_FRAME_SIZE - 1);
  if (zero == NULL) {
    /* Without a zero byte a receiver takes all 560 bytes, the last one as "$". */
    uint8_t* received = (uint8_t*)zelnet_alloc(arena, ZELNET_FRAME_SIZE);
    memcpy(received, frame, ZELNET_FRAME_SIZE);
    received[ZELNET_FRAME_SIZE - 1] = ZELNET_END;
    out->no_zero = true;
    out->text = received;
    out->text_size = ZELNET_FRAME_SIZE;
    return;
  }
  out->text = frame;
  out->text_size = (int)(zero - frame);
  for (int i = out->text_size + 1; i < ZELNET_FRAME_SIZE - 1; ++i) {
    if (frame[i] != ZELNET_FILL) {
      out->fill_offset = i;
      out->fill_byte = frame[i];
      break;
    }
  }
}

/* True for the decimal form of a number from 0 to 98, as senders draw them. */
static bool zelnet_key_in_range(const zelnet_field_t* key) {
  if (key->length < 1 || key->length > 2) return false;
  for (int i = 0; i < key->length; ++i)
    if (key->value[i] < '0' || key->value[i] > '9') return false;
  if (key->length == 2 && key->value[0] == '0') return false;
  return atoi(key->value) <= ZELNET_MAX_KEY_NUMBER;
}

/* Opens the ciphertext under the key made from the key text. */
static void zelnet_unseal(zelnet_arena_t* arena, zelnet_frame_t* out) {
  int size = 0;
  const uint8_t* stream =
      zelnet_hex_to_bytes(arena, out->cipher.value, out->cipher.length, &size);
  if (stream == NULL) {
    out->failure = "the ciphertext holds a character that is not a hexadecimal digit";
    return;
  }
  if (size < 4) {
    out->failure = "the ciphertext is shorter than its 4-byte length header";
    return;
  }
  out->has_header = true;
  out->header = (uint32_t)stream[0] | (uint32_t)stream[1] << 8 | (uint32_t)stream[2] << 16 |
                (uint32_t)stream[3] << 24;
  const int blocks = size - 4;
  if (blocks == 0 || blocks % ZELNET_BLOCK != 0) {
    out->failure = "the ciphertext is not whole 16-byte blocks after its length header";
    return;
  }
  uint8_t aes_key[ZELNET_BLOCK] = {0};
  memcpy(aes_key, out->key.value,
         (size_t)(out->key.length < ZELNET_BLOCK ? out->key.length : ZELNET_BLOCK));
  uint8_t* plain = (uint8_t*)zelnet_alloc(arena, (size_t)blocks + 1);
  gcry_cipher_hd_t aes = NULL;
  if (gcry_cipher_open(&aes, GCRY_CIPHER_AES128, GCRY_CIPHER_MODE_ECB, 0) != 0 ||
      gcry_cipher_setkey(aes, aes_key, sizeof aes_key) != 0 ||
      gcry_cipher_decrypt(aes, plain, (size_t)blocks, stream + 4, (size_t)blocks) != 0) {
    if (aes != NULL) gcry_cipher_close(aes);
    out->failure = "the cipher library refused the ciphertext";
    return;
  }
  gcry_cipher_close(aes);
  /* Bytes 0x00..0x20 at both ends go: the zero fill of the last block among them. */
  int first = 0, last = blocks;
  while (first < last && plain[first] <= 0x20) ++first;
  while (last > first && plain[last - 1] <= 0x20) --last;
  memmove(plain, plain + first, (size_t)(last - first));
  plain[last - first] = 0;
  out->plain = plain;
  out->plain_size = last - first;
}

void zelnet_read_frame(zelnet_arena_t* arena, const uint8_t* frame, zelnet_frame_t* out) {
  memset(out, 0, sizeof *out);
  zelnet_read_layout(arena, frame, out);
  if (out->no_hash) return; /* receivers drop it unread */
  zelnet_field_t outer[3];
  const int count = zelnet_split(arena, out->text, out->text_size, false, outer, 3);
  if (count < 2) {
    out->failure = zelnet_is_envelope(out->text, out->text_size)
                       ? "it has no ciphertext field"
                       : "the sealed text is not an envelope \"#...$\"";
    return;
  }
  out->has_key = true;
  out->key = outer[0];
  out->cipher = outer[1];
  out->key_in_range = zelnet_key_in_range(&out->key);
  zelnet_unseal(arena, out);
}

const char* zelnet_unread_summary(zelnet_arena_t* arena, const zelnet_frame_t* frame,
                                  const char* asked) {
  const char* what = frame->no_hash ? "without \"#\"" : "that does not unseal";
  if (asked == NULL) return zelnet_printf(arena, "request %s", what);
  return zelnet_printf(arena, "%s → reply %s", asked, what);
}

/* ---- requests -------------------------------------------------------------------------- */

/* "read 0..127", "find NAME", ...: what a request asks, for the Info column. */
static const char* zelnet_request_summary(zelnet_arena_t* arena, const zelnet_request_t* r) {
  const char* kind = r->kind;
  if (zelnet_kind_is(kind, ZELNET_KIND_ID_Find))
    return r->count > 2 ? zelnet_printf(arena, "find %s", zelnet_field_printable(arena, &r->f[2]))
                        : zelnet_kind_labels[ZELNET_KIND_ID_Find];
  const bool read = zelnet_kind_is(kind, ZELNET_KIND_ID_Read);
  if (read || zelnet_kind_is(kind, ZELNET_KIND_ID_Write)) {
    const char* verb = zelnet_kind_labels[read ? ZELNET_KIND_ID_Read : ZELNET_KIND_ID_Write];
    if (r->has_address && r->has_size) {
      if (r->size >= 1)
        return zelnet_printf(arena, "%s %d..%lld", verb, r->address,
                             (long long)r->address + r->size - 1);
      return zelnet_printf(arena, "%s %d, length %d", verb, r->address, r->size);
    }
    return verb;
  }
  for (int id = 0; id < ZELNET_KIND_COUNT; ++id)
    if (zelnet_kind_is(kind, id)) return zelnet_kind_labels[id];
  return kind != NULL
             ? zelnet_printf(arena, "request %s", zelnet_printable(arena, kind, strlen(kind)))
             : "request";
}

/* A login's text, unless shown: the request is shown as its kind and "*", whatever fields,
 * quotes, blanks or zero bytes followed the kind; only the envelope's end is kept. */
static void zelnet_mask_login(zelnet_arena_t* arena, const uint8_t* plain, int size,
                              zelnet_request_t* r) {
  const char* tail = r->open ? "" : (size >= 2 && plain[size - 2] == ';' ? ";$" : "$");
  const char* shown = zelnet_printf(arena, "#%s;*%s", zelnet_kind_texts[ZELNET_KIND_ID_Login], tail);
  r->shown = (const uint8_t*)shown;
  r->shown_size = (int)strlen(shown);
}

void zelnet_read_request(zelnet_arena_t* arena, const uint8_t* plain, int size, bool show_login,
                         zelnet_request_t* out) {
  memset(out, 0, sizeof *out);
  out->open = !zelnet_is_envelope(plain, size) && size >= 1 && plain[0] == '#';
  out->shown = plain;
  out->shown_size = size;
  out->count = zelnet_split(arena, plain, size, true, out->f, ZELNET_MAX_FIELDS);
  if (out->count >= 2) {
    out->kind = zelnet_printf(arena, "%s;%s", out->f[0].value, out->f[1].value);
    out->login = zelnet_kind_is(out->kind, ZELNET_KIND_ID_Login);
  }
  if (out->login && !show_login) {
    zelnet_mask_login(arena, plain, size, out);
    out->count = zelnet_split(arena, out->shown, out->shown_size, true, out->f, ZELNET_MAX_FIELDS);
  }
  const zelnet_field_t* f = out->f;
  const bool write = zelnet_kind_is(out->kind, ZELNET_KIND_ID_Write);
  if ((write || zelnet_kind_is(out->kind, ZELNET_KIND_ID_Read)) && out->count > 3) {
    out->has_address = zelnet_str_to_int(f[2].value, f[2].length, &out->address);
    out->has_size = zelnet_str_to_int(f[3].value, f[3].length, &out->size);
    if (write && out->count > 4)
      out->data = zelnet_hex_to_bytes(arena, f[4].value, f[4].length, &out->data_size);
  }
  out->summary = zelnet_request_summary(arena, out);
}

/* ---- replies --------------------------------------------------------------------------- */

void zelnet_read_reply(zelnet_arena_t* arena, const uint8_t* plain, int size,
                       const char* answered, const char* asked, zelnet_reply_t* out) {
  memset(out, 0, sizeof *out);
  out->count = zelnet_split(arena, plain, size, false, out->f, ZELNET_MAX_FIELDS);
  const zelnet_field_t* f = out->f;
  out->has_status = out->count > 0 && zelnet_str_to_int(f[0].value, f[0].length, &out->status);
  if (!out->has_status) {
    out->summary = zelnet_printf(arena, "%s → no status", asked);
    return;
  }
  const bool answer = out->status == 0 && out->count > 1;
  if (answer && zelnet_kind_is(answered, ZELNET_KIND_ID_HardwareId)) {
    out->has_hwid = true;
    out->summary = zelnet_printf(arena, "%s → %s", asked, zelnet_field_printable(arena, &f[1]));
    return;
  }
  if (answer && zelnet_kind_is(answered, ZELNET_KIND_ID_Read))
    out->data = zelnet_hex_to_bytes(arena, f[1].value, f[1].length, &out->data_size);
  out->summary = zelnet_printf(arena, "%s → status %d", asked, out->status);
}
