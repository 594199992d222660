/*
 * ZelNetClient: work with devices behind remote TCP device servers.
 *
 * Two ways in. The classic functions (ZelNetConnect ... ZelNetWrite) serve one connection per
 * process. Sessions (ZelNetSessionOpen ... ZelNetSessionErrorText, below) serve one connection
 * each, as many as the host wants, from any threads.
 *
 * Classic functions: one connection at a time. Call every function from the thread that called
 * ZelNetConnect, one call at a time; while the connection is idle a keep-alive goes out every 40
 * seconds:
 *   - Windows: the keep-alive rides on a window timer, so that thread must run a message loop.
 *   - Linux: watch ZelNetKeepAliveFd() in your event loop and call ZelNetKeepAliveDispatch() when
 *     it is readable.
 * Buffers stay the caller's; nothing is kept after a call returns.
 *
 * Every function returns a result code. The library's own codes are below; any other value is the
 * device server's status, passed on unchanged (a server may also send 1, 10, 11, 12 or 13 itself).
 */
#ifndef ZELNETCLIENT_H
#define ZELNETCLIENT_H

#include <stdint.h>

/* The version of this header. ZelNetVersion() gives the version of the library actually loaded,
 * so a host can check the one it got: the same major version is the same set of exports. */
#define ZELNET_VERSION_MAJOR 1
#define ZELNET_VERSION_MINOR 0
#define ZELNET_VERSION_PATCH 0
#define ZELNET_VERSION_STRING "1.0.0"

/* Calling convention of every function: stdcall on 32-bit Windows. */
#if defined(_WIN32)
#define ZELNET_CALL __stdcall
#else
#define ZELNET_CALL
#endif

/* Linkage: exported when building the library, imported (Windows) or default otherwise. */
#if defined(ZELNET_BUILDING_LIBRARY)
#if defined(_WIN32)
#define ZELNET_API
#else
#define ZELNET_API __attribute__((visibility("default")))
#endif
#elif defined(_WIN32)
#define ZELNET_API __declspec(dllimport)
#else
#define ZELNET_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Result codes of the library's own. */
enum {
  ZELNET_OK = 0,             /* done; or the server answered with status 0 */
  ZELNET_ERR_NO_ANSWER = 1,  /* no client, no connection made, frame not sent, or no answer */
  ZELNET_ERR_ARGUMENTS = 10, /* read, write: address or length out of range; a wait out of range */
  ZELNET_ERR_NOT_OPEN = 11,  /* ZelNetDisConnect: no open socket, or closing failed */
  ZELNET_ERR_REFUSED = 12,   /* ZelNetConnect: connected, but the server did not accept (no "10") */
  ZELNET_ERR_EXCHANGE = 13   /* the exchange failed; the connection was closed */
};

/* Size of the device memory and the most one read or write may cover. */
#define ZELNET_MEMORY_SIZE 1024
#define ZELNET_MAX_PIECE 128
/* The port zelnet-devsim listens on and zelnet connects to unless told otherwise. */
#define ZELNET_DEFAULT_PORT 7250
/* The range of ZelNetSessionSetTimeouts's waits, in milliseconds; every other wait is 5 seconds. */
#define ZELNET_MIN_WAIT_MS 100
#define ZELNET_MAX_WAIT_MS 60000
/* ZelNetGetHardwareID writes at most this many bytes, the terminating zero included. */
#define ZELNET_HWID_BUFFER 252
/* ZelNetFind, ZelNetLogin, ZelNetGetHardwareID and ZelNetLogout send at most this many characters
 * of request and read at most this many of the reply. */
#define ZELNET_TEXT_LIMIT 255

/* Replaces any earlier connection (closed without notice), connects to host (dotted IPv4, IPv6 bare
 * or in brackets, or a name whose addresses are tried in turn, overlapping by 250 ms, the first to
 * connect winning) on port within 5 seconds, the name look-up included (on Linux and Windows 8 or
 * later; older Windows cannot bound the look-up), and sends the connect request. The unspecified
 * address in every form (0.0.0.0, ::, ::ffff:0.0.0.0) is refused at once.
 * 0: accepted. 1: port above 65535, null host, or no connection. 12: connected but not accepted.
 * Linux: the keep-alive descriptor is a new one after every call; register it again. */
ZELNET_API int32_t ZELNET_CALL ZelNetConnect(const char* host, int32_t port);

/* Closes the socket; the client stays until the next ZelNetConnect.
 * 0: closed. 1: ZelNetConnect was never called. 11: no open socket, or closing failed. */
ZELNET_API int32_t ZELNET_CALL ZelNetDisConnect(void);

