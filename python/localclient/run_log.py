"""What a network and its clients share: the events read so far, the waits on them, the story
of a message, the SURBs seen, and what the kit's own clients did.

A Network owns one RunLog and feeds it from localclient's output; each client is given it, so
that a client waits on the events and explains a silence without knowing the Network.
"""

from __future__ import annotations

import threading
import time
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence

from .errors import NotReceived

Event = dict[str, Any]

ENDINGS = ("delivered", "lost", "dropped", "error", "pending")

# How long a wait for events that are known to be written already may take: they are written as
# things happen, so this is only a deadline against faults.
CATCH_UP_TIMEOUT = 5.0


@dataclass(frozen=True)
class Endpoint:
    """One endpoint of the network: its number (1…N), its WebSocket URL and its address."""

    number: int
    url: str
    address: bytes


@dataclass(frozen=True)
class Arrival:
    """What the events say the next message arriving on a connection is: a delivery (its id),
    or a copy of one that a fault wrote again (copy set, no event of its own)."""

    message: str
    copy: bool = False


def _matches(event: Event, kind: str, fields: dict[str, Any]) -> bool:
    return event.get("event") == kind and all(event.get(k) == v for k, v in fields.items())


class RunLog:
    """The events of one run as they are read, and what is known of the run beside them."""

    def __init__(self) -> None:
        self._condition = threading.Condition()
        self._events: list[Event] = []
        self._lines: list[str] = []
        self._log: list[str] = []
        self._problems: list[str] = []
        self._surbs: dict[bytes, str] = {}
        self._requested: list[str] = []  # ids of the sends the kit's clients made
        self._read: dict[int, list[str]] = {}  # what the test took, by the kit's connections
        self._eof = False
        # Set by the network: what the control API says of a message on its way (None: nothing),
        # and a call that brings the events up to the present (the count it knows, if any).
        self.on_its_way: Optional[Callable[[str], Optional[str]]] = None
        self.sync: Optional[Callable[[], Optional[int]]] = None
        self.stopped = False

    # --- fed by the network's readers ---------------------------------------------------

    def add_line(self, line: str, event: Optional[Event], problem: Optional[str] = None) -> None:
        """One events line as written, with its event (None for a line that is no event)."""
        with self._condition:
            self._lines.append(line)
            if event is not None:
                self._events.append(event)
            if problem is not None:
                self._problems.append(problem)
            self._condition.notify_all()

    def add_log(self, line: str) -> None:
        """One line of localclient's standard error."""
        with self._condition:
            self._log.append(line)

    def end(self) -> None:
        """The events output has ended."""
        with self._condition:
            self._eof = True
            self._condition.notify_all()

    # --- what has been read -------------------------------------------------------------

    @property
    def events(self) -> list[Event]:
        with self._condition:
            return list(self._events)

    @property
    def lines(self) -> list[str]:
        with self._condition:
            return list(self._lines)

    @property
    def log(self) -> list[str]:
        with self._condition:
            return list(self._log)

    @property
    def problems(self) -> list[str]:
        """The lines of the events output that were no event."""
        with self._condition:
            return list(self._problems)

    @property
    def ended(self) -> bool:
        """Whether the events output has ended (localclient stopped)."""
        with self._condition:
            return self._eof

    def endpoints(self) -> list[Endpoint]:
        """The endpoints, from the listening events."""
        listening = [e for e in self.events if e.get("event") == "listening"]
        return [Endpoint(int(e["endpoint"]), str(e["url"]), bytes.fromhex(e["address"]))
                for e in sorted(listening, key=lambda e: int(e["endpoint"]))]

    # --- waits --------------------------------------------------------------------------

    def wait(self, accept: Callable[[list[Event]], Optional[Any]], timeout: float) -> Optional[Any]:
        """What accept finds in the events, waiting up to timeout seconds for it (None: nothing,
        or the events ended first)."""
        deadline = time.monotonic() + timeout
        with self._condition:
            while True:
                found = accept(self._events)
                if found is not None or self._eof:
                    return found
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return None
                self._condition.wait(remaining)

    def wait_count(self, count: int, timeout: float = CATCH_UP_TIMEOUT) -> bool:
        """Waits until count event lines have been read; whether they were."""
        deadline = time.monotonic() + timeout
        with self._condition:
            while len(self._lines) < count and not self._eof:
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    return False
                self._condition.wait(remaining)
            return len(self._lines) >= count

    def find(self, event: str, nth: int = 1, timeout: float = 0.0, **fields: Any) -> Optional[Event]:
        """The nth event of that kind with those fields, waiting up to timeout; None when none."""
        def accept(events: list[Event]) -> Optional[Event]:
            seen = 0
            for candidate in events:
                if _matches(candidate, event, fields):
                    seen += 1
                    if seen == nth:
                        return candidate
            return None
        found = self.wait(accept, timeout)
        return found if isinstance(found, dict) else None

    def wait_for(self, event: str, timeout: float = 10, nth: int = 1, **fields: Any) -> Event:
        """The nth event of that kind with those fields; NotReceived saying what the events know."""
        __tracebackhide__ = True
        found = self.find(event, nth, timeout, **fields)
        if found is None:
            what = ", ".join(f"{k}={v!r}" for k, v in fields.items())
            ordinal = "" if nth == 1 else f" number {nth}"
            where = "before localclient stopped" if self.ended else f"within {timeout} s"
            text = f"no {event} event{ordinal}{' with ' + what if what else ''} {where}"
            message = fields.get("message")
            if isinstance(message, str):
                text += f": {self.describe(message)}"
            raise NotReceived(text)
        return found

    def ending(self, message: str, timeout: float) -> Optional[Event]:
        """The event that ends message (delivered, lost, dropped, error, pending), if it comes."""
        def accept(events: list[Event]) -> Optional[Event]:
            return next((e for e in events if e.get("message") == message and e.get("event") in ENDINGS),
                        None)
        found = self.wait(accept, timeout)
        return found if isinstance(found, dict) else None

    def fate(self, message: str, timeout: float = 10) -> str:
        found = self.ending(message, timeout)
        return "pending" if found is None else str(found["event"])

    # --- what the kit's clients did -----------------------------------------------------

    def note_request(self, message: str) -> None:
        """A client of the kit sent the request with this id."""
        with self._condition:
            self._requested.append(message)

    def note_client(self, conn: int) -> None:
        """A client of the kit opened conn."""
        with self._condition:
            self._read.setdefault(conn, [])

    def note_read(self, conn: int, message: str) -> None:
        """The test took this message from conn."""
        with self._condition:
            self._read.setdefault(conn, []).append(message)

    def unread(self) -> list[tuple[int, str]]:
        """The deliveries to the kit's connections that the test never took: (conn, id) each."""
        with self._condition:
            left = {conn: list(read) for conn, read in self._read.items()}
            unread: list[tuple[int, str]] = []
            for event in self._events:
                conn = event.get("conn")
                if event.get("event") != "delivered" or conn not in left:
                    continue
                message = str(event.get("message"))
                if message in left[conn]:
                    left[conn].remove(message)
                else:
                    unread.append((int(conn), message))
            return unread

    def catch_up(self, conns: Sequence[int] = (), timeout: float = CATCH_UP_TIMEOUT) -> int:
        """Brings the events read up to now, as far as can be known; how many there are then.

        With a control API whose answers count the events, up to the count it gives; besides, up
        to the send event of every send the kit's clients made and the closed event of each conn
        in conns (a connection its client saw end).
        """
        count = self.sync() if self.sync is not None else None
        if count is not None:
            self.wait_count(count, timeout)
        with self._condition:
            wanted = set(self._requested)

        def accept(events: list[Event]) -> Optional[bool]:
            sent = {e.get("message") for e in events if e.get("event") == "send"}
            closed = {e.get("conn") for e in events if e.get("event") == "closed"}
            return True if wanted <= sent and set(conns) <= closed else None
        self.wait(accept, timeout)
        with self._condition:
            return len(self._events) if count is None else self._events_in(count)

    def _events_in(self, lines: int) -> int:
        # The events among the first `lines` lines (a line that is no event counts as a line).
        return len(self._events) - max(0, len(self._lines) - lines)

    # --- SURBs, seen as they arrive ------------------------------------------------------

    def note_surb(self, surb: bytes, message: str) -> None:
        """Records that message carried surb (the clients do, as messages arrive)."""
        with self._condition:
            self._surbs[bytes(surb)] = message

    def message_of_surb(self, surb: bytes) -> Optional[str]:
        """The id of the message that carried surb, if a client of this network received it."""
        with self._condition:
            return self._surbs.get(bytes(surb))

    # --- a connection's deliveries -------------------------------------------------------

    def arrivals(self, conn: int) -> list[Arrival]:
        """What the events say arrives on conn, in order: each delivery, and each copy a
        duplicate fault wrote (its fault event comes just before the delivery it copies)."""
        plan: list[Arrival] = []
        copy_next = False
        for event in self.events:
            if event.get("conn") != conn:
                continue
            kind = event.get("event")
            if kind == "fault" and event.get("fault") == "duplicate":
                copy_next = True
            elif kind == "delivered":
                plan.append(Arrival(str(event["message"])))
                if copy_next:
                    plan.append(Arrival(str(event["message"]), copy=True))
                copy_next = False
        return plan

    def size_of(self, message: str) -> Optional[int]:
        """The length of a message's bytes, from its send or reply event."""
        for event in self.events:
            if event.get("message") == message and event.get("event") in ("send", "reply"):
                size = event.get("bytes")
                return size if isinstance(size, int) else None
        return None

    # --- the story of a message ----------------------------------------------------------

    def describe(self, message: str, events: Optional[Sequence[Event]] = None) -> str:
        """What the events know of one message, in a few words ("1.1.3 was lost")."""
        events = self.events if events is None else events
        ends = [e for e in events if e.get("message") == message and e.get("event") in ENDINGS]
        if not any(e.get("message") == message and e.get("event") in ("send", "reply") for e in events):
            if not ends:
                return f"{message} was never sent"
        delivered = [e for e in ends if e["event"] == "delivered"]
        if delivered:
            conns = ", ".join(f"conn {e.get('conn')}" for e in delivered)
            return f"{message} was delivered to {conns}"
        if ends:
            end = ends[0]
            kind = end["event"]
            if kind == "lost":
                reason = end.get("reason")
                return f"{message} was lost" + (f" ({reason})" if reason and reason != "drawn" else "")
            if kind == "dropped":
                return f"{message} was dropped: {end.get('reason')}"
            if kind == "error":
                return f"{message} was refused: {end.get('text')}"
            return f"{message} was still on its way at stop, due in {end.get('due_in_ms')} ms"
        said = self.on_its_way(message) if self.on_its_way is not None and not self.stopped else None
        return said or f"{message} is still on its way"

    def explain_nothing_for(self, conn: int, received: Sequence[str] = (),
                            events: Optional[Sequence[Event]] = None) -> str:
        """What the events know of the messages that could still arrive on conn."""
        events = self.events if events is None else events
        endpoint_of = {e.get("conn"): e.get("endpoint") for e in events if e.get("event") == "open"}
        mine = endpoint_of.get(conn)
        sender = {e["message"]: e.get("conn") for e in events
                  if e.get("event") == "send" and isinstance(e.get("message"), str)}
        expected: list[str] = []
        opened = False
        for event in events:
            kind = event.get("event")
            if kind == "open" and event.get("conn") == conn:
                opened = True
            if not opened or not isinstance(event.get("message"), str):
                continue
            message = str(event["message"])
            if kind == "send" and event.get("to") == mine and mine is not None:
                if event.get("conn") == conn or endpoint_of.get(event.get("conn")) != mine:
                    expected.append(message)
            elif kind == "reply" and sender.get(message[:-1]) == conn:
                expected.append(message)
        waiting = [m for m in expected if m not in received]
        if not waiting:
            if expected:
                return f"everything sent to conn {conn} has arrived ({', '.join(expected)})"
            return f"nothing was sent to conn {conn}"
        return "; ".join(self.describe(m, events) for m in waiting)

    def explain_silence(self, conn: int, received: Sequence[str], closed: bool) -> str:
        """explain_nothing_for, once the events are up to now (NotReceived's explanation)."""
        count = self.catch_up([conn] if closed else [])
        return self.explain_nothing_for(conn, received, self.events[:count])
