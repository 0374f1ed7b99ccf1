"""Clients of one endpoint: AsyncClient (asyncio) and Client (the same, synchronous).

Nothing in the protocol is lock-step: a reader task takes every message as it arrives and
sorts it (self-address responses, error responses, received messages), so a send never waits
for an answer and a delivery never hides behind a response. A client knows the run through
the RunLog it is given, never through the Network.
"""

from __future__ import annotations

import asyncio
import socket as sockets
import threading
import time
from collections import deque
from dataclasses import dataclass
from typing import Any, Awaitable, Callable, Optional, TypeVar, Union, cast
from urllib.parse import quote

import websockets.client
import websockets.exceptions

from . import protocol
from .errors import LocalclientError, NotReceived, ProtocolError
from .run_log import Arrival, Endpoint, Event, RunLog

T = TypeVar("T")

CONNECTION_HEADER = "Localclient-Connection"
ID_PREFIX_HEADER = "Localclient-Id-Prefix"

# How long a client waits for the events that name what it did (its open, its sends); they are
# written as it happens, so this is only a deadline against faults.
_EVENT_DEADLINE = 30.0


@dataclass(frozen=True)
class Received:
    """A received message: its bytes, its reply SURB (None without one), its message id, and
    when it arrived (time.monotonic()).

    message is None for a message that no event names (a copy a fault wrote again, say);
    reason then says why.
    """

    data: bytes
    surb: Optional[bytes]
    message: Optional[str]
    reason: Optional[str] = None
    arrived: float = 0.0


@dataclass(frozen=True)
class _Error:
    text: str
    malformed: bool


Recipient = Union[bytes, Endpoint]


def _address_of(to: Recipient) -> bytes:
    return to if isinstance(to, (bytes, bytearray)) else to.address


class _Gate:
    """The transport as the WebSocket layer sees it: reading held while the test pauses it,
    whatever the layer's own flow control asks."""

    def __init__(self, transport: asyncio.Transport) -> None:
        self._transport = transport
        self._held = False
        self._flow_paused = False

    def __getattr__(self, name: str) -> Any:
        return getattr(self._transport, name)

    def pause_reading(self) -> None:
        self._flow_paused = True
        self._transport.pause_reading()

    def resume_reading(self) -> None:
        self._flow_paused = False
        if not self._held:
            self._transport.resume_reading()

    def hold(self) -> None:
        self._held = True
        self._transport.pause_reading()

    def release(self) -> None:
        self._held = False
        if not self._flow_paused and not self._transport.is_closing():
            self._transport.resume_reading()


class _Protocol(websockets.client.WebSocketClientProtocol):
    """The WebSocket client, with pings answered or not and reading that can be held."""

    answer_pings = True
    gate: Optional[_Gate] = None

    def connection_made(self, transport: asyncio.BaseTransport) -> None:
        self.gate = _Gate(cast(asyncio.Transport, transport))
        super().connection_made(cast(asyncio.Transport, self.gate))

    async def pong(self, data: Union[str, bytes] = b"") -> None:
        if self.answer_pings:
            await super().pong(data)


