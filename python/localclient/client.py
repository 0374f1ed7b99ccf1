"""Clients of one endpoint: AsyncClient (asyncio) and Client (the same, synchronous).

Nothing in the protocol is lock-step: a reader task takes every message as it arrives and
sorts it (self-address responses, error responses, received messages), so a send never waits
for an answer and a delivery never hides behind a response.
"""

from __future__ import annotations

import asyncio
import threading
from collections import deque
from dataclasses import dataclass
from typing import TYPE_CHECKING, Any, Awaitable, Optional, TypeVar, Union

import websockets.client
import websockets.exceptions

from . import protocol
from .errors import LocalclientError, NotReceived, ProtocolError

if TYPE_CHECKING:
    from .network import Endpoint, Network

T = TypeVar("T")

CONNECTION_HEADER = "Localclient-Connection"
ID_PREFIX_HEADER = "Localclient-Id-Prefix"

# How long a client waits for the events that name what it did (its open, its sends, its
# deliveries); they are written as it happens, so this is only a deadline against faults.
_EVENT_DEADLINE = 30.0


@dataclass(frozen=True)
class Received:
    """A received message: its bytes, its reply SURB (None without one) and its message id."""

    data: bytes
    surb: Optional[bytes]
    message: str


Recipient = Union[bytes, "Endpoint"]


def _address_of(to: Recipient) -> bytes:
    return to if isinstance(to, (bytes, bytearray)) else to.address


