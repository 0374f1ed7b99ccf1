"""A running localclient: started on free ports, its events read from the start, checked at stop."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import threading
import time
from dataclasses import dataclass
from pathlib import Path
from typing import IO, Any, Callable, Optional, Sequence, Union

from . import invariants
from .client import AsyncClient, Client, run
from .control import Control
from .errors import ControlError, LocalclientError, NotReceived, RunError, StartError

Event = dict[str, Any]

# Generous: a busy CI machine may take long to start a process; nothing waits this long when
# all is well.
START_TIMEOUT = 30.0
STOP_TIMEOUT = 15.0

ENDINGS = ("delivered", "lost", "dropped", "error", "pending")


@dataclass(frozen=True)
class Endpoint:
    """One endpoint of the network: its number (1…N), its WebSocket URL and its address."""

    number: int
    url: str
    address: bytes


_features_lock = threading.Lock()
_features_cache: dict[tuple[str, float], frozenset[str]] = {}


def _features(program: str) -> frozenset[str]:
    """The options of `program --help` this kit uses when they are there (cached per file)."""
    key = (program, os.stat(program).st_mtime)
    with _features_lock:
        if key not in _features_cache:
            try:
                text = subprocess.run([program, "--help"], capture_output=True, text=True,
                                      timeout=START_TIMEOUT).stdout
            except (OSError, subprocess.SubprocessError):
                text = ""
            wanted = ("--control", "--exit-with-parent", "--clock")
            _features_cache[key] = frozenset(o for o in wanted if o in text)
        return _features_cache[key]


def find_program(program: Optional[str] = None) -> str:
    """The localclient to run: program, else $LOCALCLIENT, else localclient on PATH."""
    chosen = program or os.environ.get("LOCALCLIENT") or shutil.which("localclient")
    if not chosen:
        raise StartError("no localclient: give program=, set LOCALCLIENT, or put localclient on PATH")
    path = shutil.which(chosen) or chosen
    if not os.path.isfile(path) or not os.access(path, os.X_OK):
        raise StartError(f"no localclient program at {chosen}")
    return os.path.abspath(path)


def _option_arguments(options: dict[str, Any]) -> list[str]:
    arguments: list[str] = []
    for name, value in options.items():
        flag = "--" + name.replace("_", "-")
        if value is None or value is False:
            continue
        if value is True:
            arguments.append(flag)
        elif isinstance(value, (list, tuple)):
            for item in value:
                arguments += [flag, str(item)]
        else:
            arguments += [flag, str(value)]
    return arguments


class Network:
    """localclient started for a test: endpoints, events, clients, control, checked at stop.

    Network(endpoints=3, loss=10, seed=7) starts it on free ports with its events on a pipe
    that a thread reads from the start (nothing is dropped for want of a reader) and returns
    once localclient is ready. Any other keyword is an option of localclient's
    (max_surbs=4 is --max-surbs 4; True is a bare flag). Use it as a context manager, or call
    stop(), which checks the run and raises RunError naming each invariant it broke.
    """

    def __init__(self, endpoints: int = 1, latency: Optional[str] = None,
                 loss: Optional[float] = None, seed: Optional[int] = None,
                 address_seed: Optional[int] = None, clock: Optional[str] = None,
                 control: bool = True, program: Optional[str] = None,
                 missing: Optional[Callable[[str], None]] = None, **options: Any) -> None:
        self.program = find_program(program)
        features = _features(self.program)
        # What to do when the test asks for something this localclient lacks (the plugin
        # skips the test); by default, the error that asking for it gives.
        self._missing = missing
        if clock is not None and "--clock" not in features:
            self._lacks("--clock")
        arguments = [self.program, "--port", "0", "--events", "-", "--endpoints", str(endpoints)]
        arguments += _option_arguments({"latency": latency, "loss": loss, "seed": seed,
                                        "address_seed": address_seed, "clock": clock})
        if control and "--control" in features:
            arguments += ["--control", "0"]
        if "--exit-with-parent" in features:
            arguments.append("--exit-with-parent")
        arguments += _option_arguments(options)
        self.arguments = arguments
        self.clock = clock
        self._condition = threading.Condition()
        self._events: list[Event] = []
        self._lines: list[str] = []
        self._log: list[str] = []
        self._problems: list[str] = []
        self._surbs: dict[bytes, str] = {}
        self._clients: list[Client] = []
        self._eof = False
        self._stopped: Optional[list[Event]] = None
        self.exit_status: Optional[int] = None
        self.problems: list[str] = []
        # The control calls that change something, each with the t it goes at among the events.
        self.control_calls: list[tuple[float, str]] = []
        try:
            self._process = subprocess.Popen(arguments, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                             stderr=subprocess.PIPE)
        except OSError as error:
            raise StartError(f"cannot run {self.program}: {error}") from error
        assert self._process.stdout is not None and self._process.stderr is not None
        self._readers = [
            threading.Thread(target=self._read_events, args=(self._process.stdout,),
                             name="localclient-events", daemon=True),
            threading.Thread(target=self._read_log, args=(self._process.stderr,),
                             name="localclient-log", daemon=True),
        ]
        for reader in self._readers:
            reader.start()
        try:
            self._wait_until_ready(endpoints)
        except BaseException:
            self._terminate()
            raise
        listening = [e for e in self.events if e["event"] == "listening"]
        self.endpoints = [Endpoint(int(e["endpoint"]), str(e["url"]), bytes.fromhex(e["address"]))
                          for e in sorted(listening, key=lambda e: int(e["endpoint"]))]
        url = next((e["url"] for e in self.events if e["event"] == "control"), None)
        self._control = None if url is None else Control(str(url), self._note_control_call)

    # --- start and stop -----------------------------------------------------------------

    def _wait_until_ready(self, endpoints: int) -> None:
        deadline = time.monotonic() + START_TIMEOUT
        with self._condition:
            while True:
                if any(e.get("event") == "ready" for e in self._events):
                    return
                # A localclient without the ready event: all of its listening events.
                if (sum(e.get("event") == "listening" for e in self._events) == endpoints
                        and "--control" not in _features(self.program)):
                    return
                if self._eof:
                    break
                remaining = deadline - time.monotonic()
                if remaining <= 0:
                    raise StartError(f"localclient was not ready within {START_TIMEOUT} s: "
                                     + " ".join(self.arguments))
                self._condition.wait(remaining)
        status = self._process.wait(STOP_TIMEOUT)
        for reader in self._readers:
            reader.join(STOP_TIMEOUT)
        lines = [line for line in self._log if line.strip()]
        own = next((line for line in lines if line.startswith("localclient: ")), None)
        raise StartError(own or (lines[0] if lines else f"localclient exited with status {status}"))

    def _read_events(self, stream: IO[bytes]) -> None:
        number = 0
        for raw in stream:
            number += 1
            line = raw.decode("utf-8", errors="replace").rstrip("\n")
            try:
                event = json.loads(line)
                if not isinstance(event, dict):
                    raise ValueError("not an object")
            except ValueError as error:
                with self._condition:
                    self._lines.append(line)
                    self._problems.append(f"events line {number} is not a JSON object ({error}): {line!r}")
                continue
            with self._condition:
                self._lines.append(line)
                self._events.append(event)
                self._condition.notify_all()
        with self._condition:
            self._eof = True
            self._condition.notify_all()

    def _read_log(self, stream: IO[bytes]) -> None:
        for raw in stream:
            with self._condition:
                self._log.append(raw.decode("utf-8", errors="replace").rstrip("\n"))

    def _terminate(self) -> None:
        if self._process.poll() is None:
            self._process.send_signal(signal.SIGTERM)
            try:
                self.exit_status = self._process.wait(STOP_TIMEOUT)
            except subprocess.TimeoutExpired:
                self._process.kill()
                self._process.wait()
                self.exit_status = None
        else:
            self.exit_status = self._process.returncode
        for reader in self._readers:
            reader.join(STOP_TIMEOUT)

    def stop(self) -> list[Event]:
        """Stops localclient (SIGTERM), checks the run, and returns every event of it.

        Raises RunError naming each invariant the run broke (see localclient.invariants);
        a second call returns the events without checking again.
        """
        if self._stopped is not None:
            return list(self._stopped)
        self._terminate()
        for client in self._clients:
            try:
                client.close()
            except LocalclientError:
                pass
        events = self.events
        self._stopped = events
        self.problems = self._problems + invariants.check_run(events, self.log, self.exit_status)
        if self.problems:
            raise RunError(self.problems)
        return list(events)

    @property
    def pid(self) -> int:
        """The process id of localclient."""
        return self._process.pid

    @property
    def stopped(self) -> bool:
        """Whether stop() has run."""
        return self._stopped is not None

    def __enter__(self) -> "Network":
        return self

    def __exit__(self, kind: object, value: object, traceback: object) -> None:
        if kind is None:
            self.stop()
        else:
            try:
                self.stop()
            except RunError:
                pass  # the exception under way says more

    # --- the events ---------------------------------------------------------------------

    @property
    def events(self) -> list[Event]:
        """The events so far, in order."""
        with self._condition:
            return list(self._events)

    @property
    def log(self) -> list[str]:
        """localclient's standard error so far, line by line."""
        with self._condition:
            return list(self._log)

    @property
    def lines(self) -> list[str]:
        """The events as localclient wrote them, one JSON text each."""
        with self._condition:
            return list(self._lines)

    def _wait(self, accept: Callable[[list[Event]], Optional[Event]], timeout: float) -> Optional[Event]:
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

    @staticmethod
    def _matches(event: Event, kind: str, fields: dict[str, Any]) -> bool:
        return event.get("event") == kind and all(event.get(k) == v for k, v in fields.items())

    def wait_for(self, event: str, timeout: float = 10, **fields: Any) -> Event:
        """The first event of that kind with those fields, already seen or still to come.

        wait_for("delivered", message="1.1.1") or wait_for("closed", conn=3). Raises
        NotReceived when none comes within timeout seconds (or localclient has stopped).
        """
        return self.wait_for_nth(event, 1, timeout, **fields)

    def wait_for_nth(self, event: str, count: int, timeout: float = 10, **fields: Any) -> Event:
        """The count-th event of that kind with those fields (1 for the first)."""
        def accept(events: list[Event]) -> Optional[Event]:
            seen = 0
            for candidate in events:
                if self._matches(candidate, event, fields):
                    seen += 1
                    if seen == count:
                        return candidate
            return None
        found = self._wait(accept, timeout)
        if found is None:
            what = ", ".join(f"{k}={v!r}" for k, v in fields.items())
            ordinal = "" if count == 1 else f" number {count}"
            where = "before localclient stopped" if self._eof else f"within {timeout} s"
            text = f"no {event} event{ordinal}{' with ' + what if what else ''} {where}"
            message = fields.get("message")
            if isinstance(message, str):
                text += f": {self.describe(message)}"
            raise NotReceived(text)
        return found

    def fate(self, message: str, timeout: float = 10) -> str:
        """How message ended: "delivered", "lost", "dropped", "error", or "pending".

        Waits up to timeout seconds for it to end; "pending" when it is still on its way then
        (or was at stop).
        """
        def accept(events: list[Event]) -> Optional[Event]:
            return next((e for e in events if e.get("message") == message and e.get("event") in ENDINGS),
                        None)
        found = self._wait(accept, timeout)
        return "pending" if found is None else str(found["event"])

    def describe(self, message: str) -> str:
        """What the events know of one message, in a few words ("1.1.3 was lost")."""
        events = self.events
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
        return self._on_its_way(message)

    def _on_its_way(self, message: str) -> str:
        if self._control is not None and not self.stopped:
            try:
                for delivery in self._control.deliveries():
                    if delivery.get("message") == message:
                        if delivery.get("held"):
                            return f"{message} is held (deliveries are held: release or deliver it)"
                        due = float(delivery.get("due_in_ms", 0))
                        manual = self.clock == "manual"
                        return f"{message} is due in {due:.0f} ms" + (" (advance the manual clock)"
                                                                       if manual else "")
            except ControlError:
                pass
        return f"{message} is still on its way"

    def explain_nothing_for(self, conn: int, received: Sequence[str] = ()) -> str:
        """What the events know of the messages that could still arrive on conn."""
        events = self.events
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
        return "; ".join(self.describe(m) for m in waiting)

    # --- SURBs, seen as they arrive ------------------------------------------------------

    def note_surb(self, surb: bytes, message: str) -> None:
        """Records that message carried surb (the clients do, as messages arrive)."""
        with self._condition:
            self._surbs[bytes(surb)] = message

    def message_of_surb(self, surb: bytes) -> Optional[str]:
        """The id of the message that carried surb, if a client of this network received it."""
        with self._condition:
            return self._surbs.get(bytes(surb))

    # --- endpoints, clients, control ------------------------------------------------------

    def endpoint(self, number: int) -> Endpoint:
        """Endpoint number (1…N)."""
        for endpoint in self.endpoints:
            if endpoint.number == number:
                return endpoint
        raise LocalclientError(f"no endpoint {number}: the network has {len(self.endpoints)}")

    def connect(self, endpoint: int = 1) -> Client:
        """A Client on endpoint k (1…N): its conn is known when this returns."""
        client = Client(run(AsyncClient.open(self, self.endpoint(endpoint))))
        self._clients.append(client)
        return client

    async def connect_async(self, endpoint: int = 1) -> AsyncClient:
        """An AsyncClient on endpoint k, on the running event loop."""
        return await AsyncClient.open(self, self.endpoint(endpoint))

    @property
    def has_control(self) -> bool:
        """Whether the control API is there (control=True and a localclient that has one)."""
        return self._control is not None

    @property
    def control(self) -> Control:
        """The control API (ControlError when the network was started without one)."""
        if self._control is None:
            if "--control" not in _features(self.program):
                self._lacks("--control")
            raise ControlError(0, "no control API: the network was started with control=False")
        return self._control

    def _lacks(self, option: str) -> None:
        text = f"{self.program} has no {option}"
        if self._missing is not None:
            self._missing(text)
        if option == "--control":
            raise ControlError(0, f"no control API: {text}")
        raise StartError(text)

    def _note_control_call(self, call: str, answer: Any) -> None:
        # Where the call goes among the events: just before the first delivery it made (an
        # advance's), else after the last event seen so far.
        delivered = answer.get("delivered") if isinstance(answer, dict) else None
        if isinstance(delivered, list) and delivered and isinstance(delivered[0], str):
            try:
                first = self.wait_for("delivered", timeout=5, message=delivered[0])
                self.control_calls.append((float(first["t"]) - 1e-7, call))
                return
            except NotReceived:
                pass
        events = self.events
        self.control_calls.append((float(events[-1]["t"]) if events else 0.0, call))

    # --- the record ---------------------------------------------------------------------

    def write_events(self, path: Union[str, Path]) -> Path:
        """The events as localclient wrote them, to a JSON Lines file."""
        target = Path(path)
        target.write_text("".join(line + "\n" for line in self.lines), encoding="utf-8")
        return target

    def write_chart(self, path: Union[str, Path], title: str = "", failure: str = "") -> Path:
        """The run's message sequence chart, as SVG; for a dense run, what the failure's text
        names (its connections, its messages) when it names any, saying what was left out."""
        from . import chart  # not at import: python3 -m localclient.chart runs it as __main__

        events, note = chart.focused(self.events, self._advances(), failure)
        target = Path(path)
        target.write_text(chart.render(events, title=title, clock=self.clock, note=note), encoding="utf-8")
        return target

    def write_page(self, path: Union[str, Path], title: str = "") -> Path:
        """The run's page: the viewer with the run's events inside, one HTML file."""
        from . import chart

        target = Path(path)
        target.write_text(chart.page(self.events, title=title, calls=self._advances(), clock=self.clock),
                          encoding="utf-8")
        return target

    def _advances(self) -> list[tuple[float, str]]:
        # The calls that write no event of their own: clock advances.
        return [(t, call) for t, call in self.control_calls if call.startswith("POST /clock/advance")]


def supports(option: str, program: Optional[str] = None) -> bool:
    """Whether the localclient that Network would run has that option ("--clock", say)."""
    try:
        return option in _features(find_program(program))
    except StartError:
        return False