class AsyncClient:
    """One WebSocket connection to an endpoint, for asyncio code (Network.connect_async)."""

    def __init__(self, run_log: RunLog, endpoint: Endpoint,
                 socket: websockets.client.WebSocketClientProtocol, conn: int,
                 id_prefix: Optional[str], name: Optional[str] = None) -> None:
        self.run_log = run_log
        self.endpoint = endpoint
        self.conn = conn
        self.id_prefix = id_prefix
        self.name = name
        self._socket = socket
        self._sends = 0
        self._received_ids: list[str] = []
        self._arrivals_used = 0  # of the run log's arrivals on this connection
        self._addresses: deque[bytes] = deque()
        self._messages: deque[tuple[protocol.ReceivedMessage, float]] = deque()
        self._errors: deque[_Error] = deque()
        self._error_events_used = 0  # of the connection's error events
        self._claimed: set[int] = set()  # error events a reply() has raised already
        self._spoiled = 0  # responses a response fault made (so without an event of their own)
        self._skipped = 0  # deliveries passed over as spoiled by one
        self._arrived = asyncio.Event()
        self._closed_reason: Optional[str] = None
        run_log.note_client(conn)
        self._reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def open(cls, run_log: RunLog, endpoint: Endpoint, ping_interval: Optional[float] = None,
                   answer_pings: bool = True, receive_buffer: Optional[int] = None,
                   name: Optional[str] = None) -> "AsyncClient":
        """Connects to the endpoint and learns the connection's number and id prefix.

        ping_interval: seconds between the client's pings (None: none); answer_pings: whether
        the server's pings get pongs; receive_buffer: the socket's receive buffer (SO_RCVBUF),
        in bytes; name: the connection's name (1 to 32 letters, digits, "-" and "_"), sent
        in the opening's request target (ws://HOST:PORT/?name=NAME).
        """
        options: dict[str, Any] = {}
        if receive_buffer is not None:
            if receive_buffer <= 0:
                raise ValueError(f"receive_buffer is a byte count from 1 up, not {receive_buffer}")
            options["sock"] = await _socket_to(endpoint.url, receive_buffer)
        url = endpoint.url if name is None else f"{endpoint.url.rstrip('/')}/?name={quote(name, safe='')}"
        socket = await websockets.client.connect(url, max_size=None, compression=None,
                                                 ping_interval=ping_interval, open_timeout=_EVENT_DEADLINE,
                                                 create_protocol=cast(Any, _Protocol), **options)
        cast(_Protocol, socket).answer_pings = answer_pings
        response = socket.response_headers
        conn_text = response.get(CONNECTION_HEADER)
        id_prefix = response.get(ID_PREFIX_HEADER)
        if conn_text is not None and conn_text.isdigit():
            conn = int(conn_text)
        else:
            # A localclient without the header: the open event with this socket's port says it.
            host, port = socket.local_address[:2]
            event = await asyncio.to_thread(run_log.wait_for, "open", _EVENT_DEADLINE,
                                            peer=f"{host}:{port}")
            conn = int(event["conn"])
        return cls(run_log, endpoint, socket, conn, id_prefix, name)

    async def _read(self) -> None:
        try:
            async for message in self._socket:
                data = message.encode("utf-8") if isinstance(message, str) else message
                try:
                    response = protocol.decode_response(data)
                except protocol.MalformedResponse as error:
                    self._errors.append(_Error(f"malformed response: {error}", True))
                else:
                    if isinstance(response, protocol.SelfAddress):
                        self._addresses.append(response.address)
                    elif isinstance(response, protocol.ErrorResponse):
                        self._errors.append(_Error(response.text, False))
                    else:
                        self._messages.append((response, time.monotonic()))
                self._arrived.set()
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            code = self._socket.close_code
            reason = self._socket.close_reason
            self._closed_reason = f"closed (code {code}{': ' + reason if reason else ''})"
            self._arrived.set()

    # --- what arrived, told apart by the events ------------------------------------------

    def _response_faults(self, events: list[Event]) -> int:
        return sum(1 for e in events if e.get("event") == "fault" and e.get("conn") == self.conn
                   and str(e.get("fault", "")).startswith("response:"))

    def _error_events(self, events: list[Event]) -> list[Event]:
        return [e for e in events if e.get("event") == "error" and e.get("conn") == self.conn]

    async def _raise_error(self, deadline: float) -> None:
        """Raises the first error response not raised yet, with the id its event names."""
        __tracebackhide__ = True
        while self._errors:
            error = self._errors.popleft()
            if error.malformed:
                if self._response_faults(self.run_log.events) > self._spoiled:
                    self._spoiled += 1
                raise ProtocolError(error.text, None)
            event = await asyncio.to_thread(self._error_event_of, error, deadline)
            if event is None:
                raise ProtocolError(error.text, None)
            number = self._error_event_number(event)
            if number in self._claimed:
                continue  # raised by the reply() it answers
            found = event.get("message")
            raise ProtocolError(error.text, found if isinstance(found, str) else None)

    def _error_event_number(self, event: Event) -> int:
        return next(i for i, e in enumerate(self._error_events(self.run_log.events)) if e is event)

    def _error_event_of(self, error: _Error, deadline: float) -> Optional[Event]:
        """The error event of an error response; None for one a response fault made, which
        has none, or when none comes by the deadline."""
        def accept(events: list[Event]) -> Optional[tuple[str, Optional[Event]]]:
            errors = self._error_events(events)
            spoiled = self._response_faults(events) > self._spoiled
            if len(errors) > self._error_events_used:
                candidate = errors[self._error_events_used]
                if candidate.get("text") == error.text or not spoiled:
                    return ("event", candidate)
            return ("spoiled", None) if spoiled else None
        found = self.run_log.wait(accept, max(0.0, deadline - time.monotonic()))
        if found is None:
            return None
        kind, event = found
        if kind == "spoiled":
            self._spoiled += 1
            return None
        self._error_events_used += 1
        return cast(Optional[Event], event)

    def _label(self, data: bytes, deadline: float) -> tuple[Optional[str], Optional[str]]:
        """The id of the next message to arrive, from the events (and why none, when none)."""
        def plan_of(length: int) -> Callable[[list[Event]], Optional[list[Arrival]]]:
            def accept(events: list[Event]) -> Optional[list[Arrival]]:
                plan = self.run_log.arrivals(self.conn)[self._arrivals_used:]
                return plan if len(plan) >= length else None
            return accept
        # A response fault may have spoiled a delivery into an error: the next one whose
        # length fits, as far on as such faults reach.
        reach = 1 + max(0, self._spoiled - self._skipped)
        plan: list[Arrival] = []
        for skipped in range(reach):
            found = self.run_log.wait(plan_of(skipped + 1), max(0.0, deadline - time.monotonic()))
            if not isinstance(found, list):
                break
            plan = found
            arrival = plan[skipped]
            size = self.run_log.size_of(arrival.message)
            if size is None or size == len(data):
                for spoiled in plan[:skipped]:  # the test met them as errors
                    self.run_log.note_read(self.conn, spoiled.message)
                self._arrivals_used += skipped + 1
                self._skipped += skipped
                if arrival.copy:
                    return None, (f"a copy of {arrival.message} that the fault duplicate wrote again: "
                                  "it has no delivered event of its own")
                return arrival.message, None
        if not plan:
            return None, f"no delivered event on conn {self.conn} names it"
        first = plan[0].message
        return None, (f"no delivered event on conn {self.conn} fits it ({len(data)} bytes; "
                      f"the next, {first}, is of {self.run_log.size_of(first)})")

    async def _wait(self, queue: deque[Any], deadline: float) -> bool:
        loop = asyncio.get_running_loop()
        now = time.monotonic()
        end = loop.time() + (deadline - now)
        while not queue and not self._errors and self._closed_reason is None:
            self._arrived.clear()
            remaining = end - loop.time()
            if remaining <= 0:
                return False
            try:
                await asyncio.wait_for(self._arrived.wait(), remaining)
            except asyncio.TimeoutError:
                return bool(queue)
        return bool(queue)

    async def _wait_raising(self, queue: deque[Any], deadline: float) -> bool:
        # _wait, raising the error responses that come meanwhile (but those raised already).
        __tracebackhide__ = True
        while True:
            arrived = await self._wait(queue, deadline)
            await self._raise_error(deadline)
            if arrived or self._closed_reason is not None or time.monotonic() >= deadline:
                return arrived

    # --- requests -----------------------------------------------------------------------

    async def address(self, timeout: float = 10) -> bytes:
        """The self-address request: this endpoint's own address."""
        __tracebackhide__ = True
        deadline = time.monotonic() + timeout
        await self._socket.send(protocol.encode_self_address())
        # An error response that came first, answering an earlier request, is raised.
        arrived = await self._wait_raising(self._addresses, deadline)
        if not arrived:
            raise NotReceived(f"no self-address response on conn {self.conn} within {timeout} s"
                              + (f"; {self._closed_reason}" if self._closed_reason else ""))
        return self._addresses.popleft()

    async def send(self, to: Recipient, data: bytes, surb: bool = False) -> str:
        """A send request to an address (or an Endpoint); the message's id, at once."""
        __tracebackhide__ = True
        self._sends += 1
        await self._socket.send(protocol.encode_send(_address_of(to), data, surb))
        if self.id_prefix is not None:
            message = f"{self.id_prefix}.{self._sends}"
            self.run_log.note_request(message)
            return message
        # Without the prefix header, the connection's K-th send event names it.
        event = await asyncio.to_thread(self.run_log.wait_for, "send", _EVENT_DEADLINE, self._sends,
                                        conn=self.conn)
        return str(event["message"])

    async def reply(self, surb: bytes, data: bytes, timeout: float = 10) -> Optional[str]:
        """A reply request through a SURB; its id, once the network took it.

        A SURB the network refuses (unknown, or used already) raises ProtocolError with the
        network's text. None when the events say nothing of it within timeout seconds and no
        message of the run carried the SURB.
        """
        __tracebackhide__ = True
        before = self.run_log.events
        replies = sum(1 for e in before if e.get("event") == "reply" and e.get("conn") == self.conn)
        errors = len(self._error_events(before))
        await self._socket.send(protocol.encode_reply(surb, data))

        def accept(events: list[Event]) -> Optional[tuple[str, Event, int]]:
            mine = [e for e in events if e.get("event") == "reply" and e.get("conn") == self.conn]
            if len(mine) > replies:
                return ("taken", mine[replies], 0)
            for number, event in enumerate(self._error_events(events)[errors:], errors):
                if "message" not in event and number not in self._claimed:
                    return ("refused", event, number)
            return None
        found = await asyncio.to_thread(self.run_log.wait, accept, timeout)
        if found is not None:
            verdict, event, number = found
            if verdict == "taken":
                return str(event["message"])
            self._claimed.add(number)
            raise ProtocolError(str(event.get("text")), None)
        carrier = self.run_log.message_of_surb(surb)
        return None if carrier is None else carrier + "r"

    async def send_raw(self, data: bytes) -> None:
        """Any bytes as one binary message, for requests the protocol does not allow."""
        await self._socket.send(data)

    async def send_text(self, text: str) -> None:
        """A text message (a text frame), which the protocol does not use."""
        await self._socket.send(text)

    async def receive(self, timeout: float = 10) -> Received:
        """The next received message; NotReceived says what the events know when none comes.

        Never waits past timeout: a message that arrived but whose event has not come by then
        is returned with message None and the reason.
        """
        __tracebackhide__ = True
        deadline = time.monotonic() + timeout
        arrived = await self._wait_raising(self._messages, deadline)
        if not arrived:
            closed = self._closed_reason is not None
            explanation = await asyncio.to_thread(self.run_log.explain_silence, self.conn,
                                                  list(self._received_ids), closed)
            said = f" ({self._closed_reason})" if closed else ""
            raise NotReceived(f"nothing arrived on conn {self.conn} within {timeout} s{said}: "
                              f"{explanation}")
        message, at = self._messages.popleft()
        message_id, reason = await asyncio.to_thread(self._label, message.data, deadline)
        if message_id is not None:
            self._received_ids.append(message_id)
            self.run_log.note_read(self.conn, message_id)
            if message.surb is not None:
                self.run_log.note_surb(message.surb, message_id)
        return Received(message.data, message.surb, message_id, reason, at)

    # --- the connection -----------------------------------------------------------------

    @property
    def errors(self) -> list[str]:
        """The texts of the error responses not yet raised."""
        return [error.text for error in self._errors]

    @property
    def closed(self) -> bool:
        """Whether the connection has ended, from either side."""
        return self._closed_reason is not None

    def pause_reading(self) -> None:
        """Stops reading the socket: what the server writes waits in the buffers, then in the
        server's queue (backpressure), until resume_reading()."""
        gate = cast(_Protocol, self._socket).gate
        if gate is not None:
            gate.hold()

    def resume_reading(self) -> None:
        """Reads the socket again."""
        gate = cast(_Protocol, self._socket).gate
        if gate is not None:
            gate.release()

    async def abort(self) -> None:
        """Ends the connection at once, without a close frame."""
        transport = self._socket.transport
        if transport is not None:
            transport.abort()
        try:
            await self._reader
        except asyncio.CancelledError:
            pass

    async def close(self) -> None:
        """Closes the connection (never raises for one already gone)."""
        try:
            await self._socket.close()
        except (OSError, websockets.exceptions.WebSocketException):
            pass
        try:
            await self._reader
        except asyncio.CancelledError:
            pass

    async def __aenter__(self) -> "AsyncClient":
        return self

    async def __aexit__(self, *exc: object) -> None:
        await self.close()


