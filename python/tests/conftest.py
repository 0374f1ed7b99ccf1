"""The kit's own tests: localclient from $LOCALCLIENT (or PATH), skipped without one."""

from __future__ import annotations

import json
import sys
import textwrap
from pathlib import Path
from typing import Any, Callable

import pytest

import localclient

pytest_plugins = ["pytester", "localclient.plugin"]

DATA = Path(__file__).parent / "data"


def _program() -> str:
    try:
        return localclient.find_program()
    except localclient.StartError as error:
        pytest.skip(f"needs localclient ({error})")


@pytest.fixture
def program() -> str:
    """The localclient the tests run."""
    return _program()


def needs(option: str) -> None:
    """Skips the test when the localclient at hand lacks the option."""
    program = _program()
    if not localclient.supports(option, program):
        pytest.skip(f"{program} has no {option}")


@pytest.fixture
def recorded() -> list[dict[str, Any]]:
    """A recorded run of three endpoints: sends, copies, replies, losses, a drop, errors
    (data/record_run.py records it again when the events change)."""
    return [json.loads(line) for line in (DATA / "run.jsonl").read_text().splitlines()]


@pytest.fixture
def fake_localclient(tmp_path: Path) -> Callable[[list[dict[str, Any]]], str]:
    """A program that plays localclient's start and stop, writing the events it is given (and
    the log lines, on standard error)."""
    def make(events: list[dict[str, Any]], status: int = 0, log: str = "") -> str:
        script = tmp_path / "fake-localclient"
        lines = "".join(json.dumps(e) + "\n" for e in events)
        script.write_text(textwrap.dedent(f"""\
            #!{sys.executable}
            import signal, sys
            if "--help" in sys.argv:
                sys.exit(0)
            signal.signal(signal.SIGTERM, lambda *_: sys.exit({status}))
            sys.stderr.write({log!r})  # before the events: a stop that follows ready finds it
            sys.stderr.flush()
            sys.stdout.write({lines!r})
            sys.stdout.flush()
            while True:
                signal.pause()
            """))
        script.chmod(0o755)
        return str(script)
    return make
