import pickle
import socket
import threading

import pytest

import zelnet
from conftest import HWID, NAME, SECRET, Devsim


@pytest.fixture
def session(devsim):
    with zelnet.Session(devsim.host, devsim.port) as opened:
        opened.login(SECRET)
        yield opened


def test_a_whole_session(devsim):
    with zelnet.Session(devsim.host, devsim.port) as device:
        device.find(NAME)
        device.login(SECRET.encode())
        assert device.hardware_id() == HWID
        device.write(600, b"hello")
        assert device.read(600, 5) == b"hello"
        device.logout()
        with pytest.raises(zelnet.ZelNetError) as raised:
            device.read(600, 5)
        assert raised.value.code == 3  # the emulator wants a login again
    assert device.closed


@pytest.mark.parametrize("call, code, reason", [
    (lambda d: d.find("not-the-name"), 2, "device status 2"),
    (lambda d: d.login("wrong"), 4, "device status 4"),
    (lambda d: d.read(0, 16), 3, "device status 3"),
    (lambda d: d.write(0, b"x"), 3, "device status 3"),
])
def test_device_statuses_carry_code_and_reason(devsim, call, code, reason):
    with zelnet.Session(devsim.host, devsim.port) as device:
        with pytest.raises(zelnet.ZelNetError) as raised:
            call(device)
    assert (raised.value.code, raised.value.reason) == (code, reason)
    assert str(raised.value).endswith(f": result {code}: {reason}")


# Ranges around the piece boundaries; each is written with a pattern of its own and read back.
@pytest.mark.parametrize("address, length", [
    (0, 1), (127, 2), (0, 128), (0, 129), (5, 300), (896, 128), (1023, 1), (0, 1024),
])
def test_any_range_in_pieces(session, address, length):
    before = session.dump()
    data = bytes((address + i * 7 + 1) % 256 for i in range(length))
    session.write(address, bytearray(data))
    assert session.read(address, length) == data
    assert session.dump() == before[:address] + data + before[address + length:]


# As the library answers them (10 and its reason); the operation names no span that is not one.
@pytest.mark.parametrize("call, operation, reason", [
    (lambda d: d.read(-1, 1), "read at -1, length 1", "address -1 is below 0"),
    (lambda d: d.read(0, -1), "read at 0, length -1", "length -1 is below 1"),
    (lambda d: d.read(0, 0), "read at 0, length 0", "length 0 is below 1"),
    (lambda d: d.read(1023, 0), "read at 1023, length 0", "length 0 is below 1"),
    (lambda d: d.read(1000, 25), "read at 1000, length 25",
     "address 1000 + length 25 is past 1024"),
    (lambda d: d.write(-1, b"x"), "write at -1, length 1", "address -1 is below 0"),
    (lambda d: d.write(0, b""), "write at 0, length 0", "length 0 is below 1"),
    (lambda d: d.write(1000, bytes(range(25))), "write at 1000, length 25",
     "address 1000 + length 25 is past 1024"),
    (lambda d: d.write(0, bytes(1025)), "write at 0, length 1025",
     "address 0 + length 1025 is past 1024"),
])
def test_ranges_past_the_memory_do_nothing(session, call, operation, reason):
    before = session.dump()
    with pytest.raises(zelnet.ZelNetError) as raised:
        call(session)
    assert (raised.value.code, raised.value.operation, raised.value.reason) == (
        10, operation, reason)
    assert session.dump() == before  # no piece of a range that does not fit went out


@pytest.mark.parametrize("call, error, message", [
    (lambda d: d.find("a\0b"), ValueError, "text holds a zero byte"),
    (lambda d: d.find(7), TypeError, "text must be str or bytes, not int"),
    (lambda d: d.login(42), TypeError, "secret must be str or bytes, not int"),
    (lambda d: d.write(0, "text"), TypeError, "data must be a bytes-like object, not str"),
    (lambda d: d.write("0", b"x"), TypeError, "address must be an integer, not str"),
    (lambda d: d.read(0.5, 1), TypeError, "address must be an integer, not float"),
    (lambda d: d.read(0, "16"), TypeError, "length must be an integer, not str"),
    (lambda d: zelnet.Session(d.host, "7250"), TypeError, "port must be an integer, not str"),
    (lambda d: zelnet.Session(None), TypeError, "host must be str or bytes, not NoneType"),
])
def test_arguments_of_the_wrong_kind(session, call, error, message):
    with pytest.raises(error) as raised:
        call(session)
    assert str(raised.value) == message


def test_dir_shows_the_api_alone():
    assert dir(zelnet) == sorted(zelnet.__all__ + ["__version__"])
    assert all(hasattr(zelnet, name) for name in zelnet.__all__)
    assert "ctypes" not in dir(zelnet) and "threading" not in dir(zelnet)


