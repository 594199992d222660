// Loading and unloading the DLL as a host would, with LoadLibrary: names, ordinals, unload.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "include/ZelNetClient.h"
#include "tests/support/TestServer.h"

namespace {

using Connect = int32_t(__stdcall*)(const char*, int32_t);

struct Export {
  const char* name;
  WORD ordinal;
};
const Export Exports[] = {
    {"ZelNetLogout", 1},
    {"ZelNetWrite", 2},
    {"ZelNetRead", 3},
    {"ZelNetGetHardwareID", 4},
    {"ZelNetLogin", 5},
    {"ZelNetFind", 6},
    {"ZelNetDisConnect", 7},
    {"ZelNetConnect", 8},
    {"ZelNetSessionOpen", 9},
    {"ZelNetSessionClose", 10},
    {"ZelNetSessionFind", 11},
    {"ZelNetSessionLogin", 12},
    {"ZelNetSessionLogout", 13},
    {"ZelNetSessionGetHardwareID", 14},
    {"ZelNetSessionRead", 15},
    {"ZelNetSessionWrite", 16},
    {"ZelNetSessionErrorText", 17},
    {"ZelNetLastErrorText", 18},
    {"ZelNetSetTraceHandler", 19},
    {"ZelNetSessionSetTimeouts", 20},
    {"ZelNetVersion", 21},
};

FARPROC ByOrdinal(HMODULE module, WORD ordinal) {
  return GetProcAddress(module, reinterpret_cast<LPCSTR>(static_cast<ULONG_PTR>(ordinal)));
}

TEST(Load, EveryExportByNameAndByOrdinal) {
  HMODULE module = LoadLibraryA("ZelNetClient.dll");
  ASSERT_NE(module, nullptr) << GetLastError();
  for (const Export& e : Exports) {
    FARPROC byName = GetProcAddress(module, e.name);
    EXPECT_NE(byName, nullptr) << e.name;
    EXPECT_EQ(byName, ByOrdinal(module, e.ordinal)) << e.name;
  }
  EXPECT_EQ(GetProcAddress(module, "_ZelNetConnect@8"), nullptr) << "decorated names stay inside";
  EXPECT_EQ(GetProcAddress(module, "_ZelNetSessionOpen@12"), nullptr);
  EXPECT_EQ(ByOrdinal(module, 22), nullptr);  // none past the last
  EXPECT_TRUE(FreeLibrary(module));
}

TEST(Load, UnloadClosesTheConnectionWithoutNotice) {
  zelnet::test::TestServer server;
  HMODULE module = LoadLibraryA("ZelNetClient.dll");
  ASSERT_NE(module, nullptr);
  auto connect = reinterpret_cast<Connect>(reinterpret_cast<void*>(ByOrdinal(module, 8)));
  ASSERT_EQ(connect("127.0.0.1", server.Port()), ZELNET_OK);
  ASSERT_TRUE(FreeLibrary(module));
  EXPECT_TRUE(server.WaitForClose(5000));
  EXPECT_EQ(server.Frames().size(), 1u);  // the connect request, nothing after it
  // Loaded again, the library starts from nothing.
  module = LoadLibraryA("ZelNetClient.dll");
  ASSERT_NE(module, nullptr);
  auto disconnect =
      reinterpret_cast<int32_t(__stdcall*)()>(reinterpret_cast<void*>(ByOrdinal(module, 7)));
  EXPECT_EQ(disconnect(), ZELNET_ERR_NO_ANSWER);
  connect = reinterpret_cast<Connect>(reinterpret_cast<void*>(ByOrdinal(module, 8)));
  EXPECT_EQ(connect("127.0.0.1", server.Port()), ZELNET_OK);
  EXPECT_TRUE(FreeLibrary(module));
}

// The version resource, as Explorer and installers read it: the numbers and texts are the
// library's own version, which ZelNetVersion gives too.
TEST(Load, VersionResourceMatchesTheLibrarysVersion) {
  HMODULE module = LoadLibraryA("ZelNetClient.dll");
  ASSERT_NE(module, nullptr);
  char path[MAX_PATH];
  ASSERT_GT(GetModuleFileNameA(module, path, MAX_PATH), 0u);
  using Version = const char*(__stdcall*)();
  const std::string loaded =
      reinterpret_cast<Version>(reinterpret_cast<void*>(ByOrdinal(module, 21)))();
  EXPECT_EQ(loaded, ZELNET_VERSION_STRING);

  DWORD ignored = 0;
  const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
  ASSERT_GT(size, 0u) << "no version resource: " << GetLastError();
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void**>(&fixed), &length));
  ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  const DWORD high = (ZELNET_VERSION_MAJOR << 16) | ZELNET_VERSION_MINOR;
  const DWORD low = ZELNET_VERSION_PATCH << 16;
  EXPECT_EQ(fixed->dwFileVersionMS, high);
  EXPECT_EQ(fixed->dwFileVersionLS, low);
  EXPECT_EQ(fixed->dwProductVersionMS, high);
  EXPECT_EQ(fixed->dwProductVersionLS, low);
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));

  auto text = [&](const char* name) {
    char* value = nullptr;
    UINT chars = 0;
    const std::string key = std::string("\\StringFileInfo\\040904B0\\") + name;
    if (!VerQueryValueA(info.data(), key.c_str(), reinterpret_cast<void**>(&value), &chars) ||
        value == nullptr)
      return std::string("(none)");
    return std::string(value);
  };
  EXPECT_EQ(text("FileVersion"), loaded);
  EXPECT_EQ(text("ProductVersion"), loaded);
  EXPECT_EQ(text("ProductName"), "ZelNetClient");
  EXPECT_EQ(text("OriginalFilename"), "ZelNetClient.dll");
  EXPECT_NE(text("FileDescription"), "(none)");
  EXPECT_TRUE(FreeLibrary(module));
}

using SessionOpen = int32_t(__stdcall*)(const char*, int32_t, void**);
using SessionFind = int32_t(__stdcall*)(void*, const char*);

// FreeLibrary with a session open: the keep-alive thread holds the DLL, so the code it runs stays
// and the process goes on; the session keeps working through the pointers already taken.
TEST(Load, FreeLibraryWithASessionOpenKeepsRunning) {
  zelnet::test::TestServer server;
  HMODULE module = LoadLibraryA("ZelNetClient.dll");
  ASSERT_NE(module, nullptr);
  auto open = reinterpret_cast<SessionOpen>(reinterpret_cast<void*>(ByOrdinal(module, 9)));
  auto find = reinterpret_cast<SessionFind>(reinterpret_cast<void*>(ByOrdinal(module, 11)));
  void* session = nullptr;
  ASSERT_EQ(open("127.0.0.1", server.Port(), &session), 0);
  ASSERT_TRUE(FreeLibrary(module));
  HMODULE still = nullptr;
  EXPECT_TRUE(
      GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT, "ZelNetClient.dll", &still));
  EXPECT_EQ(still, module);
  EXPECT_EQ(find(session, "x"), 0);
  EXPECT_EQ(server.Requests().size(), 2u);
}

}  // namespace
