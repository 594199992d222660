/* The request kinds as C string literals, so that C code (the capture dissector) shares them with
 * transport/Requests.h, which is where C++ code takes them from. */
#ifndef ZELNET_TRANSPORT_KINDS_H
#define ZELNET_TRANSPORT_KINDS_H

#define ZELNET_KIND_FIND "tr;0"
#define ZELNET_KIND_LOGIN "tr;1"
#define ZELNET_KIND_HARDWARE_ID "tr;2"
#define ZELNET_KIND_READ "tr;4"
#define ZELNET_KIND_WRITE "tr;5"
#define ZELNET_KIND_LOGOUT "tr;6"
#define ZELNET_KIND_KEEP_ALIVE "tr;7"
#define ZELNET_KIND_CONNECT "tr;8"

#endif /* ZELNET_TRANSPORT_KINDS_H */