/* Sends the find request with text (null counts as empty; at most 255 characters of request go
 * out). Returns the server's status, or 1 / 13. */
ZELNET_API int32_t ZELNET_CALL ZelNetFind(const char* text);

/* Sends the login request with text, as ZelNetFind does. Returns the server's status, or 1 / 13. */
ZELNET_API int32_t ZELNET_CALL ZelNetLogin(const char* text);

/* Asks for the hardware identifier. dest (at least ZELNET_HWID_BUFFER bytes) holds the empty text
 * at once and the zero-terminated identifier when the status is 0.
 * Returns the server's status, or 1 / 13 (1 also when a status-0 reply carries no identifier). */
ZELNET_API int32_t ZELNET_CALL ZelNetGetHardwareID(char* dest);

/* Sends the logout request; the connection stays open. Returns the server's status, or 1 / 13. */
ZELNET_API int32_t ZELNET_CALL ZelNetLogout(void);

/* Reads length bytes (at most 128, address + length at most 1024) into dest as raw bytes, with no
 * terminating zero. dest[0] is set to 0 at once; the bytes are copied only when all arrived.
 * Returns 0, 10 (arguments), the server's status, or 1 / 13 (1 also for a status-0 reply whose
 * data is missing or malformed; the connection is then closed). */
ZELNET_API int32_t ZELNET_CALL ZelNetRead(int32_t address, int32_t length, unsigned char* dest);

/* Writes length bytes of src (1 to 128, address + length at most 1024).
 * Returns 0, 10 (arguments; also a length of 0 or less), the server's status, or 1 / 13. */
ZELNET_API int32_t ZELNET_CALL ZelNetWrite(int32_t address, int32_t length,
                                           const unsigned char* src);

#if !defined(_WIN32)
/* Linux: the descriptor that becomes readable when a keep-alive is due; -1 without a client. */
ZELNET_API int ZELNET_CALL ZelNetKeepAliveFd(void);

/* Linux: sends the keep-alive if one is due; harmless when none is.
 * 0: done (whether or not one was due). 1: ZelNetConnect was never called. */
ZELNET_API int32_t ZELNET_CALL ZelNetKeepAliveDispatch(void);
#endif

/* The reason for the calling thread's last non-zero result of a classic function (and of a
 * ZelNetSessionOpen that failed, or a session call given a null session), as
 * ZelNetSessionErrorText gives it. The empty text before any failure. */
ZELNET_API int32_t ZELNET_CALL ZelNetLastErrorText(char* dest, int32_t size);

/*
 * Sessions. Each session is a connection of its own, opened and answered as the classic
 * functions are: the same requests on the wire, the same result codes and buffer rules. Calls on
 * different sessions run in parallel; calls on one session from several threads take turns. An
 * idle session sends its keep-alive 40 seconds after its last frame, and every 40 seconds after,
 * from a library thread: no message loop or descriptor is needed. Close every session before
 * unloading the library (on Windows the library then stays loaded until they are closed).
 * At exit a host may close its sessions (and disconnect) from an atexit handler or a global
 * destructor, or leave them open: the library frees nothing such a call could still reach and
 * calls no trace handler while it unloads. After fork() a child may open sessions of its own; a
 * session it inherited shares the parent's socket: its calls give 1 ("the session belongs to the
 * parent process") and the child may only close it (its copy of the socket; nothing is sent and
 * the parent's session goes on). The same holds for the classic connection: the child must not
 * use it, and its ZelNetConnect makes one of its own.
 */
typedef struct ZelNetSession ZelNetSession; /* opaque */

/* Connects to host (a name or dotted IPv4 address) on port within 5 seconds and sends the connect
 * request, as ZelNetConnect does, with its result codes: 0, 1 or 12. On 0 *session is the new
 * session; otherwise *session is NULL and nothing stays open. A null session pointer gives 1. */
ZELNET_API int32_t ZELNET_CALL ZelNetSessionOpen(const char* host, int32_t port,
                                                 ZelNetSession** session);

/* Closes the session's socket, if it is still open (nothing is sent); the session must not be used
 * again. Calls on it from other threads that wait for their turn give 1 ("session closed", from
 * ZelNetLastErrorText) and touch nothing; the call in its exchange, if any, ends first. A call
 * that starts after Close is the host's error; it still gives 1 at once and sends nothing, as long
 * as no later open has reused the closed session. 0; 11 for a null session or one already
 * closed. */
ZELNET_API int32_t ZELNET_CALL ZelNetSessionClose(ZelNetSession* session);

/* The requests, as their classic counterparts (ZelNetFind ... ZelNetWrite) on the session's own
 * connection. A null session gives 1. After a 13 the session's socket is closed and every request
 * gives 1 until the session is closed and a new one opened. */
