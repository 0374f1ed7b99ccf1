"""The kit's exceptions: each says what happened in the network's own terms."""

from __future__ import annotations

from typing import Optional, Sequence


class LocalclientError(Exception):
    """The base of every exception the kit raises."""


class LocalclientWarning(UserWarning):
    """Something a run did that a test may have missed (a delivery it never read, say)."""


class StartError(LocalclientError):
    """localclient could not start; the text is its own error line."""


class SchemaError(LocalclientError):
    """The events' schema is not where the package keeps it."""


class RunError(LocalclientError):
    """A run broke one or more of the invariants checked when it stopped.

    problems lists them, the first `causes` of them being what made the others (events that
    were dropped leave messages that never end, say).
    """

    def __init__(self, problems: Sequence[str], causes: int = 0) -> None:
        self.problems = list(problems)
        self.causes = self.problems[:causes]
        rest = self.problems[causes:]
        if self.causes:
            head = "; ".join(self.causes)
            text = head + (":\nand so the run broke its invariants:\n" if rest else "")
        else:
            text = "the run broke its invariants:\n"
        super().__init__(text + "\n".join(f"  - {p}" for p in rest))


class ProtocolError(LocalclientError):
    """localclient answered a request with an error response."""

    def __init__(self, text: str, message: Optional[str] = None) -> None:
        self.text = text
        self.message = message
        super().__init__(text if message is None else f"{message}: {text}")


class NotReceived(LocalclientError):
    """Nothing arrived in time; the text says what the events know of what was expected.

    Not a TimeoutError: a client under test that catches its own timeouts does not catch it.
    """


class ControlError(LocalclientError):
    """The control API refused a call: its HTTP status and its text."""

    def __init__(self, status: int, text: str) -> None:
        self.status = status
        self.text = text
        super().__init__(f"{status}: {text}")
