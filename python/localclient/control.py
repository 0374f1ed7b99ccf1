"""localclient's control API (``--control``) as methods: plain HTTP/1.1 with JSON bodies.

An answer that counts the event lines written so far (``"events": N`` in its body, or the
header ``Localclient-Events: N``) is returned once that many have been read, so the events the
call caused are there when it returns; from a localclient whose answers count nothing, at once.
"""

from __future__ import annotations

import http.client
import json
import urllib.parse
from dataclasses import dataclass
from typing import Any, Callable, Optional, Sequence

from .errors import ControlError

# A call waits this long for its answer on top of what it asks the server to wait.
_CALL_TIMEOUT = 30.0

EVENTS_HEADER = "Localclient-Events"

# How long an advance waits for the events of the deliveries it lists (written by then).
_ENDING_TIMEOUT = 5.0


@dataclass(frozen=True)
class Dropped:
    """A delivery an advance found due and dropped: its id and why."""

    message: str
    reason: str


class Advanced(list[str]):
    """What an advance of the clock did: the ids it handed over, in order (the list itself),
    the deliveries it dropped (dropped), and the clock after it (now_ms, None when unsaid)."""

    def __init__(self, delivered: Sequence[str], dropped: Sequence[Dropped] = (),
                 now_ms: Optional[float] = None) -> None:
        super().__init__(delivered)
        self.dropped = list(dropped)
        self.now_ms = now_ms


