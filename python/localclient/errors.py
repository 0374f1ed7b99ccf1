"""The kit's exceptions: each says what happened in the network's own terms."""

from __future__ import annotations

from typing import Optional, Sequence


class LocalclientError(Exception):
    """The base of every exception the kit raises."""


class StartError(LocalclientError):
    """localclient could not start; the text is its own error line."""


class RunError(LocalclientError):
    """A run broke one or more of the invariants checked when it stopped."""

    def __init__(self, problems: Sequence[str]) -> None:
        self.problems = list(problems)
        super().__init__("the run broke its invariants:\n" + "\n".join(f"  - {p}" for p in problems))


class ProtocolError(LocalclientError):
    """localclient answered a request with an error response."""

    def __init__(self, text: str, message: Optional[str] = None) -> None:
        self.text = text
        self.message = message
        super().__init__(text if message is None else f"{message}: {text}")


class NotReceived(LocalclientError, TimeoutError):
    """Nothing arrived in time; the text says what the events know of what was expected."""


class ControlError(LocalclientError):
    """The control API refused a call: its HTTP status and its text."""

    def __init__(self, status: int, text: str) -> None:
        self.status = status
        self.text = text
        super().__init__(f"{status}: {text}")
