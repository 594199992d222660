"""Sessions with a device behind a ZelNetClient device server, through the ZelNetClient library.

    with zelnet.Session("127.0.0.1") as device:
        device.login(secret)
        print(device.hardware_id(), device.read(0, 16).hex())

Every failure raises ZelNetError with the library's result code and its reason. zelnet.aio has
the same session for asyncio.
"""
import atexit
import ctypes
import enum
import math
import operator
import threading
import weakref
from typing import Callable, Optional, Union

from ._native import (
    DEFAULT_PORT,
    HWID_BUFFER,
    MAX_PIECE,
    MEMORY_SIZE,
    TRACE_HANDLER,
    LibraryNotFoundError,
    error_text,
    load_library,
)

__version__ = "1.0.0"
__all__ = [
    "DEFAULT_PORT",
    "MAX_PIECE",
    "MEMORY_SIZE",
    "LibraryNotFoundError",
    "Session",
    "TraceEvent",
    "ZelNetError",
    "library_version",
    "load_library",
    "set_trace_handler",
]


def __dir__():  # the API only, not the modules this one imports
    return sorted(__all__ + ["__version__"])

# Result codes of the library's own that this package gives itself.
_NO_ANSWER = 1
_ARGUMENTS = 10


class ZelNetError(Exception):
    """A call that did not give 0: .code is its result code (the library's own, or the device
    server's status), .reason the library's one-line reason, .operation what was asked."""

    def __init__(self, operation: str, code: int, reason: str):
        self.operation = operation
        self.code = code
        self.reason = reason
        super().__init__(f"{operation}: result {code}: {reason}" if reason else
                         f"{operation}: result {code}")

    def __reduce__(self):  # pickled with its fields, as multiprocessing and executors need
        return type(self), (self.operation, self.code, self.reason)


def _text(value, what: str) -> bytes:
    if isinstance(value, str):
        value = value.encode("utf-8")
    elif not isinstance(value, (bytes, bytearray)):
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    if b"\0" in value:
        raise ValueError(f"{what} holds a zero byte")
    return bytes(value)


def _integer(value, what: str) -> int:
    try:
        return operator.index(value)
    except TypeError:
        raise TypeError(f"{what} must be an integer, not {type(value).__name__}") from None


def _bytes_like(data):
    """data itself when bytes, else a view of its bytes; TypeError for anything else."""
    if isinstance(data, bytes):
        return data
    try:
        return memoryview(data).cast("B")
    except TypeError:
        raise TypeError(f"data must be a bytes-like object, not {type(data).__name__}") from None


def _check_range(command, address, length):
    """(address, length) of a range inside the memory, else ZelNetError 10 as the library gives
    it. The whole range is checked before any piece goes out, so nothing is done in part; the
    operation of a range that is not one names no span."""
    address = _integer(address, "address")
    length = _integer(length, "length")
    if address < 0:
        why = f"address {address} is below 0"
    elif length < 1:
        why = f"length {length} is below 1"
    elif address + length > MEMORY_SIZE:
        why = f"address {address} + length {length} is past {MEMORY_SIZE}"
    else:
        return address, length
    raise ZelNetError(f"{command} at {address}, length {length}", _ARGUMENTS, why)


class TraceEvent(enum.IntEnum):
    """The events of a trace handler (ZELNET_TRACE_* in the header)."""
    REQUEST_SENT = 1  # text: the request's plain envelope; a login's text shown as "*"
    REPLY_RECEIVED = 2  # text: the reply's plain envelope
    KEEPALIVE_SENT = 3
    CONNECTED = 4  # text: "ADDR:PORT"
    CLOSED = 5
    FAILURE = 6  # text: the reason


def library_version():
    """The loaded library's version, "MAJOR.MINOR.PATCH" (ZelNetVersion); None for a library
    older than that export. __version__ is this package's own."""
    version = getattr(load_library(), "ZelNetVersion", None)
    return None if version is None else version().decode("ascii")


