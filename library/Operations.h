// What each export does, on a given client: the classic exports pass the library's one client,
// the session exports their own. Every failure leaves its reason in `why`; nothing is thrown.
#pragma once

#include <cstdint>

#include "library/Reason.h"
#include "transport/csocket.h"

namespace zelnet {

// Opens `client` to host:port and sends the connect request: 0, 1 (no connection) or 12.
int32_t ConnectClient(Tclient& client, const char* host, int32_t port, Reason& why) noexcept;
// Closes the client's socket: 0, or 11 when there was none or closing failed.
int32_t CloseClient(Tclient& client, Reason& why) noexcept;

// What a request gave: the export's result code, and whether its frame went out (a session's
// next keep-alive is a period after the last frame, whatever the result).
struct RequestResult {
  int32_t code = 0;
  bool frameSent = false;
};

// A result that came before any frame went out.
inline RequestResult NothingSent(int32_t code) { return {code, false}; }

// The requests. A null client gives 1.
RequestResult FindOn(Tclient* client, const char* text, Reason& why) noexcept;
RequestResult LoginOn(Tclient* client, const char* text, Reason& why) noexcept;
RequestResult HardwareIdOn(Tclient* client, char* dest, Reason& why) noexcept;
RequestResult LogoutOn(Tclient* client, Reason& why) noexcept;
RequestResult ReadOn(Tclient* client, int32_t address, int32_t length, unsigned char* dest,
                     Reason& why) noexcept;
RequestResult WriteOn(Tclient* client, int32_t address, int32_t length, const unsigned char* src,
                      Reason& why) noexcept;

}  // namespace zelnet
