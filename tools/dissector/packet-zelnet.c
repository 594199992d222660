/* Capture dissector for the device server protocol: fixed 560-byte frames over TCP, each carrying
 * a sealed envelope "#key;HEX;$" whose ciphertext is AES-128-ECB under a key made from the key
 * text. The key texts are public, so every frame is shown unsealed, field by field.
 *
 * C against the epan API only. This file is the analyser's side: registration, reassembly, the
 * request/reply link and the tree; zelnet-decode.c reads the bytes. Every string put into the tree
 * comes from there printable, so no output form passes a control byte from the wire on. */
#include <epan/conversation.h>
#include <epan/dissectors/packet-tcp.h>
#include <epan/expert.h>
#include <epan/packet.h>
#include <epan/prefs.h>
#include <epan/proto_data.h>
#include <glib.h>
#include <string.h>
#include <ws_symbol_export.h>
#include <ws_version.h>
#include <wsutil/nstime.h>

#include "tools/dissector/zelnet-decode.h"

#define ZELNET_DEFAULT_PORT 7250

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
static expert_field ei_zelnet_open = EI_INIT;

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

static void* zelnet_packet_alloc(void* pool, size_t size) {
  return wmem_alloc((wmem_allocator_t*)pool, size);
}

static const char* zelnet_shown(packet_info* pinfo, const zelnet_field_t* f) {
  zelnet_arena_t arena = {zelnet_packet_alloc, pinfo->pool};
  return zelnet_printable(&arena, f->value, (size_t)f->length);
}

/* The warnings of the 560-byte layout. */
static void zelnet_add_layout(proto_tree* tree, tvbuff_t* tvb, packet_info* pinfo,
                              const zelnet_frame_t* frame) {
  if (frame->no_hash)
    proto_tree_add_expert_format(tree, pinfo, &ei_zelnet_no_hash, tvb, 0, 1,
                                 "Frame does not begin with \"#\" (0x%02x): a receiver ignores it",
                                 frame->first_byte);
  if (frame->no_zero)
    proto_tree_add_expert(tree, pinfo, &ei_zelnet_no_zero, tvb, 0, ZELNET_FRAME_SIZE - 1);
  if (frame->fill_offset >= 0)
    proto_tree_add_expert_format(tree, pinfo, &ei_zelnet_fill, tvb, frame->fill_offset, 1,
                                 "Fill byte at offset %d is 0x%02x, not 0x41", frame->fill_offset,
                                 frame->fill_byte);
  if (frame->end_byte != '$')
    proto_tree_add_expert_format(tree, pinfo, &ei_zelnet_no_end, tvb, ZELNET_FRAME_SIZE - 1, 1,
                                 "Byte 559 is 0x%02x, not \"$\"", frame->end_byte);
}

/* The sealed envelope's key text and length header, and why it does not unseal. */
static void zelnet_add_envelope(proto_tree* tree, tvbuff_t* tvb, packet_info* pinfo,
                                const zelnet_frame_t* frame) {
  if (frame->has_key) {
    const char* key = zelnet_shown(pinfo, &frame->key);
    proto_tree_add_string(tree, hf_zelnet_key, tvb, frame->key.start, frame->key.span, key);
    if (!frame->key_in_range)
      proto_tree_add_expert_format(tree, pinfo, &ei_zelnet_key_range, tvb, frame->key.start,
                                   frame->key.span, "Key text \"%s\" is not a number from 0 to 98",
                                   key);
  }
  if (frame->has_header)
    proto_tree_add_uint(tree, hf_zelnet_length, tvb, frame->cipher.start,
                        MIN(8, frame->cipher.span), frame->header);
  if (frame->failure != NULL)
    proto_tree_add_expert_format(tree, pinfo, &ei_zelnet_unseal, tvb, 0, frame->text_size,
                                 "Ciphertext does not unseal: %s", frame->failure);
}

/* The plain text as shown, in a data source of its own, with a subtree for its fields. */
static proto_tree* zelnet_add_text(proto_tree* tree, tvbuff_t* tvb, packet_info* pinfo,
                                   const guint8* shown, int size, tvbuff_t** plain_tvb) {
  *plain_tvb = tvb_new_child_real_data(tvb, shown, (guint)size, size);
  add_new_data_source(pinfo, *plain_tvb, "Unsealed text");
  zelnet_arena_t arena = {zelnet_packet_alloc, pinfo->pool};
  proto_item* item = proto_tree_add_string(tree, hf_zelnet_text, *plain_tvb, 0, size,
                                           zelnet_printable(&arena, shown, (size_t)size));
  return proto_item_add_subtree(item, ett_zelnet_text);
}

