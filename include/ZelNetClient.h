/*
 * ZelNetClient: work with one device behind a remote TCP device server.
 *
 * One connection at a time. Call every function from the thread that called ZelNetConnect, one
 * call at a time; while the connection is idle a keep-alive goes out every 40 seconds:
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
  ZELNET_ERR_ARGUMENTS = 10, /* ZelNetRead / ZelNetWrite: address or length out of range */
  ZELNET_ERR_NOT_OPEN = 11,  /* ZelNetDisConnect: no open socket, or closing failed */
  ZELNET_ERR_REFUSED = 12,   /* ZelNetConnect: connected, but the server did not accept (no "10") */
  ZELNET_ERR_EXCHANGE = 13   /* the exchange failed; the connection was closed */
};

/* Size of the device memory and the most one read or write may cover. */
#define ZELNET_MEMORY_SIZE 1024
#define ZELNET_MAX_PIECE 128
/* ZelNetGetHardwareID writes at most this many bytes, the terminating zero included. */
#define ZELNET_HWID_BUFFER 252
/* ZelNetFind, ZelNetLogin, ZelNetGetHardwareID and ZelNetLogout send at most this many characters
 * of request and read at most this many of the reply. */
#define ZELNET_TEXT_LIMIT 255

/* Replaces any earlier connection (closed without notice), connects to host (dotted IPv4 or a name)
 * on port within 5 seconds and sends the connect request.
 * 0: accepted. 1: port above 65535, null host, or no connection. 12: connected but not accepted. */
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

#ifdef __cplusplus
}
#endif

#endif /* ZELNETCLIENT_H */
