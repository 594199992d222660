/* Capture dissector for the device server protocol: fixed 560-byte frames over TCP, each carrying
 * a sealed envelope "#key;HEX;$" whose ciphertext is AES-128-ECB under a key made from the key
 * text. The key texts are public, so every frame is shown unsealed, field by field.
 *
 * C against the epan API only; the envelope, integer and sealing rules are restated here from the
 * protocol's definition, not shared with the client library. */
#include <epan/conversation.h>
#include <epan/dissectors/packet-tcp.h>
#include <epan/expert.h>
#include <epan/packet.h>
#include <epan/prefs.h>
#include <epan/proto_data.h>
#include <epan/strutil.h>
#include <gcrypt.h>
#include <glib.h>
#include <stdlib.h>
#include <string.h>
#include <ws_symbol_export.h>
#include <ws_version.h>
#include <wsutil/nstime.h>

#include "transport/Kinds.h"

#define ZELNET_FRAME_SIZE 560
#define ZELNET_DEFAULT_PORT 7250
#define ZELNET_FILL 0x41
#define ZELNET_END 0x24
#define ZELNET_MAX_FIELDS 8
#define ZELNET_BLOCK 16
#define ZELNET_MAX_KEY_NUMBER 98

WS_DLL_PUBLIC_DEF const gchar plugin_version[] = "1.0.0";
WS_DLL_PUBLIC_DEF const int plugin_want_major = WIRESHARK_VERSION_MAJOR;
WS_DLL_PUBLIC_DEF const int plugin_want_minor = WIRESHARK_VERSION_MINOR;
WS_DLL_PUBLIC void plugin_register(void);

static int proto_zelnet = -1;
static int hf_zelnet_key = -1;
static int hf_zelnet_length = -1;
static int hf_zelnet_text = -1;
static int hf_zelnet_kind = -1;
static int hf_zelnet_direction = -1;
static int hf_zelnet_status = -1;
static int hf_zelnet_address = -1;
static int hf_zelnet_size = -1;
static int hf_zelnet_data = -1;
static int hf_zelnet_hwid = -1;
static int hf_zelnet_login = -1;
static int hf_zelnet_reply_in = -1;
static int hf_zelnet_request_in = -1;
static int hf_zelnet_time = -1;

static gint ett_zelnet = -1;
static gint ett_zelnet_text = -1;

static expert_field ei_zelnet_no_hash = EI_INIT;
static expert_field ei_zelnet_no_zero = EI_INIT;
static expert_field ei_zelnet_fill = EI_INIT;
static expert_field ei_zelnet_no_end = EI_INIT;
static expert_field ei_zelnet_unseal = EI_INIT;
static expert_field ei_zelnet_key_range = EI_INIT;
static expert_field ei_zelnet_status = EI_INIT;

static gboolean zelnet_show_login = FALSE;
static dissector_handle_t zelnet_handle;

/* Which PDU of the current packet is being dissected: the key of its per-packet data. */
static guint32 zelnet_pdu_index;

enum { ZELNET_REQUEST = 0, ZELNET_REPLY = 1 };
static const value_string zelnet_direction_vals[] = {
    {ZELNET_REQUEST, "request"},
    {ZELNET_REPLY, "reply"},
    {0, NULL},
};

/* One exchange: a request and the reply that answered it. */
typedef struct {
  guint32 request_frame;
  guint32 reply_frame;
  nstime_t request_time;
  const char* kind;    /* "tr;4" and the like, in file scope */
  const char* summary; /* "read 0..127", in file scope */
} zelnet_exchange_t;

/* Per TCP conversation: requests still waiting for their reply, oldest first. */
typedef struct {
  wmem_list_t* waiting;
} zelnet_conversation_t;

/* ---- envelopes --------------------------------------------------------------------------- */

/* A field of an envelope: where it lies in the text (for a quoted field, the quotes included)
 * and its value. */
typedef struct {
  int start;
  int span;
  const char* value;
  int length;
} zelnet_field_t;

static gboolean zelnet_blank(guint8 c) { return c >= 0x01 && c <= 0x20; }

static gboolean zelnet_is_envelope(const guint8* text, int size) {
  return size >= 3 && text[0] == '#' && text[size - 1] == '$';
}