def test_write_takes_any_bytes_like_object(session):
    session.write(10, memoryview(bytes(range(200))))
    session.write(300, bytearray(b"ab"))
    assert session.read(10, 200) == bytes(range(200))
    assert session.read(300, 2) == b"ab"


def test_refused_connection_gives_the_reason():
    # A bound socket that does not listen refuses every connection for as long as it is open.
    with socket.socket() as closed_port:
        closed_port.bind(("127.0.0.1", 0))
        port = closed_port.getsockname()[1]
        with pytest.raises(zelnet.ZelNetError) as raised:
            zelnet.Session("127.0.0.1", port)
    assert raised.value.code == 1
    assert raised.value.reason == f"connection refused by 127.0.0.1:{port}"
    assert raised.value.operation == f"connect 127.0.0.1:{port}"


def test_a_server_gone_away_gives_1_or_13_then_1(devsim):
    device = zelnet.Session(devsim.host, devsim.port)
    devsim.stop()
    with pytest.raises(zelnet.ZelNetError) as first:
        device.hardware_id()
    assert first.value.code in (1, 13) and first.value.reason
    with pytest.raises(zelnet.ZelNetError) as after:
        device.hardware_id()
    assert after.value.code == 1
    device.close()  # never raises, though the socket is gone


def test_a_closed_session_refuses_calls(devsim):
    with pytest.raises(RuntimeError):
        with zelnet.Session(devsim.host, devsim.port) as device:
            raise RuntimeError("the host's own failure")
    assert device.closed
    device.close()
    with pytest.raises(zelnet.ZelNetError) as raised:
        device.find(NAME)
    assert (raised.value.code, raised.value.reason) == (1, "the session is closed")


def test_a_read_of_many_pieces_is_never_cut_by_a_write_from_another_thread(session):
    # Each write fills the whole memory with one value; each dump must then hold one value only.
    stop = threading.Event()
    failures = []

    def writer():
        value = 0
        while not stop.is_set():
            session.write(0, bytes([value]) * zelnet.MEMORY_SIZE)
            value = (value + 1) % 256

    thread = threading.Thread(target=writer)
    thread.start()
    try:
        for _ in range(20):
            memory = session.dump()
            if len(set(memory)) != 1:
                failures.append(sorted(set(memory)))
    finally:
        stop.set()
        thread.join()
    assert failures == []


def test_sessions_are_independent(devsim):
    with zelnet.Session(devsim.host, devsim.port) as first, \
            zelnet.Session(devsim.host, devsim.port) as second:
        first.login(SECRET)
        assert first.read(0, 1) is not None
        with pytest.raises(zelnet.ZelNetError) as raised:
            second.read(0, 1)  # logged in on the first connection only
        assert raised.value.code == 3


def test_errors_cross_process_boundaries_whole():
    # multiprocessing and process pools hand exceptions back pickled.
    error = pickle.loads(pickle.dumps(zelnet.ZelNetError("read 0..15", 3, "device status 3")))
    assert (error.operation, error.code, error.reason, str(error)) == (
        "read 0..15", 3, "device status 3", "read 0..15: result 3: device status 3")
    missing = pickle.loads(pickle.dumps(zelnet.LibraryNotFoundError([("a.so", "not found")])))
    assert missing.tried == [("a.so", "not found")] and "a.so: not found" in str(missing)


def test_timeout_is_each_reply_wait(devsim):
    # An emulator that never answers a find: the wait chosen is the one that runs out.
    silent = Devsim(extra=["--fault", "drop:1", "--fault-on", "find"])
    try:
        with zelnet.Session(silent.host, silent.port, timeout=0.25) as device:
            with pytest.raises(zelnet.ZelNetError) as raised:
                device.find(NAME)
            assert (raised.value.code, raised.value.reason) == (1, "no reply within 0.25 s")
    finally:
        silent.stop()


@pytest.mark.parametrize("timeout, error, text", [
    (0.05, zelnet.ZelNetError, "timeout: result 10: connect wait 50 ms is outside 100..60000"),
    (61, zelnet.ZelNetError, "timeout: result 10: connect wait 61000 ms is outside 100..60000"),
    (float("nan"), zelnet.ZelNetError, "connect wait -1 ms is outside"),
    ("1", TypeError, "timeout must be a number of seconds, not str"),
    (True, TypeError, "timeout must be a number of seconds, not bool"),
])
def test_timeout_out_of_range_or_of_the_wrong_type(devsim, timeout, error, text):
    with pytest.raises(error) as raised:
        zelnet.Session(devsim.host, devsim.port, timeout=timeout)
    assert text in str(raised.value)
