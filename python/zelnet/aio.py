"""zelnet.Session for asyncio: the blocking calls run on a thread of the session's own.

    async with zelnet.aio.Session("127.0.0.1", 7250) as device:
        await device.login(secret)
        data = await device.read(0, 16)

Each session has one worker thread. A call is handed to it when it is made (the method returns an
awaitable at once; a write copies its data then), so the calls on one session run one after
another in the order they were made, and the reason of a failed open is read on the thread that
opened. Sessions run in parallel with each other. Cancelling the await of a call does not stop the
call (each piece waits at most about 5 s); the calls made after it wait for it.
"""
import asyncio
import concurrent.futures
import functools
from typing import Awaitable, Optional, Union

from . import DEFAULT_PORT, MEMORY_SIZE, ZelNetError, _bytes_like
from . import Session as _BlockingSession

__all__ = ["Session", "connect"]


async def connect(host: Union[str, bytes], port: int = DEFAULT_PORT, *,
                  timeout: Optional[float] = None) -> "Session":
    """An open Session (raises ZelNetError when the connection cannot be made)."""
    session = Session(host, port, timeout=timeout)
    await session.open()
    return session


class Session:
    """Opened by `await session.open()` or by `async with`; closed by `await session.close()`.
    Call it from one event loop."""

    def __init__(self, host: Union[str, bytes], port: int = DEFAULT_PORT, *,
                 timeout: Optional[float] = None):
        self.host = host
        self.port = port
        self.timeout = timeout  # as zelnet.Session's
        self._session = None  # the blocking session, once opened
        self._opening = None
        self._closing = False
        self._worker = concurrent.futures.ThreadPoolExecutor(
            max_workers=1, thread_name_prefix="zelnet-aio")

    def __repr__(self):
        state = "closed" if self.closed else "open" if self._session else "not open"
        return f"<zelnet.aio.Session {self.host}:{self.port} {state}>"

    async def __aenter__(self) -> "Session":
        try:
            await self.open()
        except BaseException:
            await self.close()  # its worker thread ends
            raise
        return self

    async def __aexit__(self, *exc_info):
        await self.close()

    @property
    def closed(self) -> bool:
        return self._closing

    def _submit(self, function, *arguments):
        # Shielded: a cancelled await leaves the call to run, in its turn, as the README says.
        return asyncio.shield(asyncio.wrap_future(
            self._worker.submit(functools.partial(function, *arguments))))

    def _failed(self, operation, reason):
        future = asyncio.get_running_loop().create_future()
        future.set_exception(ZelNetError(operation, 1, reason))
        return future

    def open(self) -> Awaitable[None]:
        """Connects (within 5 seconds); raises ZelNetError as zelnet.Session does."""
        where = f"connect {self.host}:{self.port}"
        if self._closing:
            return self._failed(where, "the session is closed")
        if self._opening is not None:
            return self._failed(where, "the session is open already")

        def opening():
            self._session = _BlockingSession(self.host, self.port, timeout=self.timeout,
                                             _traced_as=self)

        self._opening = self._submit(opening)
        return self._opening

    def close(self) -> Awaitable[None]:
        """Closes the connection after the calls already made; harmless when closed."""
        if self._closing:
            done = asyncio.get_running_loop().create_future()
            done.set_result(None)
            return done
        self._closing = True

        def closing():
            if self._session is not None:
                self._session.close()

        future = self._submit(closing)
        self._worker.shutdown(wait=False)  # the calls already handed over still run
        return future

    def _call(self, operation, method, *arguments):
        if self._closing:
            return self._failed(operation, "the session is closed")
        if self._opening is None:
            return self._failed(operation, "the session is not open")

        def call():
            if self._session is None:  # the open failed
                raise ZelNetError(operation, 1, "the session is not open")
            return getattr(self._session, method)(*arguments)

        return self._submit(call)

    def find(self, text: Union[str, bytes] = "") -> Awaitable[None]:
        return self._call("find", "find", text)

    def login(self, secret: Union[str, bytes] = "") -> Awaitable[None]:
        return self._call("login", "login", secret)

    def logout(self) -> Awaitable[None]:
        return self._call("logout", "logout")

    def hardware_id(self) -> Awaitable[str]:
        return self._call("hwid", "hardware_id")

    def read(self, address: int, length: int) -> Awaitable[bytes]:
        return self._call("read", "read", address, length)

    def write(self, address: int, data: Union[bytes, bytearray, memoryview]) -> Awaitable[None]:
        # Copied now: the caller may change its buffer before the write has its turn.
        return self._call("write", "write", address, bytes(_bytes_like(data)))

    def dump(self) -> Awaitable[bytes]:
        return self.read(0, MEMORY_SIZE)