class Control:
    """The control API of one running localclient.

    Every method raises ControlError with the server's status and text when it refuses.
    Every change it makes is an event of the run, so the events stay the whole story.
    """

    def __init__(self, url: str, on_call: Optional[Callable[[str, Any], None]] = None,
                 read_events: Optional[Callable[[int], bool]] = None,
                 ending: Optional[Callable[[str, float], Optional[dict[str, Any]]]] = None) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "http" or parts.hostname is None or parts.port is None:
            raise ValueError(f"not a control URL: {url}")
        self.url = url
        self._host = parts.hostname
        self._port = parts.port
        self._on_call = on_call
        # Waits (bounded) until that many event lines have been read.
        self._read_events = read_events
        # The event that ends a message, waited for up to a timeout (None: none came).
        self._ending = ending
        self.events_written: Optional[int] = None
        """The event lines written before the last answer, when it counted them (else None)."""

    def _call(self, method: str, path: str, body: Optional[dict[str, Any]] = None,
              wait: float = 0.0) -> Any:
        connection = http.client.HTTPConnection(self._host, self._port, timeout=_CALL_TIMEOUT + wait)
        try:
            headers = {}
            payload: Optional[bytes] = None
            if body is not None:
                payload = json.dumps(body).encode("utf-8")
                headers["Content-Type"] = "application/json"
            connection.request(method, path, body=payload, headers=headers)
            answer = connection.getresponse()
            text = answer.read().decode("utf-8", errors="replace")
        except OSError as error:
            raise ControlError(0, f"{method} {path}: {error}") from error
        finally:
            connection.close()
        value: Any = None
        if text:
            try:
                value = json.loads(text)
            except ValueError:
                value = None
        self.events_written = _count_of(value, answer.getheader(EVENTS_HEADER))
        if self.events_written is not None and self._read_events is not None:
            self._read_events(self.events_written)
        if self._on_call is not None and method != "GET":
            self._on_call(f"{method} {path}" + ("" if body is None else " " + json.dumps(body)), value)
        if answer.status >= 400:
            reason = value.get("error") if isinstance(value, dict) else None
            raise ControlError(answer.status, str(reason or text or answer.reason))
        return value

    def network(self) -> dict[str, Any]:
        """GET /network: the clock, the model, the endpoints, their connections, the links."""
        value: dict[str, Any] = self._call("GET", "/network")
        return value

    def set_model(self, latency: Optional[str] = None, loss: Optional[float] = None) -> dict[str, Any]:
        """PUT /model: the model for every request read from now on; the new model."""
        body = _fields(latency=latency, loss=loss)
        value: dict[str, Any] = self._call("PUT", "/model", body)
        return value

    def set_link(self, source: int, target: int, latency: Optional[str] = None,
                 loss: Optional[float] = None, down: Optional[bool] = None) -> dict[str, Any]:
        """PUT /links/A/B: the link from endpoint source to endpoint target gets its own settings."""
        body = _fields(latency=latency, loss=loss, down=down)
        value: dict[str, Any] = self._call("PUT", f"/links/{source}/{target}", body)
        return value

    def clear_link(self, source: int, target: int) -> None:
        """DELETE /links/A/B: the link follows the model again."""
        self._call("DELETE", f"/links/{source}/{target}")

    def endpoint_down(self, endpoint: int) -> None:
        """POST /endpoints/K/down: its connections closed (1001), its port closed."""
        self._call("POST", f"/endpoints/{endpoint}/down")

    def endpoint_up(self, endpoint: int) -> None:
        """POST /endpoints/K/up: listening again on the same port, with the same address."""
        self._call("POST", f"/endpoints/{endpoint}/up")

    def close(self, conn: int, code: Optional[int] = None, reason: Optional[str] = None) -> None:
        """POST /connections/N/close: a close frame from the network's side."""
        self._call("POST", f"/connections/{conn}/close", _fields(code=code, reason=reason) or None)

    def reset(self, conn: int) -> None:
        """POST /connections/N/reset: the TCP connection reset at once."""
        self._call("POST", f"/connections/{conn}/reset")

    def deliveries(self) -> list[dict[str, Any]]:
        """GET /deliveries: every message on its way, by due time then id."""
        value: list[dict[str, Any]] = self._call("GET", "/deliveries")
        return value

    def hold(self) -> None:
        """POST /deliveries/hold: deliveries that come due are kept until release()."""
        self._call("POST", "/deliveries/hold")

    def release(self) -> None:
        """POST /deliveries/release: every kept delivery handed over, in due order."""
        self._call("POST", "/deliveries/release")

    def deliver(self, message: str) -> None:
        """POST /deliveries/ID/deliver: that message handed over now."""
        self._call("POST", f"/deliveries/{urllib.parse.quote(message)}/deliver")

    def advance(self, ms: float) -> Advanced:
        """POST /clock/advance (manual clock): the ids handed over, in order, and (dropped) the
        due deliveries it dropped, each with its reason."""
        value = self._call("POST", "/clock/advance", {"ms": ms})
        if not isinstance(value, dict):
            return Advanced([])
        listed = [str(m) for m in value.get("delivered", [])]
        if "dropped" in value:
            dropped = [Dropped(str(d.get("message")), str(d.get("reason"))) for d in value["dropped"]
                       if isinstance(d, dict)]
        else:
            # An answer that lists every due delivery as handed over: the events say which were
            # dropped on the way (each has ended by the time the answer came).
            dropped = []
            for message in listed if self._ending is not None else []:
                end = self._ending(message, _ENDING_TIMEOUT) if self._ending is not None else None
                if end is not None and end.get("event") == "dropped":
                    dropped.append(Dropped(message, str(end.get("reason"))))
        gone = {d.message for d in dropped}
        now = value.get("now_ms")
        return Advanced([m for m in listed if m not in gone], dropped,
                        float(now) if isinstance(now, (int, float)) else None)

    def set_faults(self, faults: Sequence[str], *, endpoint: Optional[int] = None,
                   conn: Optional[int] = None) -> list[str]:
        """PUT /endpoints/K/faults or /connections/N/faults: the faults (in --fault syntax) that
        go together replace those of the endpoint (for connections opened from now on) or of one
        connection (from its next message on); the faults set, as the server says them."""
        if isinstance(faults, str):
            raise TypeError("faults is a list of faults, such as [\"fragment:7\"], not one text")
        value = self._call("PUT", _faults_path(endpoint, conn), {"faults": list(faults)})
        return list(value.get("faults", [])) if isinstance(value, dict) else []

    def clear_faults(self, *, endpoint: Optional[int] = None, conn: Optional[int] = None) -> None:
        """DELETE /endpoints/K/faults or /connections/N/faults: no faults from now on."""
        self._call("DELETE", _faults_path(endpoint, conn))

    def quiet(self, timeout_ms: int = 10000) -> bool:
        """GET /quiet: True as soon as nothing is in flight, False if still busy after timeout_ms."""
        value = self._call("GET", f"/quiet?timeout_ms={timeout_ms}", wait=timeout_ms / 1000)
        return bool(isinstance(value, dict) and value.get("quiet"))


def _faults_path(endpoint: Optional[int], conn: Optional[int]) -> str:
    if (endpoint is None) == (conn is None):
        raise TypeError("give one of endpoint= and conn=")
    return f"/endpoints/{endpoint}/faults" if conn is None else f"/connections/{conn}/faults"


def _count_of(value: Any, header: Optional[str]) -> Optional[int]:
    # The events count of an answer: its body's "events", else its header.
    if isinstance(value, dict) and isinstance(value.get("events"), int) and not isinstance(value["events"], bool):
        return int(value["events"])
    if header is not None and header.strip().isdigit():
        return int(header.strip())
    return None


def _fields(**fields: Any) -> dict[str, Any]:
    return {name: value for name, value in fields.items() if value is not None}
