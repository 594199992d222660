"""Finding the ZelNetClient library and declaring its session functions for ctypes."""
import ctypes
import os
import sys
import threading

MEMORY_SIZE = 1024  # ZELNET_MEMORY_SIZE
MAX_PIECE = 128  # ZELNET_MAX_PIECE
HWID_BUFFER = 252  # ZELNET_HWID_BUFFER
DEFAULT_PORT = 7250  # ZELNET_DEFAULT_PORT

_WINDOWS = sys.platform == "win32"
if _WINDOWS:
    _FILE_NAMES = ("ZelNetClient.dll",)
    # stdcall on 32-bit Windows; on 64-bit Windows there is one convention and WinDLL is CDLL.
    _LOADER = getattr(ctypes, "WinDLL", ctypes.CDLL)
else:
    _FILE_NAMES = ("libZelNetClient.so.1", "libZelNetClient.so")
    _LOADER = ctypes.CDLL


class LibraryNotFoundError(OSError):
    """No ZelNetClient library could be loaded; .tried holds (path, why) for each one tried."""

    def __init__(self, tried):
        self.tried = list(tried)
        attempts = "; ".join(f"{path}: {why}" for path, why in self.tried)
        super().__init__(f"no ZelNetClient library could be loaded (tried {attempts}); install it "
                         "where the loader looks (cmake --install, which runs ldconfig) or set "
                         "ZELNET_LIBRARY to its path")

    def __reduce__(self):
        return type(self), (self.tried,)


def candidates():
    """The paths tried, in order: $ZELNET_LIBRARY alone when it is set, else the files beside the
    package, then the system's names (found by the dynamic loader's own search)."""
    chosen = os.environ.get("ZELNET_LIBRARY")
    if chosen:
        return [chosen]
    here = os.path.dirname(os.path.abspath(__file__))
    return [os.path.join(here, name) for name in _FILE_NAMES] + list(_FILE_NAMES)


_i32 = ctypes.c_int32
_handle = ctypes.c_void_p
_bytes = ctypes.POINTER(ctypes.c_ubyte)
_SIGNATURES = {
    "ZelNetSessionOpen": [ctypes.c_char_p, _i32, ctypes.POINTER(_handle)],
    "ZelNetSessionClose": [_handle],
    "ZelNetSessionFind": [_handle, ctypes.c_char_p],
    "ZelNetSessionLogin": [_handle, ctypes.c_char_p],
    "ZelNetSessionLogout": [_handle],
    "ZelNetSessionGetHardwareID": [_handle, ctypes.c_char_p],
    "ZelNetSessionRead": [_handle, _i32, _i32, _bytes],
    "ZelNetSessionWrite": [_handle, _i32, _i32, _bytes],
    "ZelNetSessionErrorText": [_handle, ctypes.c_char_p, _i32],
    "ZelNetLastErrorText": [ctypes.c_char_p, _i32],
}


# The trace handler's type: void handler(void* user, ZelNetSession* session, int32_t event,
# const char* text), in the library's calling convention.
TRACE_HANDLER = (ctypes.WINFUNCTYPE if _WINDOWS else ctypes.CFUNCTYPE)(
    None, ctypes.c_void_p, _handle, _i32, ctypes.c_char_p)


def _declare(lib):
    for name, arguments in _SIGNATURES.items():
        function = getattr(lib, name)  # AttributeError: a library without sessions
        function.argtypes = arguments
        function.restype = _i32
    # Tracing came after the sessions: a library without it still serves.
    trace = getattr(lib, "ZelNetSetTraceHandler", None)
    if trace is not None:
        trace.argtypes = [TRACE_HANDLER, ctypes.c_void_p]
        trace.restype = _i32
    timeouts = getattr(lib, "ZelNetSessionSetTimeouts", None)  # came after tracing
    if timeouts is not None:
        timeouts.argtypes = [_handle, _i32, _i32]
        timeouts.restype = _i32
    version = getattr(lib, "ZelNetVersion", None)
    if version is not None:
        version.argtypes = []
        version.restype = ctypes.c_char_p
    return lib


_loaded = None
_loading = threading.Lock()


def load_library():
    """The library, loaded once per process (the first path in candidates() that loads)."""
    global _loaded
    with _loading:
        if _loaded is None:
            tried = []
            for path in candidates():
                try:
                    lib = _LOADER(path)
                except OSError as error:
                    tried.append((path, str(error) or "cannot be loaded"))
                    continue
                try:
                    _loaded = _declare(lib)
                except AttributeError as error:
                    tried.append((path, f"no session functions ({error})"))
                    continue
                break
            else:
                raise LibraryNotFoundError(tried)
        return _loaded


def error_text(function, *arguments):
    """A reason from ZelNetSessionErrorText or ZelNetLastErrorText (given after `arguments`)."""
    size = 256
    while True:
        buffer = ctypes.create_string_buffer(size)
        length = function(*arguments, buffer, size)
        if length < size:
            return buffer.value.decode("utf-8", errors="replace")
        size = length + 1
