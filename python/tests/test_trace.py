import asyncio
import re
import sys
import threading

import pytest

import zelnet
import zelnet.aio
from conftest import SECRET

E = zelnet.TraceEvent


@pytest.fixture
def events():
    seen = []
    lock = threading.Lock()

    def handler(session, event, text):
        with lock:
            seen.append((session, event, text))

    zelnet.set_trace_handler(handler)
    yield seen
    zelnet.set_trace_handler(None)


def test_a_session_from_connect_to_close(devsim, events):
    device = zelnet.Session(devsim.host, devsim.port)
    device.login(SECRET)
    with pytest.raises(zelnet.ZelNetError):
        device.find("not-the-name")
    device.read(0, 4)
    device.close()
    want = [  # (event, text as a pattern)
        (E.CONNECTED, re.escape(f"127.0.0.1:{devsim.port}")),
        (E.REQUEST_SENT, r"#\w+;\d+;conn;\$"),
        (E.REPLY_RECEIVED, r"#10;.*"),
        (E.REQUEST_SENT, r"#\w+;\d+;\*;\$"),  # the login text never shows
        (E.REPLY_RECEIVED, r"#0;\$"),
        (E.REQUEST_SENT, r"#\w+;\d+;not-the-name;\$"),
        (E.REPLY_RECEIVED, r"#2;\$"),
        (E.REQUEST_SENT, r"#\w+;\d+;0;4;\$"),
        (E.REPLY_RECEIVED, r"#0;00000000;\$"),
        (E.CLOSED, ""),
    ]
    assert [event for _, event, _ in events] == [event for event, _ in want]
    for (_, _, text), (event, pattern) in zip(events, want):
        assert re.fullmatch(pattern, text), (event, text)
    assert all(session is device for session, _, _ in events)  # the open's events included
    assert not any(SECRET in text for _, _, text in events)


def test_off_means_no_more_events(devsim, events):
    zelnet.set_trace_handler(None)
    with zelnet.Session(devsim.host, devsim.port) as device:
        device.hardware_id()
    assert events == []


def test_a_failing_handler_changes_no_result(devsim, monkeypatch):
    reported = []
    monkeypatch.setattr(sys, "unraisablehook", lambda raised: reported.append(raised.exc_type))

    def handler(session, event, text):
        raise RuntimeError("the handler's own failure")

    zelnet.set_trace_handler(handler)
    try:
        with zelnet.Session(devsim.host, devsim.port) as device:
            device.login(SECRET)
            assert device.read(0, 2) == bytes(2)
    finally:
        zelnet.set_trace_handler(None)
    assert reported and set(reported) == {RuntimeError}


def test_asyncio_sessions_are_named_as_themselves(devsim, events):
    async def session():
        async with zelnet.aio.Session(devsim.host, devsim.port) as device:
            await device.hardware_id()
        return device

    device = asyncio.run(session())
    assert {session for session, _, _ in events} == {device}
    assert events[0][1] == E.CONNECTED and events[-1][1] == E.CLOSED