/* Cuts the inside of an envelope into fields: ";" and blanks end a field, a double-quoted field
 * may hold both (a doubled quote stands for one), a zero byte ends the scan. Returns the number
 * of fields (at most `max`); a text that is not an envelope has none. */
static int zelnet_split(wmem_allocator_t* scope, const guint8* text, int size,
                        zelnet_field_t* fields, int max) {
  if (!zelnet_is_envelope(text, size)) return 0;
  const int base = 1;
  const guint8* in = text + base;
  int end = size - 2;
  const guint8* zero = memchr(in, 0, (size_t)end);
  if (zero != NULL) end = (int)(zero - in);
  int count = 0;
  int p = 0;
  while (p < end && zelnet_blank(in[p])) ++p;
  while (p < end && count < max) {
    zelnet_field_t* f = &fields[count];
    f->start = base + p;
    if (in[p] == '"') {
      wmem_strbuf_t* value = wmem_strbuf_new(scope, "");
      int q = p + 1;
      gboolean closed = FALSE;
      while (q < end) {
        if (in[q] == '"') {
          if (q + 1 < end && in[q + 1] == '"') {
            wmem_strbuf_append_c(value, '"');
            q += 2;
            continue;
          }
          closed = TRUE;
          break;
        }
        wmem_strbuf_append_c(value, (gchar)in[q]);
        ++q;
      }
      if (!closed) {
        /* No closing quote: the rest less its last byte, and the scan ends. */
        const int rest = end - (p + 1);
        f->value =
            rest > 1 ? (const char*)wmem_strndup(scope, (const char*)in + p + 1, (size_t)(rest - 1))
                     : "";
        f->length = rest > 1 ? rest - 1 : 0;
        f->span = end - p;
        ++count;
        break;
      }
      f->value = wmem_strbuf_get_str(value);
      f->length = (int)wmem_strbuf_get_len(value);
      f->span = q + 1 - p;
      p = q + 1;
    } else {
      int q = p;
      while (q < end && !zelnet_blank(in[q]) && in[q] != ';') ++q;
      f->value = (const char*)wmem_strndup(scope, (const char*)in + p, (size_t)(q - p));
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
static gboolean zelnet_str_to_int(const char* s, int length, gint32* value) {
  int i = 0;
  while (i < length && s[i] == ' ') ++i;
  gboolean negative = FALSE;
  if (i < length && (s[i] == '-' || s[i] == '+')) negative = s[i++] == '-';
  gboolean hex = FALSE;
  if (i < length && (s[i] == '$' || s[i] == 'x' || s[i] == 'X')) {
    hex = TRUE;
    ++i;
  } else if (i + 1 < length && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
    hex = TRUE;
    i += 2;
  }
  if (i >= length) return FALSE;
  if (hex) {
    guint32 bits = 0;
    int significant = 0;
    for (; i < length; ++i) {
      const int d = zelnet_hex_digit(s[i]);
      if (d < 0) return FALSE;
      if (significant > 0 || d != 0) ++significant;
      if (significant > 8) return FALSE;
      bits = (bits << 4) | (guint32)d;
    }
    *value = (gint32)(negative ? 0u - bits : bits);
    return TRUE;
  }
  gint64 magnitude = 0;
  for (; i < length; ++i) {
    if (s[i] < '0' || s[i] > '9') return FALSE;
    magnitude = magnitude * 10 + (s[i] - '0');
    if (magnitude > G_GINT64_CONSTANT(2147483648)) return FALSE;
  }
  const gint64 signed_value = negative ? -magnitude : magnitude;
  if (signed_value > G_MAXINT32) return FALSE;
  *value = (gint32)signed_value;
  return TRUE;
}

/* Bytes from hexadecimal digits, two a byte, a single last digit a byte of its own. NULL when a
 * character is not a hexadecimal digit. */
static guint8* zelnet_hex_to_bytes(wmem_allocator_t* scope, const char* hex, int length,
                                   int* size) {
  guint8* bytes = (guint8*)wmem_alloc(scope, (size_t)(length / 2 + 1));
  int n = 0;
  for (int i = 0; i < length; i += 2) {
    const int high = zelnet_hex_digit(hex[i]);
    if (high < 0) return NULL;
    if (i + 1 < length) {
      const int low = zelnet_hex_digit(hex[i + 1]);
      if (low < 0) return NULL;
      bytes[n++] = (guint8)(high * 16 + low);
    } else {
      bytes[n++] = (guint8)high;
    }
  }
  *size = n;
  return bytes;
}

/* ---- unsealing ------------------------------------------------------------------------- */

typedef struct {
  const char* failure; /* NULL when unsealed */
  gboolean has_header;
  guint32 header; /* the plain byte count the sender wrote */
  guint8* plain;  /* trimmed plain text, zero-terminated */
  int plain_size;
} zelnet_unsealed_t;

/* Opens field 1 (the ciphertext) under the key made from field 0 (the key text). */
static void zelnet_unseal(wmem_allocator_t* scope, const zelnet_field_t* key,
                          const zelnet_field_t* cipher, zelnet_unsealed_t* out) {
  memset(out, 0, sizeof *out);
  int size = 0;
  const guint8* stream = zelnet_hex_to_bytes(scope, cipher->value, cipher->length, &size);
  if (stream == NULL) {
    out->failure = "the ciphertext holds a character that is not a hexadecimal digit";
    return;
  }
  if (size < 4) {
    out->failure = "the ciphertext is shorter than its 4-byte length header";
    return;
  }
  out->has_header = TRUE;
  out->header = (guint32)stream[0] | (guint32)stream[1] << 8 | (guint32)stream[2] << 16 |
                (guint32)stream[3] << 24;
  const int blocks = size - 4;
  if (blocks == 0 || blocks % ZELNET_BLOCK != 0) {
    out->failure = "the ciphertext is not whole 16-byte blocks after its length header";
    return;
  }
  guint8 aes_key[ZELNET_BLOCK] = {0};
  memcpy(aes_key, key->value, (size_t)MIN(key->length, ZELNET_BLOCK));
  guint8* plain = (guint8*)wmem_alloc(scope, (size_t)blocks + 1);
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

/* True for the decimal form of a number from 0 to 98, as senders draw them. */
static gboolean zelnet_key_in_range(const zelnet_field_t* key) {
  if (key->length < 1 || key->length > 2) return FALSE;
  for (int i = 0; i < key->length; ++i)
    if (key->value[i] < '0' || key->value[i] > '9') return FALSE;
  if (key->length == 2 && key->value[0] == '0') return FALSE;
  return atoi(key->value) <= ZELNET_MAX_KEY_NUMBER;
}

/* ---- request kinds ----------------------------------------------------------------------- */

/* Fields 0 and 1 of each kind's requests, and its word, by ZELNET_KIND_ID_*. */
#define ZELNET_KIND_TEXT(Name, text, label) text,
static const char* const zelnet_kind_texts[ZELNET_KIND_COUNT] = {
    ZELNET_REQUEST_KINDS(ZELNET_KIND_TEXT)};
#define ZELNET_KIND_LABEL(Name, text, label) label,
static const char* const zelnet_kind_labels[ZELNET_KIND_COUNT] = {
    ZELNET_REQUEST_KINDS(ZELNET_KIND_LABEL)};

static gboolean zelnet_kind_is(const char* kind, int id) {
  return kind != NULL && strcmp(kind, zelnet_kind_texts[id]) == 0;
}

/* "read 0..127", "find NAME", ...: what a request asks, for the Info column. */
static const char* zelnet_summary(wmem_allocator_t* scope, const char* kind,
                                  const zelnet_field_t* f, int count) {
  if (zelnet_kind_is(kind, ZELNET_KIND_ID_Find))
    return count > 2 ? wmem_strdup_printf(
                           scope, "find %s",
                           format_text(scope, (const guchar*)f[2].value, (size_t)f[2].length))
                     : "find";
  if (zelnet_kind_is(kind, ZELNET_KIND_ID_Read) || zelnet_kind_is(kind, ZELNET_KIND_ID_Write)) {
    const char* verb =
        zelnet_kind_labels[zelnet_kind_is(kind, ZELNET_KIND_ID_Read) ? ZELNET_KIND_ID_Read
                                                                     : ZELNET_KIND_ID_Write];
    gint32 address = 0, size = 0;
    if (count > 3 && zelnet_str_to_int(f[2].value, f[2].length, &address) &&
        zelnet_str_to_int(f[3].value, f[3].length, &size)) {
      if (size >= 1)
        return wmem_strdup_printf(scope, "%s %d..%" G_GINT64_FORMAT, verb, address,
                                  (gint64)address + size - 1);
      return wmem_strdup_printf(scope, "%s %d, length %d", verb, address, size);
    }
    return verb;
  }
  for (int id = 0; id < ZELNET_KIND_COUNT; ++id)
    if (zelnet_kind_is(kind, id)) return zelnet_kind_labels[id];
  return kind != NULL ? wmem_strdup_printf(scope, "request %s",
                                           format_text(scope, (const guchar*)kind, strlen(kind)))
                      : "request";
}

/* ---- the frame ------------------------------------------------------------------------- */

static zelnet_conversation_t* zelnet_conversation(packet_info* pinfo) {
  conversation_t* conversation = find_or_create_conversation(pinfo);
  zelnet_conversation_t* state =
      (zelnet_conversation_t*)conversation_get_proto_data(conversation, proto_zelnet);
  if (state == NULL) {
    state = wmem_new0(wmem_file_scope(), zelnet_conversation_t);
    state->waiting = wmem_list_new(wmem_file_scope());
    conversation_add_proto_data(conversation, proto_zelnet, state);
  }
  return state;
}

/* The layout of the 560 bytes: sealed text, a zero byte, fill 0x41, "$" at 559. Returns the
 * length of the sealed text as the receiver takes it (up to the first zero byte, else all 560
 * bytes). */
static int zelnet_check_layout(tvbuff_t* tvb, packet_info* pinfo, proto_tree* tree) {
  const guint8* frame = tvb_get_ptr(tvb, 0, ZELNET_FRAME_SIZE);
  if (frame[0] != '#')
    proto_tree_add_expert_format(tree, pinfo, &ei_zelnet_no_hash, tvb, 0, 1,
                                 "Frame does not begin with \"#\" (0x%02x): a receiver ignores it",
                                 frame[0]);
  const guint8* zero = memchr(frame, 0, ZELNET_FRAME_SIZE - 1);
  int text_size = ZELNET_FRAME_SIZE;
  if (zero == NULL) {
    proto_tree_add_expert(tree, pinfo, &ei_zelnet_no_zero, tvb, 0, ZELNET_FRAME_SIZE - 1);
  } else {
    text_size = (int)(zero - frame);
    for (int i = text_size + 1; i < ZELNET_FRAME_SIZE - 1; ++i) {
      if (frame[i] != ZELNET_FILL) {
        proto_tree_add_expert_format(tree, pinfo, &ei_zelnet_fill, tvb, i, 1,
                                     "Fill byte at offset %d is 0x%02x, not 0x41", i, frame[i]);
        break;
      }
    }
  }
  if (frame[ZELNET_FRAME_SIZE - 1] != ZELNET_END)
    proto_tree_add_expert_format(tree, pinfo, &ei_zelnet_no_end, tvb, ZELNET_FRAME_SIZE - 1, 1,
                                 "Byte 559 is 0x%02x, not \"$\"", frame[ZELNET_FRAME_SIZE - 1]);
  return text_size;
}

/* The plain text as shown: a login request's text is replaced by "*" unless the preference
 * shows login texts. */
static const guint8* zelnet_shown_text(wmem_allocator_t* scope, const guint8* plain, int size,
                                       const zelnet_field_t* f, int count, int* shown_size) {
  *shown_size = size;
  if (zelnet_show_login || count < 3) return plain;
  const gboolean ends_empty = size >= 2 && plain[size - 2] == ';';
  wmem_strbuf_t* shown = wmem_strbuf_new(scope, "");
  wmem_strbuf_append_len(shown, (const gchar*)plain, (gsize)f[2].start);
  wmem_strbuf_append(shown, ends_empty ? "*;$" : "*$");
  *shown_size = (int)wmem_strbuf_get_len(shown);
  return (const guint8*)wmem_strbuf_get_str(shown);
}

static void zelnet_add_link(proto_tree* tree, tvbuff_t* tvb, packet_info* pinfo,
                            const zelnet_exchange_t* exchange, int direction) {
  proto_item* item;
  if (direction == ZELNET_REQUEST) {
    if (exchange->reply_frame != 0) {
      item = proto_tree_add_uint(tree, hf_zelnet_reply_in, tvb, 0, 0, exchange->reply_frame);
      proto_item_set_generated(item);
    }
    return;
  }
  item = proto_tree_add_uint(tree, hf_zelnet_request_in, tvb, 0, 0, exchange->request_frame);
  proto_item_set_generated(item);
  nstime_t delta;
  nstime_delta(&delta, &pinfo->abs_ts, &exchange->request_time);
  item = proto_tree_add_time(tree, hf_zelnet_time, tvb, 0, 0, &delta);
  proto_item_set_generated(item);
}

/* On the first pass a request joins its conversation's waiting list (keep-alives are never
 * answered) and a reply takes the oldest request waiting; later passes find what it stored. */
static zelnet_exchange_t* zelnet_track(packet_info* pinfo, guint32 pdu, int direction,
                                       const char* kind, const char* summary) {
  if (PINFO_FD_VISITED(pinfo))
    return (zelnet_exchange_t*)p_get_proto_data(wmem_file_scope(), pinfo, proto_zelnet, pdu);
  zelnet_conversation_t* state = zelnet_conversation(pinfo);
  zelnet_exchange_t* exchange = NULL;
  if (direction == ZELNET_REQUEST) {
    exchange = wmem_new0(wmem_file_scope(), zelnet_exchange_t);
    exchange->request_frame = pinfo->num;
    exchange->request_time = pinfo->abs_ts;
    exchange->kind = kind != NULL ? wmem_strdup(wmem_file_scope(), kind) : NULL;
    exchange->summary = wmem_strdup(wmem_file_scope(), summary);
    if (!zelnet_kind_is(kind, ZELNET_KIND_ID_KeepAlive)) wmem_list_append(state->waiting, exchange);
  } else {
    wmem_list_frame_t* oldest = wmem_list_head(state->waiting);
    if (oldest == NULL) return NULL;
    exchange = (zelnet_exchange_t*)wmem_list_frame_data(oldest);
    wmem_list_remove_frame(state->waiting, oldest);
    exchange->reply_frame = pinfo->num;
  }
  p_add_proto_data(wmem_file_scope(), pinfo, proto_zelnet, pdu, exchange);
  return exchange;
}

static int dissect_zelnet_frame(tvbuff_t* tvb, packet_info* pinfo, proto_tree* tree,
                                void* data _U_) {
  const guint32 pdu = zelnet_pdu_index++;
  const int direction = pinfo->match_uint == pinfo->srcport && pinfo->match_uint != pinfo->destport
                            ? ZELNET_REPLY
                            : ZELNET_REQUEST;
  proto_item* root = proto_tree_add_item(tree, proto_zelnet, tvb, 0, ZELNET_FRAME_SIZE, ENC_NA);
  proto_tree* zt = proto_item_add_subtree(root, ett_zelnet);
  proto_item* item = proto_tree_add_uint(zt, hf_zelnet_direction, tvb, 0, 0, (guint32)direction);
  proto_item_set_generated(item);

  const int text_size = zelnet_check_layout(tvb, pinfo, zt);
  const guint8* sealed = tvb_get_ptr(tvb, 0, text_size);
  guint8* received = NULL;
  if (text_size == ZELNET_FRAME_SIZE) {
    /* Without a zero byte a receiver takes all 560 bytes, the last one as "$". */
    received = (guint8*)wmem_memdup(pinfo->pool, sealed, ZELNET_FRAME_SIZE);
    received[ZELNET_FRAME_SIZE - 1] = ZELNET_END;
    sealed = received;
  }

  /* A reply answers the oldest request waiting, whether or not it can be read. */
  zelnet_exchange_t* exchange =
      direction == ZELNET_REPLY ? zelnet_track(pinfo, pdu, direction, NULL, NULL) : NULL;
  const char* asked = exchange != NULL ? exchange->summary : "reply";
  const char* summary = NULL;
  const char* kind = NULL;
  zelnet_unsealed_t unsealed = {0};
  zelnet_field_t outer[3];
  const gboolean ignored = sealed[0] != '#';
  if (ignored) {
    /* Receivers drop such a frame unread; its warning says so. */
    summary = direction == ZELNET_REQUEST
                  ? "request without \"#\""
                  : wmem_strdup_printf(pinfo->pool, "%s → reply without \"#\"", asked);
  } else {
    const int outer_count = zelnet_split(pinfo->pool, sealed, text_size, outer, 3);
    if (outer_count < 2) {
      unsealed.failure = zelnet_is_envelope(sealed, text_size)
                             ? "it has no ciphertext field"
                             : "the sealed text is not an envelope \"#...$\"";
    } else {
      proto_tree_add_string(zt, hf_zelnet_key, tvb, outer[0].start, outer[0].span, outer[0].value);
      if (!zelnet_key_in_range(&outer[0]))
        proto_tree_add_expert_format(
            zt, pinfo, &ei_zelnet_key_range, tvb, outer[0].start, outer[0].span,
            "Key text \"%s\" is not a number from 0 to 98",
            format_text(pinfo->pool, (const guchar*)outer[0].value, (size_t)outer[0].length));
      zelnet_unseal(pinfo->pool, &outer[0], &outer[1], &unsealed);
      if (unsealed.has_header)
        proto_tree_add_uint(zt, hf_zelnet_length, tvb, outer[1].start, MIN(8, outer[1].span),
                            unsealed.header);
    }
  }

  if (unsealed.failure != NULL) {
    proto_tree_add_expert_format(zt, pinfo, &ei_zelnet_unseal, tvb, 0, text_size,
                                 "Ciphertext does not unseal: %s", unsealed.failure);
    summary = direction == ZELNET_REQUEST
                  ? "request that does not unseal"
                  : wmem_strdup_printf(pinfo->pool, "%s → reply that does not unseal", asked);
  } else if (!ignored) {
    zelnet_field_t f[ZELNET_MAX_FIELDS];
    int count =
        zelnet_split(pinfo->pool, unsealed.plain, unsealed.plain_size, f, ZELNET_MAX_FIELDS);
    if (direction == ZELNET_REQUEST && count >= 2)
      kind = wmem_strdup_printf(pinfo->pool, "%s;%s", f[0].value, f[1].value);

    const guint8* shown = unsealed.plain;
    int shown_size = unsealed.plain_size;
    const gboolean login =
        direction == ZELNET_REQUEST && zelnet_kind_is(kind, ZELNET_KIND_ID_Login);
    if (login) {
      shown = zelnet_shown_text(pinfo->pool, unsealed.plain, unsealed.plain_size, f, count,
                                &shown_size);
      if (shown != unsealed.plain)
        count = zelnet_split(pinfo->pool, shown, shown_size, f, ZELNET_MAX_FIELDS);
    }
    tvbuff_t* plain_tvb = tvb_new_child_real_data(tvb, shown, (guint)shown_size, shown_size);
    add_new_data_source(pinfo, plain_tvb, "Unsealed text");
    proto_item* text_item =
        proto_tree_add_item(zt, hf_zelnet_text, plain_tvb, 0, shown_size, ENC_ASCII);
    proto_tree* tt = proto_item_add_subtree(text_item, ett_zelnet_text);

    if (direction == ZELNET_REQUEST) {
      if (kind != NULL)
        proto_tree_add_string(tt, hf_zelnet_kind, plain_tvb, f[0].start,
                              f[1].start + f[1].span - f[0].start, kind);
      gint32 value = 0;
      if ((zelnet_kind_is(kind, ZELNET_KIND_ID_Read) ||
           zelnet_kind_is(kind, ZELNET_KIND_ID_Write)) &&
          count > 3) {
        if (zelnet_str_to_int(f[2].value, f[2].length, &value))
          proto_tree_add_int(tt, hf_zelnet_address, plain_tvb, f[2].start, f[2].span, value);
        if (zelnet_str_to_int(f[3].value, f[3].length, &value))
          proto_tree_add_int(tt, hf_zelnet_size, plain_tvb, f[3].start, f[3].span, value);
        int size = 0;
        const guint8* bytes = zelnet_kind_is(kind, ZELNET_KIND_ID_Write) && count > 4
                                  ? zelnet_hex_to_bytes(pinfo->pool, f[4].value, f[4].length, &size)
                                  : NULL;
        if (bytes != NULL)
          proto_tree_add_bytes_with_length(tt, hf_zelnet_data, plain_tvb, f[4].start, f[4].span,
                                           bytes, size);
      }
      if (login && count > 2)
        proto_tree_add_string(tt, hf_zelnet_login, plain_tvb, f[2].start, f[2].span, f[2].value);
      summary = zelnet_summary(pinfo->pool, kind, f, count);
    }

    if (direction == ZELNET_REQUEST) exchange = zelnet_track(pinfo, pdu, direction, kind, summary);

    if (direction == ZELNET_REPLY) {
      if (exchange != NULL && exchange->kind != NULL) {
        item = proto_tree_add_string(tt, hf_zelnet_kind, plain_tvb, 0, 0, exchange->kind);
        proto_item_set_generated(item);
      }
      gint32 status = 0;
      if (count > 0 && zelnet_str_to_int(f[0].value, f[0].length, &status)) {
        proto_tree_add_int(tt, hf_zelnet_status, plain_tvb, f[0].start, f[0].span, status);
        const char* answered = exchange != NULL ? exchange->kind : NULL;
        if (status == 0 && count > 1 && zelnet_kind_is(answered, ZELNET_KIND_ID_HardwareId)) {
          proto_tree_add_string(tt, hf_zelnet_hwid, plain_tvb, f[1].start, f[1].span, f[1].value);
          summary = wmem_strdup_printf(
              pinfo->pool, "%s → %s", asked,
              format_text(pinfo->pool, (const guchar*)f[1].value, (size_t)f[1].length));
        } else {
          int size = 0;
          const guint8* bytes =
              status == 0 && count > 1 && zelnet_kind_is(answered, ZELNET_KIND_ID_Read)
                  ? zelnet_hex_to_bytes(pinfo->pool, f[1].value, f[1].length, &size)
                  : NULL;
          if (bytes != NULL)
            proto_tree_add_bytes_with_length(tt, hf_zelnet_data, plain_tvb, f[1].start, f[1].span,
                                             bytes, size);
          summary = wmem_strdup_printf(pinfo->pool, "%s → status %d", asked, status);
        }
      } else {
        proto_tree_add_expert(tt, pinfo, &ei_zelnet_status, plain_tvb, 0, shown_size);
        summary = wmem_strdup_printf(pinfo->pool, "%s → no status", asked);
      }
    }
  }
  if (exchange != NULL) zelnet_add_link(zt, tvb, pinfo, exchange, direction);

  proto_item_append_text(root, ", %s: %s", direction == ZELNET_REQUEST ? "Request" : "Reply",
                         summary);
  col_append_sep_str(pinfo->cinfo, COL_INFO, ", ", summary);
  return ZELNET_FRAME_SIZE;
}

static guint zelnet_frame_length(packet_info* pinfo _U_, tvbuff_t* tvb _U_, int offset _U_,
                                 void* data _U_) {
  return ZELNET_FRAME_SIZE;
}

static int dissect_zelnet(tvbuff_t* tvb, packet_info* pinfo, proto_tree* tree, void* data) {
  col_set_str(pinfo->cinfo, COL_PROTOCOL, "ZelNet");
  col_clear(pinfo->cinfo, COL_INFO);
  zelnet_pdu_index = 0;
  tcp_dissect_pdus(tvb, pinfo, tree, TRUE, ZELNET_FRAME_SIZE, zelnet_frame_length,
                   dissect_zelnet_frame, data);
  return tvb_captured_length(tvb);
}

/* ---- registration ---------------------------------------------------------------------- */

static void proto_register_zelnet(void) {
  static hf_register_info hf[] = {
      {&hf_zelnet_key,
       {"Key text", "zelnet.key", FT_STRING, BASE_NONE, NULL, 0x0,
        "Field 0 of the sealed envelope: the text the AES key is made from", HFILL}},
      {&hf_zelnet_length,
       {"Plain length", "zelnet.length", FT_UINT32, BASE_DEC, NULL, 0x0,
        "Byte count of the plain text, from the ciphertext's header", HFILL}},
      {&hf_zelnet_text,
       {"Plain text", "zelnet.text", FT_STRING, BASE_NONE, NULL, 0x0, "The unsealed envelope",
        HFILL}},
      {&hf_zelnet_kind,
       {"Kind", "zelnet.kind", FT_STRING, BASE_NONE, NULL, 0x0,
        "Request kind (on a reply: the kind of the request it answers)", HFILL}},
      {&hf_zelnet_direction,
       {"Direction", "zelnet.direction", FT_UINT8, BASE_DEC, VALS(zelnet_direction_vals), 0x0,
        "Request (to the server port) or reply (from it)", HFILL}},
      {&hf_zelnet_status,
       {"Status", "zelnet.status", FT_INT32, BASE_DEC, NULL, 0x0, "Field 0 of a reply", HFILL}},
      {&hf_zelnet_address,
       {"Address", "zelnet.address", FT_INT32, BASE_DEC, NULL, 0x0,
        "First memory address of a read or write", HFILL}},
      {&hf_zelnet_size,
       {"Size", "zelnet.size", FT_INT32, BASE_DEC, NULL, 0x0, "Number of bytes of a read or write",
        HFILL}},
      {&hf_zelnet_data,
       {"Data", "zelnet.data", FT_BYTES, BASE_NONE, NULL, 0x0,
        "Bytes written, or bytes a read gave back", HFILL}},
      {&hf_zelnet_hwid,
       {"Hardware identifier", "zelnet.hwid", FT_STRING, BASE_NONE, NULL, 0x0, NULL, HFILL}},
      {&hf_zelnet_login,
       {"Login text", "zelnet.login", FT_STRING, BASE_NONE, NULL, 0x0,
        "Shown only with the preference \"show login texts\"; \"*\" otherwise", HFILL}},
      {&hf_zelnet_reply_in,
       {"Reply in", "zelnet.reply_in", FT_FRAMENUM, BASE_NONE, FRAMENUM_TYPE(FT_FRAMENUM_RESPONSE),
        0x0, "The frame that answers this request", HFILL}},
      {&hf_zelnet_request_in,
       {"Request in", "zelnet.request_in", FT_FRAMENUM, BASE_NONE,
        FRAMENUM_TYPE(FT_FRAMENUM_REQUEST), 0x0, "The request this reply answers", HFILL}},
      {&hf_zelnet_time,
       {"Response time", "zelnet.time", FT_RELATIVE_TIME, BASE_NONE, NULL, 0x0,
        "Time from the request to this reply", HFILL}},
  };
  static gint* ett[] = {&ett_zelnet, &ett_zelnet_text};
  static ei_register_info ei[] = {
      {&ei_zelnet_no_hash,
       {"zelnet.layout.no_hash", PI_MALFORMED, PI_WARN, "Frame does not begin with \"#\"",
        EXPFILL}},
      {&ei_zelnet_no_zero,
       {"zelnet.layout.no_zero", PI_MALFORMED, PI_WARN, "No zero byte ends the sealed text",
        EXPFILL}},
      {&ei_zelnet_fill,
       {"zelnet.layout.fill", PI_MALFORMED, PI_WARN, "Fill byte is not 0x41", EXPFILL}},
      {&ei_zelnet_no_end,
       {"zelnet.layout.no_end", PI_MALFORMED, PI_WARN, "Byte 559 is not \"$\"", EXPFILL}},
      {&ei_zelnet_unseal,
       {"zelnet.unseal", PI_MALFORMED, PI_WARN, "Ciphertext does not unseal", EXPFILL}},
      {&ei_zelnet_key_range,
       {"zelnet.key.range", PI_PROTOCOL, PI_WARN, "Key text is not a number from 0 to 98",
        EXPFILL}},
      {&ei_zelnet_status,
       {"zelnet.status.invalid", PI_PROTOCOL, PI_WARN, "Reply has no integer status in field 0",
        EXPFILL}},
  };

  proto_zelnet = proto_register_protocol("ZelNet device server protocol", "ZelNet", "zelnet");
  proto_register_field_array(proto_zelnet, hf, array_length(hf));
  proto_register_subtree_array(ett, array_length(ett));
  expert_register_field_array(expert_register_protocol(proto_zelnet), ei, array_length(ei));

  module_t* module = prefs_register_protocol(proto_zelnet, NULL);
  prefs_register_bool_preference(
      module, "show_login", "Show login texts",
      "Show the text of login requests (the secret). Off: it is shown as \"*\", in the login "
      "field and in the plain text alike",
      &zelnet_show_login);

  zelnet_handle = register_dissector("zelnet", dissect_zelnet, proto_zelnet);
}

static void proto_reg_handoff_zelnet(void) {
  /* Adds the "TCP port" preference and the Decode As entry. */
  dissector_add_uint_with_preference("tcp.port", ZELNET_DEFAULT_PORT, zelnet_handle);
}

void plugin_register(void) {
  static proto_plugin plugin;
  plugin.register_protoinfo = proto_register_zelnet;
  plugin.register_handoff = proto_reg_handoff_zelnet;
  proto_register_plugin(&plugin);
}