static void zelnet_add_request(proto_tree* tt, tvbuff_t* plain_tvb, packet_info* pinfo,
                               const zelnet_request_t* r) {
  const zelnet_field_t* f = r->f;
  if (r->kind != NULL) {
    zelnet_arena_t arena = {zelnet_packet_alloc, pinfo->pool};
    proto_tree_add_string(tt, hf_zelnet_kind, plain_tvb, f[0].start,
                          f[1].start + f[1].span - f[0].start,
                          zelnet_printable(&arena, r->kind, strlen(r->kind)));
  }
  if (r->open)
    proto_tree_add_expert(tt, pinfo, &ei_zelnet_open, plain_tvb, 0, r->shown_size);
  if (r->has_address)
    proto_tree_add_int(tt, hf_zelnet_address, plain_tvb, f[2].start, f[2].span, r->address);
  if (r->has_size) proto_tree_add_int(tt, hf_zelnet_size, plain_tvb, f[3].start, f[3].span, r->size);
  if (r->data != NULL)
    proto_tree_add_bytes_with_length(tt, hf_zelnet_data, plain_tvb, f[4].start, f[4].span, r->data,
                                     r->data_size);
  if (r->login && r->count > 2)
    proto_tree_add_string(tt, hf_zelnet_login, plain_tvb, f[2].start, f[2].span,
                          zelnet_shown(pinfo, &f[2]));
}

static void zelnet_add_reply(proto_tree* tt, tvbuff_t* plain_tvb, packet_info* pinfo,
                             const zelnet_exchange_t* exchange, const zelnet_reply_t* r,
                             int size) {
  const zelnet_field_t* f = r->f;
  if (exchange != NULL && exchange->kind != NULL) {
    zelnet_arena_t arena = {zelnet_packet_alloc, pinfo->pool};
    proto_item* item =
        proto_tree_add_string(tt, hf_zelnet_kind, plain_tvb, 0, 0,
                              zelnet_printable(&arena, exchange->kind, strlen(exchange->kind)));
    proto_item_set_generated(item);
  }
  if (!r->has_status) {
    proto_tree_add_expert(tt, pinfo, &ei_zelnet_status, plain_tvb, 0, size);
    return;
  }
  proto_tree_add_int(tt, hf_zelnet_status, plain_tvb, f[0].start, f[0].span, r->status);
  if (r->has_hwid)
    proto_tree_add_string(tt, hf_zelnet_hwid, plain_tvb, f[1].start, f[1].span,
                          zelnet_shown(pinfo, &f[1]));
  if (r->data != NULL)
    proto_tree_add_bytes_with_length(tt, hf_zelnet_data, plain_tvb, f[1].start, f[1].span, r->data,
                                     r->data_size);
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

  /* Throws (a malformed or cut-short packet) unless all 560 bytes were captured. */
  const guint8* bytes = tvb_get_ptr(tvb, 0, ZELNET_FRAME_SIZE);
  zelnet_arena_t arena = {zelnet_packet_alloc, pinfo->pool};
  zelnet_frame_t frame;
  zelnet_read_frame(&arena, bytes, &frame);
  zelnet_add_layout(zt, tvb, pinfo, &frame);
  zelnet_add_envelope(zt, tvb, pinfo, &frame);

  /* A reply answers the oldest request waiting, whether or not it can be read. */
  zelnet_exchange_t* exchange =
      direction == ZELNET_REPLY ? zelnet_track(pinfo, pdu, direction, NULL, NULL) : NULL;
  const char* asked = exchange != NULL ? exchange->summary : "reply";
  const char* summary;
  if (frame.plain == NULL) {
    summary = zelnet_unread_summary(&arena, &frame, direction == ZELNET_REPLY ? asked : NULL);
  } else if (direction == ZELNET_REQUEST) {
    zelnet_request_t request;
    zelnet_read_request(&arena, frame.plain, frame.plain_size, zelnet_show_login, &request);
    tvbuff_t* plain_tvb;
    proto_tree* tt =
        zelnet_add_text(zt, tvb, pinfo, request.shown, request.shown_size, &plain_tvb);
    zelnet_add_request(tt, plain_tvb, pinfo, &request);
    summary = request.summary;
    exchange = zelnet_track(pinfo, pdu, direction, request.kind, summary);
  } else {
    zelnet_reply_t reply;
    zelnet_read_reply(&arena, frame.plain, frame.plain_size,
                      exchange != NULL ? exchange->kind : NULL, asked, &reply);
    tvbuff_t* plain_tvb;
    proto_tree* tt = zelnet_add_text(zt, tvb, pinfo, frame.plain, frame.plain_size, &plain_tvb);
    zelnet_add_reply(tt, plain_tvb, pinfo, exchange, &reply, frame.plain_size);
    summary = reply.summary;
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
      {&ei_zelnet_open,
       {"zelnet.text.open", PI_MALFORMED, PI_WARN,
        "Request text has no closing \"$\": cut at the sender's length limit", EXPFILL}},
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