class AsyncClient:
    """One WebSocket connection to an endpoint, for asyncio code (Network.connect_async)."""

    def __init__(self, network: "Network", endpoint: "Endpoint",
                 socket: websockets.client.WebSocketClientProtocol, conn: int,
                 id_prefix: Optional[str]) -> None:
        self.network = network
        self.endpoint = endpoint
        self.conn = conn
        self.id_prefix = id_prefix
        self._socket = socket
        self._sends = 0
        self._received = 0
        self._received_ids: list[str] = []
        self._addresses: deque[bytes] = deque()
        self._messages: deque[protocol.ReceivedMessage] = deque()
        # Error responses not yet raised: the text and its place among the connection's errors
        # (0 for a malformed response, which no error event names).
        self._errors: deque[tuple[str, int]] = deque()
        self._error_count = 0
        self._arrived = asyncio.Event()
        self._closed_reason: Optional[str] = None
        self._reader = asyncio.get_running_loop().create_task(self._read())

    @classmethod
    async def open(cls, network: "Network", endpoint: "Endpoint") -> "AsyncClient":
        """Connects to the endpoint and learns the connection's number and id prefix."""
        socket = await websockets.client.connect(endpoint.url, max_size=None, compression=None,
                                                 ping_interval=None, open_timeout=_EVENT_DEADLINE)
        headers = socket.response_headers
        conn_text = headers.get(CONNECTION_HEADER)
        id_prefix = headers.get(ID_PREFIX_HEADER)
        if conn_text is not None and conn_text.isdigit():
            conn = int(conn_text)
        else:
            # A localclient without the header: the open event with this socket's port says it.
            host, port = socket.local_address[:2]
            event = await asyncio.to_thread(network.wait_for, "open", _EVENT_DEADLINE,
                                            peer=f"{host}:{port}")
            conn = int(event["conn"])
        return cls(network, endpoint, socket, conn, id_prefix)

    async def _read(self) -> None:
        try:
            async for message in self._socket:
                data = message.encode("utf-8") if isinstance(message, str) else message
                try:
                    response = protocol.decode_response(data)
                except protocol.MalformedResponse as error:
                    self._errors.append((f"malformed response: {error}", 0))
                else:
                    if isinstance(response, protocol.SelfAddress):
                        self._addresses.append(response.address)
                    elif isinstance(response, protocol.ErrorResponse):
                        self._error_count += 1
                        self._errors.append((response.text, self._error_count))
                    else:
                        self._messages.append(response)
                self._arrived.set()
        except websockets.exceptions.ConnectionClosed:
            pass
        finally:
            code = self._socket.close_code
            reason = self._socket.close_reason
            self._closed_reason = f"closed (code {code}{': ' + reason if reason else ''})"
            self._arrived.set()

    async def _raise_error(self) -> None:
        if not self._errors:
            return
        text, number = self._errors.popleft()
        message: Optional[str] = None
        if number:
            # The n-th error response on a connection is its n-th error event.
            event = await asyncio.to_thread(self.network.wait_for_nth, "error", number,
                                            _EVENT_DEADLINE, conn=self.conn)
            found = event.get("message")
            message = found if isinstance(found, str) else None
        raise ProtocolError(text, message)

    async def _wait(self, queue: deque[Any], timeout: float) -> bool:
        loop = asyncio.get_running_loop()
        deadline = loop.time() + timeout
        while not queue and not self._errors and self._closed_reason is None:
            self._arrived.clear()
            remaining = deadline - loop.time()
            if remaining <= 0:
                return False
            try:
                await asyncio.wait_for(self._arrived.wait(), remaining)
            except asyncio.TimeoutError:
                return bool(queue)
        return bool(queue)

    async def address(self, timeout: float = 10) -> bytes:
        """The self-address request: this endpoint's own address."""
        await self._socket.send(protocol.encode_self_address())
        arrived = await self._wait(self._addresses, timeout)
        await self._raise_error()  # an error response that came first, answering an earlier request
        if not arrived:
            raise NotReceived(f"no self-address response on conn {self.conn} within {timeout} s"
                              + (f"; {self._closed_reason}" if self._closed_reason else ""))
        return self._addresses.popleft()

    async def send(self, to: Recipient, data: bytes, surb: bool = False) -> str:
        """A send request to an address (or an Endpoint); the message's id, at once."""
        self._sends += 1
        await self._socket.send(protocol.encode_send(_address_of(to), data, surb))
        if self.id_prefix is not None:
            return f"{self.id_prefix}.{self._sends}"
        # Without the prefix header, the connection's K-th send event names it.
        count = self._sends
        event = await asyncio.to_thread(self.network.wait_for_nth, "send", count, _EVENT_DEADLINE,
                                        conn=self.conn)
        return str(event["message"])

    async def reply(self, surb: bytes, data: bytes) -> Optional[str]:
        """A reply request through a SURB; its id (None for a SURB no message of the run carried)."""
        await self._socket.send(protocol.encode_reply(surb, data))
        carrier = self.network.message_of_surb(surb)
        return None if carrier is None else carrier + "r"

    async def send_raw(self, data: bytes) -> None:
        """Any bytes as one binary message, for requests the protocol does not allow."""
        await self._socket.send(data)

    async def receive(self, timeout: float = 10) -> Received:
        """The next received message; NotReceived says what the events know when none comes."""
        arrived = await self._wait(self._messages, timeout)
        await self._raise_error()
        if not arrived:
            explanation = await asyncio.to_thread(self.network.explain_nothing_for, self.conn,
                                                  list(self._received_ids))
            closed = f" ({self._closed_reason})" if self._closed_reason else ""
            raise NotReceived(f"nothing arrived on conn {self.conn} within {timeout} s{closed}: "
                              f"{explanation}")
        message = self._messages.popleft()
        self._received += 1
        event = await asyncio.to_thread(self.network.wait_for_nth, "delivered", self._received,
                                        _EVENT_DEADLINE, conn=self.conn)
        message_id = str(event["message"])
        self._received_ids.append(message_id)
        if message.surb is not None:
            self.network.note_surb(message.surb, message_id)
        return Received(message.data, message.surb, message_id)

    @property
    def errors(self) -> list[str]:
        """The texts of the error responses not yet raised."""
        return [text for text, _ in self._errors]

    @property
    def closed(self) -> bool:
        """Whether the connection has ended, from either side."""
        return self._closed_reason is not None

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
    async def wrapper() -> T:
        return await coroutine
    return asyncio.run_coroutine_threadsafe(wrapper(), _Loop.get()).result()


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
    def endpoint(self) -> "Endpoint":
        """The endpoint the connection is on."""
        return self._inner.endpoint

    @property
    def id_prefix(self) -> Optional[str]:
        """E.C: the connection's K-th send has the id E.C.K."""
        return self._inner.id_prefix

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
        return run(self._inner.address(timeout))

    def send(self, to: Recipient, data: bytes, surb: bool = False) -> str:
        """A send request to an address (or an Endpoint); the message's id, at once."""
        return run(self._inner.send(to, data, surb))

    def reply(self, surb: bytes, data: bytes) -> Optional[str]:
        """A reply request through a SURB; its id (None for a SURB no message of the run carried)."""
        return run(self._inner.reply(surb, data))

    def send_raw(self, data: bytes) -> None:
        """Any bytes as one binary message, for requests the protocol does not allow."""
        run(self._inner.send_raw(data))

    def receive(self, timeout: float = 10) -> Received:
        """The next received message; NotReceived says what the events know when none comes."""
        return run(self._inner.receive(timeout))

    def close(self) -> None:
        """Closes the connection (never raises for one already gone)."""
        run(self._inner.close())

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()


__all__ = ["AsyncClient", "Client", "Received", "LocalclientError", "run"]