async def _socket_to(url: str, receive_buffer: int) -> sockets.socket:
    """A TCP socket connected to the URL's host and port, with that receive buffer."""
    rest = url.split("://", 1)[1].split("/", 1)[0]
    host, _, port = rest.rpartition(":")
    plain = sockets.socket(sockets.AF_INET6 if host.startswith("[") else sockets.AF_INET, sockets.SOCK_STREAM)
    try:
        plain.setsockopt(sockets.SOL_SOCKET, sockets.SO_RCVBUF, receive_buffer)
        plain.setblocking(False)
        await asyncio.get_running_loop().sock_connect(plain, (host.strip("[]"), int(port)))
    except BaseException:
        plain.close()
        raise
    return plain


class _Loop:
    """One event loop in a thread of its own, shared by every synchronous Client."""

    _lock = threading.Lock()
    _loop: Optional[asyncio.AbstractEventLoop] = None

    @classmethod
    def get(cls) -> asyncio.AbstractEventLoop:
        with cls._lock:
            if cls._loop is None:
                loop = asyncio.new_event_loop()
                threading.Thread(target=loop.run_forever, name="localclient-loop", daemon=True).start()
                cls._loop = loop
            return cls._loop


def run(coroutine: Awaitable[T]) -> T:
    """Runs a coroutine on the shared background loop and waits for its result."""
    __tracebackhide__ = True

    async def wrapper() -> T:
        return await coroutine
    try:
        return asyncio.run_coroutine_threadsafe(wrapper(), _Loop.get()).result()
    except LocalclientError as error:
        # The kit's own frames (the loop's thread among them) say nothing to the test.
        raise error.with_traceback(None)


