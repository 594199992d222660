/*
 * A minimal host of ZelNetClient: connects, logs in, reads the device's hardware identifier and the
 * first 16 bytes of its memory, prints them and disconnects.
 *
 *   host HOST PORT
 *
 * The login secret, when the device server wants one, comes from the environment variable
 * ZELNET_SECRET. A host that stays connected longer than 40 seconds must also let the keep-alive
 * run (see ZelNetClient.h); this one is done long before.
 */
#include <stdio.h>
#include <stdlib.h>

#include "ZelNetClient.h"

/* One line for a failed call: what was asked, its result and the library's reason for it. */
static int Failed(const char* what, int32_t result) {
  char why[256];
  ZelNetLastErrorText(why, (int32_t)sizeof why);
  fprintf(stderr, "%s: result %d: %s\n", what, (int)result, why);
  ZelNetDisConnect();
  return 1;
}

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s HOST PORT\n", argv[0]);
    return 2;
  }
  const char* secret = getenv("ZELNET_SECRET");
  char id[ZELNET_HWID_BUFFER];
  unsigned char bytes[16];
  int32_t result = ZelNetConnect(argv[1], (int32_t)atoi(argv[2]));
  if (result != ZELNET_OK) return Failed("connect", result);
  result = ZelNetLogin(secret != NULL ? secret : "");
  if (result != ZELNET_OK) return Failed("login", result);
  result = ZelNetGetHardwareID(id);
  if (result != ZELNET_OK) return Failed("hardware identifier", result);
  result = ZelNetRead(0, (int32_t)sizeof bytes, bytes);
  if (result != ZELNET_OK) return Failed("read", result);

  printf("hardware identifier: %s\n", id);
  printf("memory 0..15:");
  for (size_t i = 0; i < sizeof bytes; ++i) printf(" %02X", bytes[i]);
  printf("\n");
  ZelNetDisConnect();
  return 0;
}