# Sessions by handle, for the trace handler; and the session being opened on each thread, whose
# handle the open's own events carry before ZelNetSessionOpen has returned it.
_sessions = weakref.WeakValueDictionary()
_opening = threading.local()
# Every handler ever set stays referenced: an event on another thread may be calling the one a
# later call replaced.
_handlers = []
_handlers_lock = threading.Lock()


TraceHandler = Callable[[Optional["Session"], Union[TraceEvent, int], str], None]


def set_trace_handler(handler: Optional[TraceHandler]) -> None:
    """Calls handler(session, event, text) for every event on every connection of the process;
    None stops tracing. session is the event's zelnet.Session (the zelnet.aio.Session for those;
    None for the library's classic functions and for sessions not opened by this package), event
    a TraceEvent, text a str. The handler runs on the thread of the event: the calling thread
    (for zelnet.aio, the session's worker) or the library's keep-alive thread. It must return
    quickly and use no session; an exception it raises is reported as unraisable and dropped."""
    lib = load_library()
    if getattr(lib, "ZelNetSetTraceHandler", None) is None:
        raise ZelNetError("trace", _NO_ANSWER, "the library has no ZelNetSetTraceHandler")
    with _handlers_lock:
        if handler is None:
            lib.ZelNetSetTraceHandler(TRACE_HANDLER(), None)
            return

        def on_event(user, handle, event, text):
            session = _sessions.get(handle)
            if session is None and handle is not None:
                session = getattr(_opening, "session", None)
            if session is not None and session._traced_as is not None:
                session = session._traced_as()
            try:
                event = TraceEvent(event)
            except ValueError:
                pass  # an event of a newer library: passed on as its number
            handler(session, event, (text or b"").decode("utf-8", errors="replace"))

        native = TRACE_HANDLER(on_event)
        if not _handlers:
            # No event may reach Python once the interpreter is going away.
            atexit.register(lambda: lib.ZelNetSetTraceHandler(TRACE_HANDLER(), None))
        _handlers.append(native)
        code = lib.ZelNetSetTraceHandler(native, None)
        if code != 0:
            raise ZelNetError("trace", code, "no memory for the handler")


