import asyncio
import socket

import pytest

import zelnet
import zelnet.aio
from conftest import HWID, NAME, SECRET


def run(coroutine):
    return asyncio.run(asyncio.wait_for(coroutine, 30))


def test_a_whole_session(devsim):
    async def session():
        async with zelnet.aio.Session(devsim.host, devsim.port) as device:
            await device.find(NAME)
            await device.login(SECRET)
            assert await device.hardware_id() == HWID
            await device.write(100, bytes(range(200)))
            assert await device.read(100, 200) == bytes(range(200))
            assert len(await device.dump()) == zelnet.MEMORY_SIZE
            await device.logout()
            with pytest.raises(zelnet.ZelNetError) as raised:
                await device.read(0, 1)
            assert raised.value.code == 3
        assert device.closed

    run(session())


def test_calls_on_one_session_run_in_the_order_made(devsim):
    async def session():
        async with zelnet.aio.Session(devsim.host, devsim.port) as device:
            await device.login(SECRET)
            calls = []
            for value in range(8):
                calls.append(device.write(0, bytes([value]) * 600))
                calls.append(device.read(0, 600))
            results = await asyncio.gather(*calls)
            assert [set(r) for r in results[1::2]] == [{v} for v in range(8)]

    run(session())


def test_the_buffer_is_copied_when_the_write_is_made(devsim):
    async def session():
        async with zelnet.aio.Session(devsim.host, devsim.port) as device:
            await device.login(SECRET)
            data = bytearray(b"before")
            write = asyncio.ensure_future(device.write(0, data))
            data[:] = b"after!"
            await write
            assert await device.read(0, 6) == b"before"

    run(session())


def test_a_write_of_a_number_is_refused_not_taken_as_zero_bytes(devsim):
    async def session():
        async with zelnet.aio.Session(devsim.host, devsim.port) as device:
            await device.login(SECRET)
            await device.write(0, b"kept")
            with pytest.raises(TypeError, match="^data must be a bytes-like object, not int$"):
                await device.write(0, 4)
            assert await device.read(0, 4) == b"kept"

    run(session())


def test_sessions_run_side_by_side(devsim):
    async def one(index):
        async with zelnet.aio.Session(devsim.host, devsim.port) as device:
            await device.login(SECRET)
            await device.write(index * 100, bytes([index]) * 100)
            return await device.hardware_id()

    async def many():
        return await asyncio.gather(*(one(i) for i in range(5)))

    assert run(many()) == [HWID] * 5


def test_a_failed_open_gives_its_own_reason():
    # The reason of a failed open is the opening thread's: it must be read on the worker thread.
    async def session():
        with socket.socket() as closed_port:
            closed_port.bind(("127.0.0.1", 0))
            port = closed_port.getsockname()[1]
            with pytest.raises(zelnet.ZelNetError) as raised:
                await zelnet.aio.connect("127.0.0.1", port)
        return port, raised.value

    port, error = run(session())
    assert (error.code, error.reason) == (1, f"connection refused by 127.0.0.1:{port}")


def test_calls_before_open_and_after_close(devsim):
    async def session():
        device = zelnet.aio.Session(devsim.host, devsim.port)
        with pytest.raises(zelnet.ZelNetError, match="not open"):
            await device.hardware_id()
        await device.open()
        await device.close()
        await device.close()
        with pytest.raises(zelnet.ZelNetError, match="closed"):
            await device.hardware_id()

    run(session())
