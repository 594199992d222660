/* Each set of words the system speaks, once, as an X-macro list: a user defines a macro taking an
 * entry's columns and passes it to the list, which expands it once per entry. C, so that the
 * capture dissector expands the same lists as the library, the emulator and the command-line
 * tool; the Python and C# hosts restate some of them as constants, and tests/tables checks those
 * against these lists.
 *
 * Adding an entry to a list reaches every user that expands it; what the entry means (a request's
 * payload and reply, what a status is answered for) is still written where it is handled. */
#ifndef ZELNET_TRANSPORT_KINDS_H
#define ZELNET_TRANSPORT_KINDS_H

/* The request kinds: X(Name, text, label).
 *   Name   the kind in code: NameKind in transport/Requests.h, Kind::Name in the emulator,
 *          ZELNET_KIND_ID_Name below
 *   text   fields 0 and 1 of the request, the tag "tr", ";" and one digit
 *   label  the kind's word in the emulator's log and --fault-on, and in the dissector's Info column
 * The order is that of the emulator's --fault-on list. */
#define ZELNET_REQUEST_KINDS(X) \
  X(Connect, "tr;8", "connect") \
  X(Find, "tr;0", "find")       \
  X(Login, "tr;1", "login")     \
  X(HardwareId, "tr;2", "hwid") \
  X(Read, "tr;4", "read")       \
  X(Write, "tr;5", "write")     \
  X(Logout, "tr;6", "logout")   \
  X(KeepAlive, "tr;7", "keep-alive")

/* A number for each kind, for C code that indexes its own arrays by kind. */
#define ZELNET_KIND_ID_ENTRY(Name, text, label) ZELNET_KIND_ID_##Name,
enum zelnet_kind_id { ZELNET_REQUEST_KINDS(ZELNET_KIND_ID_ENTRY) ZELNET_KIND_COUNT };
#undef ZELNET_KIND_ID_ENTRY

/* The statuses the emulator answers in field 0 of a reply: X(Name, value, text).
 *   Name   StatusName in the emulator
 *   text   what it means, for the command-line tool's hint after a result
 * 1 and 10..13 are left out: the library gives those its own meanings, so a host could not tell
 * a server's 1 from "no answer". */
#define ZELNET_DEVICE_STATUSES(X)                                              \
  X(Ok, 0, "ok")                                                               \
  /* find: the text is not the device's name */                                \
  X(NotFound, 2, "not the device's name")                                      \
  /* read or write before a successful login on this connection */             \
  X(LoginRequired, 3, "login required")                                        \
  /* login: wrong secret (and any earlier login is dropped) */                 \
  X(LoginRefused, 4, "login refused")                                          \
  /* unknown kind, missing field, not an integer, malformed write data */      \
  X(BadRequest, 5, "bad request")                                              \
  /* address < 0, length outside 1..the largest piece, or beyond the memory */ \
  X(OutOfRange, 6, "out of range")                                             \
  /* write: the memory file could not be saved; memory left unchanged */       \
  X(StorageFailed, 7, "write not saved to the memory file")

/* The events of a trace handler: X(Name, NAME, value, label).
 *   Name   Tclient::TraceEvent::Name
 *   NAME   ZELNET_TRACE_NAME in the public header, which hosts compile against; the library
 *          checks at compile time that its value is `value`
 *   label  the event's word in the command-line tool's --trace lines */
#define ZELNET_TRACE_EVENTS(X)                      \
  X(RequestSent, REQUEST_SENT, 1, "request")        \
  X(ReplyReceived, REPLY_RECEIVED, 2, "reply")      \
  X(KeepAliveSent, KEEPALIVE_SENT, 3, "keep-alive") \
  X(Connected, CONNECTED, 4, "connected")           \
  X(Closed, CLOSED, 5, "closed")                    \
  X(Failure, FAILURE, 6, "failure")

/* The command-line tool's commands: X(Name, word, where, hint).
 *   word   what the user types
 *   where  ZELNET_CLI_BOTH (the command line and the shell), ZELNET_CLI_LINE (the command line
 *          only) or ZELNET_CLI_SHELL (shell lines only)
 *   hint   the command's line in the help; {piece}, {memory} and {reads} stand for the
 *          largest piece, the memory size and the reads of a whole dump
 * The order is that of the help. */
#define ZELNET_CLI_BOTH 3
#define ZELNET_CLI_LINE 1
#define ZELNET_CLI_SHELL 2
#define ZELNET_CLI_COMMANDS(X)                                                                   \
  X(Hwid, "hwid", ZELNET_CLI_BOTH, "Print the device's hardware identifier")                     \
  X(Find, "find", ZELNET_CLI_BOTH, "Send the find request with TEXT (the device's name)")        \
  X(Login, "login", ZELNET_CLI_BOTH,                                                             \
    "Log in. The secret comes from the environment variable named by --secret-env, or from a "   \
    "prompt that does not echo it; never from the command line")                                 \
  X(Read, "read", ZELNET_CLI_BOTH,                                                               \
    "Read LEN bytes from ADDR (in pieces of {piece}) and show them")                             \
  X(Write, "write", ZELNET_CLI_BOTH,                                                             \
    "Write bytes at ADDR (in pieces of {piece}): HEX, --as TYPE VALUES, --text TEXT, "           \
    "--file FILE, or - for stdin")                                                               \
  X(Dump, "dump", ZELNET_CLI_BOTH,                                                               \
    "Show all {memory} bytes ({reads} reads of {piece}) as a hex dump, or save them raw")        \
  X(Load, "load", ZELNET_CLI_BOTH,                                                               \
    "Write a file into memory in pieces of {piece}, then read it back")                          \
  X(Logout, "logout", ZELNET_CLI_BOTH, "Send the logout request")                                \
  X(Connect, "connect", ZELNET_CLI_SHELL,                                                        \
    "Connect to HOST (and PORT, default that of the shell), closing any connection")             \
  X(Disconnect, "disconnect", ZELNET_CLI_SHELL, "Close the connection")                          \
  X(Shell, "shell", ZELNET_CLI_LINE,                                                             \
    "Read commands from standard input, one a line, over one connection (with line editing and " \
    "history on a terminal); the keep-alive runs while it waits")                                \
  X(Demo, "demo", ZELNET_CLI_LINE,                                                               \
    "Start the emulator zelnet-devsim on a free loopback port and run a whole session")          \
  X(Decode, "decode", ZELNET_CLI_LINE,                                                           \
    "Unseal one sealed text \"#KEY;HEX;$\" or one frame given in hexadecimal and print the "     \
    "plain envelope; nothing is sent")

#endif /* ZELNET_TRANSPORT_KINDS_H */