class Session:
    """One connection to a device server, opened at once: ZelNetSessionOpen within 5 seconds.

    timeout: seconds (0.1 to 60) each request waits for its reply and each frame may take to go
    out, in place of 5 (ZelNetSessionSetTimeouts); out of range, ZelNetError 10 and nothing stays
    open. The connect itself keeps its 5 seconds.

    The library sends the keep-alive of an idle session itself. Calls from several threads take
    turns; a read or write of many pieces is not interleaved with another call on this session.
    After a result of 1 or 13 the connection is gone: close this session and open a new one.
    """

    def __init__(self, host: Union[str, bytes], port: int = DEFAULT_PORT, *,
                 timeout: Optional[float] = None, _traced_as=None):
        self._handle = None
        # What a trace handler is given for this session, when not this object (weak: no cycle).
        self._traced_as = None if _traced_as is None else weakref.ref(_traced_as)
        self._lock = threading.RLock()
        self.host = host
        self.port = _integer(port, "port")
        if timeout is not None and (isinstance(timeout, bool) or
                                    not isinstance(timeout, (int, float))):
            raise TypeError(f"timeout must be a number of seconds, not {type(timeout).__name__}")
        self._lib = load_library()
        name = _text(host, "host")
        if not -(2**31) <= self.port < 2**31:
            raise ZelNetError(self._where(), _NO_ANSWER, f"port {self.port} is out of range")
        handle = ctypes.c_void_p()
        _opening.session = self
        try:
            code = self._lib.ZelNetSessionOpen(name, self.port, ctypes.byref(handle))
        finally:
            _opening.session = None
        if code != 0:
            # The reason of a failed open is the calling thread's: read it on this thread.
            raise ZelNetError(self._where(), code, error_text(self._lib.ZelNetLastErrorText))
        self._handle = handle
        _sessions[handle.value] = self
        if timeout is not None:
            try:
                self._set_timeout(timeout)
            except BaseException:
                self.close()
                raise

    def _set_timeout(self, seconds):
        function = getattr(self._lib, "ZelNetSessionSetTimeouts", None)
        if function is None:
            raise ZelNetError("timeout", _NO_ANSWER, "the library has no ZelNetSessionSetTimeouts")
        # Out of the int32 range is out of the library's range too: 10 with its reason.
        ms = max(-(2**31), min(2**31 - 1, round(seconds * 1000))) if math.isfinite(seconds) else -1
        with self._lock:
            self._call("timeout", function, ms, ms)

    def _where(self):
        return f"connect {self.host}:{self.port}"

    def __enter__(self) -> "Session":
        return self

    def __exit__(self, *exc_info):
        self.close()

    def __del__(self):
        try:
            self.close()
        except Exception:  # at interpreter exit the library may be gone already
            pass

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<zelnet.Session {self.host}:{self.port} {state}>"

    @property
    def closed(self) -> bool:
        return self._handle is None

    def close(self) -> None:
        """Closes the connection (nothing is sent) and frees the session; harmless when closed.
        Never raises: the session is freed even when its socket was already gone."""
        with self._lock:
            handle, self._handle = self._handle, None
            if handle is not None:
                self._lib.ZelNetSessionClose(handle)
                _sessions.pop(handle.value, None)  # after its last event

    def _call(self, operation, function, *arguments):
        """Calls function(handle, *arguments) and raises on a non-zero result. The caller holds
        the lock, so the reason read after the call is that call's."""
        if self._handle is None:
            raise ZelNetError(operation, _NO_ANSWER, "the session is closed")
        code = function(self._handle, *arguments)
        if code != 0:
            raise ZelNetError(operation, code,
                              error_text(self._lib.ZelNetSessionErrorText, self._handle))

    def find(self, text: Union[str, bytes] = "") -> None:
        """The find request; the device server answers 0 when text is the device's name."""
        with self._lock:
            self._call("find", self._lib.ZelNetSessionFind, _text(text, "text"))

    def login(self, secret: Union[str, bytes] = "") -> None:
        with self._lock:
            self._call("login", self._lib.ZelNetSessionLogin, _text(secret, "secret"))

    def logout(self) -> None:
        """The logout request; the connection stays open."""
        with self._lock:
            self._call("logout", self._lib.ZelNetSessionLogout)

    def hardware_id(self) -> str:
        buffer = ctypes.create_string_buffer(HWID_BUFFER)
        with self._lock:
            self._call("hwid", self._lib.ZelNetSessionGetHardwareID, buffer)
        return buffer.value.decode("utf-8", errors="replace")

    def read(self, address: int, length: int) -> bytes:
        """length bytes (1 or more) from address (address + length at most 1024), read in pieces
        of at most 128 bytes. The first piece that fails raises; nothing read so far is returned
        then."""
        address, length = _check_range("read", address, length)
        data = bytearray()
        with self._lock:
            for start in range(address, address + length, MAX_PIECE):
                size = min(MAX_PIECE, address + length - start)
                piece = (ctypes.c_ubyte * size)()
                self._call(f"read {start}..{start + size - 1}", self._lib.ZelNetSessionRead,
                           start, size, piece)
                data += bytes(piece)
        return bytes(data)

    def write(self, address: int, data: Union[bytes, bytearray, memoryview]) -> None:
        """Writes data (any bytes-like object, 1 byte or more) at address, in pieces of at most
        128 bytes. The first piece that fails raises; the pieces before it stay written."""
        data = _bytes_like(data)
        address, length = _check_range("write", address, len(data))
        with self._lock:
            for offset in range(0, length, MAX_PIECE):
                piece = bytes(data[offset:offset + MAX_PIECE])
                buffer = (ctypes.c_ubyte * len(piece)).from_buffer_copy(piece)
                self._call(f"write {address + offset}..{address + offset + len(piece) - 1}",
                           self._lib.ZelNetSessionWrite, address + offset, len(piece), buffer)

    def dump(self) -> bytes:
        """The whole memory, 1024 bytes."""
        return self.read(0, MEMORY_SIZE)
