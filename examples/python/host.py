#!/usr/bin/env python3
"""A minimal host of ZelNetClient through ctypes: connects, logs in, reads the device's hardware
identifier and the first 16 bytes of its memory, prints them and disconnects.

    host.py [--library PATH] HOST PORT

The library is PATH, else the file named by the environment variable ZELNET_LIBRARY, else found by
its usual name (one line on standard error when none can be used). The package in python/ offers
the session functions the same way, with pieces, reasons and asyncio. The login secret, when the device server wants one, comes from ZELNET_SECRET.
"""
import argparse
import ctypes
import os
import sys

HWID_BUFFER = 252  # ZELNET_HWID_BUFFER
OK = 0


def load_library(path):
    if sys.platform == "win32":
        # stdcall on 32-bit Windows; on 64-bit Windows there is one convention and WinDLL is CDLL.
        return ctypes.WinDLL(path or "ZelNetClient.dll")
    return ctypes.CDLL(path or "libZelNetClient.so.1")


def declare(lib):
    i32 = ctypes.c_int32
    signatures = {
        "ZelNetConnect": [ctypes.c_char_p, i32],
        "ZelNetDisConnect": [],
        "ZelNetLogin": [ctypes.c_char_p],
        "ZelNetGetHardwareID": [ctypes.c_char_p],
        "ZelNetRead": [i32, i32, ctypes.POINTER(ctypes.c_ubyte)],
    }
    for name, arguments in signatures.items():
        function = getattr(lib, name)
        function.argtypes = arguments
        function.restype = i32


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", default=os.environ.get("ZELNET_LIBRARY"),
                        help="path of the ZelNetClient library (default: $ZELNET_LIBRARY)")
    parser.add_argument("host")
    parser.add_argument("port", type=int)
    args = parser.parse_args()

    try:
        lib = load_library(args.library)
        declare(lib)
    except (OSError, AttributeError) as error:  # missing, of the wrong kind, or too old
        print(f"host.py: cannot use the ZelNetClient library: {error}", file=sys.stderr)
        return 1

    result = lib.ZelNetConnect(args.host.encode(), args.port)
    if result != OK:
        print(f"connect: result {result}", file=sys.stderr)
        return 1
    try:
        secret = os.environ.get("ZELNET_SECRET", "").encode()
        result = lib.ZelNetLogin(secret)
        if result != OK:
            print(f"login: result {result}", file=sys.stderr)
            return 1
        identifier = ctypes.create_string_buffer(HWID_BUFFER)
        result = lib.ZelNetGetHardwareID(identifier)
        if result != OK:
            print(f"hardware identifier: result {result}", file=sys.stderr)
            return 1
        memory = (ctypes.c_ubyte * 16)()
        result = lib.ZelNetRead(0, len(memory), memory)
        if result != OK:
            print(f"read: result {result}", file=sys.stderr)
            return 1
        print(f"hardware identifier: {identifier.value.decode(errors='replace')}")
        print("memory 0..15: " + " ".join(f"{b:02X}" for b in memory))
        return 0
    finally:
        lib.ZelNetDisConnect()


if __name__ == "__main__":
    sys.exit(main())
