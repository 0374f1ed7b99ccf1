"""localclient's control API (``--control``) as methods: plain HTTP/1.1 with JSON bodies."""

from __future__ import annotations

import http.client
import json
import urllib.parse
from typing import Any, Callable, Optional

from .errors import ControlError

# A call waits this long for its answer on top of what it asks the server to wait.
_CALL_TIMEOUT = 30.0


class Control:
    """The control API of one running localclient.

    Every method raises ControlError with the server's status and text when it refuses.
    Every change it makes is an event of the run, so the events stay the whole story.
    """

    def __init__(self, url: str, on_call: Optional[Callable[[str, Any], None]] = None) -> None:
        parts = urllib.parse.urlsplit(url)
        if parts.scheme != "http" or parts.hostname is None or parts.port is None:
            raise ValueError(f"not a control URL: {url}")
        self.url = url
        self._host = parts.hostname
        self._port = parts.port
        self._on_call = on_call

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

    def advance(self, ms: float) -> list[str]:
        """POST /clock/advance (manual clock): the ids handed over, in order."""
        value = self._call("POST", "/clock/advance", {"ms": ms})
        delivered: list[str] = list(value.get("delivered", [])) if isinstance(value, dict) else []
        return delivered

    def quiet(self, timeout_ms: int = 10000) -> bool:
        """GET /quiet: True as soon as nothing is in flight, False if still busy after timeout_ms."""
        value = self._call("GET", f"/quiet?timeout_ms={timeout_ms}", wait=timeout_ms / 1000)
        return bool(isinstance(value, dict) and value.get("quiet"))


def _fields(**fields: Any) -> dict[str, Any]:
    return {name: value for name, value in fields.items() if value is not None}