class Client:
    """One WebSocket connection to an endpoint (Network.connect), synchronous.

    The methods are AsyncClient's, run on an event loop in a background thread; the
    connection is read all the time, whether or not a method is waiting.
    """

    def __init__(self, inner: AsyncClient) -> None:
        self._inner = inner

    @property
    def conn(self) -> int:
        """The connection's number: the events' ``conn``."""
        return self._inner.conn

    @property
    def endpoint(self) -> Endpoint:
        """The endpoint the connection is on."""
        return self._inner.endpoint

    @property
    def id_prefix(self) -> Optional[str]:
        """E.C: the connection's K-th send has the id E.C.K."""
        return self._inner.id_prefix

    @property
    def name(self) -> Optional[str]:
        """The name given to connect(), if any."""
        return self._inner.name

    @property
    def errors(self) -> list[str]:
        """The texts of the error responses not yet raised."""
        return self._inner.errors

    @property
    def closed(self) -> bool:
        """Whether the connection has ended, from either side."""
        return self._inner.closed

    def address(self, timeout: float = 10) -> bytes:
        """The self-address request: this endpoint's own address."""
        __tracebackhide__ = True
        return run(self._inner.address(timeout))

    def send(self, to: Recipient, data: bytes, surb: bool = False) -> str:
        """A send request to an address (or an Endpoint); the message's id, at once."""
        __tracebackhide__ = True
        return run(self._inner.send(to, data, surb))

    def reply(self, surb: bytes, data: bytes, timeout: float = 10) -> Optional[str]:
        """A reply request through a SURB; its id once taken (ProtocolError when refused)."""
        __tracebackhide__ = True
        return run(self._inner.reply(surb, data, timeout))

    def send_raw(self, data: bytes) -> None:
        """Any bytes as one binary message, for requests the protocol does not allow."""
        __tracebackhide__ = True
        run(self._inner.send_raw(data))

    def send_text(self, text: str) -> None:
        """A text message (a text frame), which the protocol does not use."""
        __tracebackhide__ = True
        run(self._inner.send_text(text))

    def receive(self, timeout: float = 10) -> Received:
        """The next received message; NotReceived says what the events know when none comes."""
        __tracebackhide__ = True
        return run(self._inner.receive(timeout))

    def pause_reading(self) -> None:
        """Stops reading the socket until resume_reading() (backpressure on the server)."""
        _Loop.get().call_soon_threadsafe(self._inner.pause_reading)
        run(asyncio.sleep(0))

    def resume_reading(self) -> None:
        """Reads the socket again."""
        _Loop.get().call_soon_threadsafe(self._inner.resume_reading)
        run(asyncio.sleep(0))

    def abort(self) -> None:
        """Ends the connection at once, without a close frame."""
        run(self._inner.abort())

    def close(self) -> None:
        """Closes the connection (never raises for one already gone)."""
        run(self._inner.close())

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


__all__ = ["AsyncClient", "Client", "Received", "LocalclientError", "run"]