ZELNET_API int32_t ZELNET_CALL ZelNetSessionFind(ZelNetSession* session, const char* text);
ZELNET_API int32_t ZELNET_CALL ZelNetSessionLogin(ZelNetSession* session, const char* text);
ZELNET_API int32_t ZELNET_CALL ZelNetSessionLogout(ZelNetSession* session);
/* dest: at least ZELNET_HWID_BUFFER bytes. */
ZELNET_API int32_t ZELNET_CALL ZelNetSessionGetHardwareID(ZelNetSession* session, char* dest);
ZELNET_API int32_t ZELNET_CALL ZelNetSessionRead(ZelNetSession* session, int32_t address,
                                                 int32_t length, unsigned char* dest);
ZELNET_API int32_t ZELNET_CALL ZelNetSessionWrite(ZelNetSession* session, int32_t address,
                                                  int32_t length, const unsigned char* src);

/* Sets the session's two waits, in milliseconds, in place of 5 seconds each; the classic functions
 * keep theirs. reply_ms: how long each request waits for its reply ("no reply within 0.5 s").
 * connect_ms: how long each frame may wait to go out on the connection (a server that stopped
 * reading: "frame not sent within 0.5 s"), the keep-alives' included; the session's connect itself
 * happened within ZelNetSessionOpen's 5 seconds. Both hold from the next frame on: a call in its
 * exchange keeps the waits it began with, and this call takes its turn after it, as every call on
 * the session does. 0: set. 10: a value outside ZELNET_MIN_WAIT_MS..ZELNET_MAX_WAIT_MS
 * (100..60000), nothing changed, the reason names the value. 1 for a null session. */
ZELNET_API int32_t ZELNET_CALL ZelNetSessionSetTimeouts(ZelNetSession* session, int32_t connect_ms,
                                                        int32_t reply_ms);

/* Copies a one-line reason for the session's last non-zero result into dest: at most size - 1
 * characters and a terminating zero (nothing when dest is null or size below 1). Returns the length
 * of the whole reason; 0 and the empty text while nothing has failed. A null session gives the
 * calling thread's reason, as ZelNetLastErrorText. Examples: "connection refused by
 * 127.0.0.1:7250", "no address for no.such.host", "no reply within 5 s", "reply could not be
 * unsealed: ...", "device status 3". A reason never holds a text the host sent. */
ZELNET_API int32_t ZELNET_CALL ZelNetSessionErrorText(ZelNetSession* session, char* dest,
                                                      int32_t size);

/*
 * Tracing: what goes over every connection, as it happens, for a host's log.
 * The handler gets the session (NULL for the classic functions), the event and its text, on the
 * thread where the event happens: the thread that made the call, or the library's keep-alive
 * thread for a session's keep-alive (the window timer's or ZelNetKeepAliveDispatch's thread for
 * the classic one). It must return quickly and call no ZelNet function. `text` lives only for the
 * call: the plain envelope (before sealing, after unsealing) for events 1 to 3, the login text
 * shown as "*"; "ADDR:PORT" for 4; empty for 5; the reason for 6. Session pointers only name the
 * session: the events of a ZelNetSessionOpen carry the session it makes, even when it fails, and
 * at event 5 the session may be closing. The keep-alive thread calls the handler after it has let
 * go of the session (so a keep-alive's events may come just after the session was closed), and
 * with no lock of the library held.
 */
enum {
  ZELNET_TRACE_REQUEST_SENT = 1,
  ZELNET_TRACE_REPLY_RECEIVED = 2,
  ZELNET_TRACE_KEEPALIVE_SENT = 3,
  ZELNET_TRACE_CONNECTED = 4, /* text "ADDR:PORT" */
  ZELNET_TRACE_CLOSED = 5,
  ZELNET_TRACE_FAILURE = 6 /* text: the reason */
};
typedef void(ZELNET_CALL* ZelNetTraceHandler)(void* user, ZelNetSession* session, int32_t event,
                                              const char* text);

/* Sets the one handler of the process (with its user pointer), or turns tracing off with NULL.
 * 0; 1 when there is no memory for it. With no handler an event costs one test of a pointer. */
ZELNET_API int32_t ZELNET_CALL ZelNetSetTraceHandler(ZelNetTraceHandler handler, void* user);

/* The loaded library's version, "MAJOR.MINOR.PATCH" (ZELNET_VERSION_STRING of the headers it was
 * built with). Static text: never freed, the same for every call. */
ZELNET_API const char* ZELNET_CALL ZelNetVersion(void);

#ifdef __cplusplus
}
#endif

#endif /* ZELNETCLIENT_H */
