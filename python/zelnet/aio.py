"""zelnet.Session for asyncio: the blocking calls run on a thread of the session's own.

    async with zelnet.aio.Session("127.0.0.1", 7250) as device:
        await device.login(secret)
        data = await device.read(0, 16)

Each session has one worker thread, so its calls run one after another in the order they were
made, and the library's reason of a failed open is read on the thread that opened it. Sessions run
in parallel with each other. A call whose task is cancelled still completes on its thread (a call
waits at most about 5 s per piece); the calls made after it wait for it.
"""
import asyncio
import concurrent.futures
import functools

from . import DEFAULT_PORT, MEMORY_SIZE, ZelNetError
from . import Session as _BlockingSession

__all__ = ["Session", "connect"]


async def connect(host, port=DEFAULT_PORT):
    """An open Session (raises ZelNetError when the connection cannot be made)."""
    session = Session(host, port)
    await session.open()
    return session


class Session:
    """Opened by `await session.open()` or by `async with`; closed by `await session.close()`."""

    def __init__(self, host, port=DEFAULT_PORT):
        self.host = host
        self.port = port
        self._session = None
        self._closing = False
        self._worker = concurrent.futures.ThreadPoolExecutor(
            max_workers=1, thread_name_prefix="zelnet-aio")

    def __repr__(self):
        state = "closed" if self.closed else "open"
        return f"<zelnet.aio.Session {self.host}:{self.port} {state}>"

    async def __aenter__(self):
        await self.open()
        return self

    async def __aexit__(self, *exc_info):
        await self.close()

    @property
    def closed(self):
        return self._closing or self._session is None

    async def _run(self, function, *arguments):
        loop = asyncio.get_running_loop()
        return await loop.run_in_executor(self._worker, functools.partial(function, *arguments))

    async def open(self):
        where = f"connect {self.host}:{self.port}"
        if self._closing:
            raise ZelNetError(where, 1, "the session is closed")
        if self._session is not None:
            raise ZelNetError(where, 1, "the session is open already")
        try:
            self._session = await self._run(_BlockingSession, self.host, self.port)
        except BaseException:
            self._closing = True
            self._worker.shutdown(wait=False)
            raise

    async def close(self):
        """Closes the connection after the calls already made; harmless when closed."""
        if self._closing:
            return
        self._closing = True
        if self._session is not None:
            await self._run(self._session.close)
        self._worker.shutdown(wait=False)

    def _open_session(self, operation):
        if self._closing:
            raise ZelNetError(operation, 1, "the session is closed")
        if self._session is None:
            raise ZelNetError(operation, 1, "the session is not open")
        return self._session

    async def find(self, text=""):
        await self._run(self._open_session("find").find, text)

    async def login(self, secret=""):
        await self._run(self._open_session("login").login, secret)

    async def logout(self):
        await self._run(self._open_session("logout").logout)

    async def hardware_id(self):
        return await self._run(self._open_session("hwid").hardware_id)

    async def read(self, address, length):
        return await self._run(self._open_session("read").read, address, length)

    async def write(self, address, data):
        # A copy: the caller may change its buffer while the write waits for its turn.
        await self._run(self._open_session("write").write, address, bytes(data))

    async def dump(self):
        return await self.read(0, MEMORY_SIZE)
