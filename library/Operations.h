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

// The requests. A null client gives 1.
int32_t FindOn(Tclient* client, const char* text, Reason& why) noexcept;
int32_t LoginOn(Tclient* client, const char* text, Reason& why) noexcept;
int32_t HardwareIdOn(Tclient* client, char* dest, Reason& why) noexcept;
int32_t LogoutOn(Tclient* client, Reason& why) noexcept;
int32_t ReadOn(Tclient* client, int32_t address, int32_t length, unsigned char* dest,
               Reason& why) noexcept;
int32_t WriteOn(Tclient* client, int32_t address, int32_t length, const unsigned char* src,
                Reason& why) noexcept;

}  // namespace zelnet
