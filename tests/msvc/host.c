/*
 * A host built as a Visual Studio project builds one, for the MSVC ABI, but with no C runtime at
 * all: clang for *-pc-windows-msvc, -ffreestanding, linked by lld-link with /nodefaultlib (and
 * /SAFESEH on x86) against ZelNetClient.lib and a kernel32 import library of five functions. It
 * shows that the import library links as MSVC's linker takes it, and that the DLL behind it
 * answers: it checks the loaded library's version, connects, logs in, reads the hardware
 * identifier and a range of memory and compares both with what it was told to expect.
 *
 *   host HOST PORT HWID HEXBYTES      (the login secret, if any, in ZELNET_SECRET)
 *
 * Exit status 0 when everything matched, 1 when something did not (one line on standard output
 * says what), 2 for a wrong command line.
 */
#include <stddef.h>
#include <stdint.h>

#include "ZelNetClient.h"

/* kernel32, declared here: no Windows SDK headers are needed. */
typedef void* HANDLE;
#define STD_OUTPUT_HANDLE ((uint32_t)-11)
__declspec(dllimport) char* __stdcall GetCommandLineA(void);
__declspec(dllimport) HANDLE __stdcall GetStdHandle(uint32_t which);
__declspec(dllimport) int __stdcall WriteFile(HANDLE file, const void* data, uint32_t size,
                                              uint32_t* written, void* overlapped);
__declspec(dllimport) uint32_t __stdcall GetEnvironmentVariableA(const char* name, char* value,
                                                                 uint32_t size);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(uint32_t code);

/* The compiler may turn loops and initialisers into calls of these even when freestanding. */
void* memset(void* dest, int value, size_t size) {
  unsigned char* d = (unsigned char*)dest;
  while (size-- > 0) *d++ = (unsigned char)value;
  return dest;
}
void* memcpy(void* dest, const void* src, size_t size) {
  unsigned char* d = (unsigned char*)dest;
  const unsigned char* s = (const unsigned char*)src;
  while (size-- > 0) *d++ = *s++;
  return dest;
}

static size_t Length(const char* text) {
  size_t n = 0;
  while (text[n] != '\0') ++n;
  return n;
}

static int Same(const char* a, const char* b) {
  while (*a != '\0' && *a == *b) ++a, ++b;
  return *a == *b;
}

static void Say(const char* text) {
  uint32_t written = 0;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, (uint32_t)Length(text), &written, NULL);
}

static __declspec(noreturn) void Fail(const char* what, int32_t result) {
  char digits[12];
  char* p = digits + sizeof digits;
  uint32_t value = (uint32_t)(result < 0 ? -result : result);
  *--p = '\0';
  do *--p = (char)('0' + value % 10); while ((value /= 10) != 0);
  if (result < 0) *--p = '-';
  Say("FAIL: ");
  Say(what);
  Say(": result ");
  Say(p);
  Say("\r\n");
  ZelNetDisConnect();
  ExitProcess(1);
}

/* Splits the command line in place into at most max words; the program's own name (possibly
 * quoted) is the first. Returns the number of words. */
static int Words(char* line, char** words, int max) {
  int count = 0;
  while (*line != '\0' && count < max) {
    while (*line == ' ' || *line == '\t') ++line;
    if (*line == '\0') break;
    if (*line == '"') {
      words[count++] = ++line;
      while (*line != '\0' && *line != '"') ++line;
    } else {
      words[count++] = line;
      while (*line != '\0' && *line != ' ' && *line != '\t') ++line;
    }
    if (*line != '\0') *line++ = '\0';
  }
  return count;
}

static int Hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void HostMain(void) {
  char* words[6];
  unsigned char want[ZELNET_MAX_PIECE];
  unsigned char got[ZELNET_MAX_PIECE];
  char id[ZELNET_HWID_BUFFER];
  char secret[ZELNET_TEXT_LIMIT + 1];
  int32_t port = 0;
  int32_t length = 0;
  int32_t result;
  const char* version;

  if (Words(GetCommandLineA(), words, 6) != 5) {
    Say("usage: host HOST PORT HWID HEXBYTES\r\n");
    ExitProcess(2);
  }
  for (const char* d = words[2]; *d >= '0' && *d <= '9'; ++d) port = port * 10 + (*d - '0');
  for (const char* h = words[4]; h[0] != '\0' && h[1] != '\0' && length < ZELNET_MAX_PIECE;
       h += 2) {
    if (Hex(h[0]) < 0 || Hex(h[1]) < 0) {
      Say("usage: HEXBYTES is pairs of hexadecimal digits\r\n");
      ExitProcess(2);
    }
    want[length++] = (unsigned char)(Hex(h[0]) * 16 + Hex(h[1]));
  }

  version = ZelNetVersion();
  if (!Same(version, ZELNET_VERSION_STRING)) {
    Say("FAIL: the DLL is version ");
    Say(version);
    Say(", the header " ZELNET_VERSION_STRING "\r\n");
    ExitProcess(1);
  }
  /* The newest export links through the import library too: without a session it gives 1. */
  result = ZelNetSessionSetTimeouts(0, 1000, 1000);
  if (result != ZELNET_ERR_NO_ANSWER) Fail("set timeouts without a session", result);
  result = ZelNetConnect(words[1], port);
  if (result != ZELNET_OK) Fail("connect", result);
  if (GetEnvironmentVariableA("ZELNET_SECRET", secret, sizeof secret) >= sizeof secret)
    secret[0] = '\0';
  result = ZelNetLogin(secret);
  if (result != ZELNET_OK) Fail("login", result);
  result = ZelNetGetHardwareID(id);
  if (result != ZELNET_OK) Fail("hardware identifier", result);
  if (!Same(id, words[3])) {
    Say("FAIL: hardware identifier ");
    Say(id);
    Say("\r\n");
    ExitProcess(1);
  }
  result = ZelNetRead(0, length, got);
  if (result != ZELNET_OK) Fail("read", result);
  for (int32_t i = 0; i < length; ++i)
    if (got[i] != want[i]) Fail("read: a byte differs, at address", i);
  result = ZelNetDisConnect();
  if (result != ZELNET_OK) Fail("disconnect", result);
  Say("ZelNetClient " ZELNET_VERSION_STRING ": hardware identifier and memory as expected\r\n");
  ExitProcess(0);
}
