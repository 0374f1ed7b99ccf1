"""A running localclient: started on free ports, its events read from the start, checked at stop."""

from __future__ import annotations

import json
import os
import shutil
import signal
import subprocess
import threading
import warnings
from pathlib import Path
from typing import IO, Any, Callable, Iterable, Optional, Sequence, Union

from . import invariants
from .client import AsyncClient, Client, run
from .control import Control
from .errors import ControlError, LocalclientError, LocalclientWarning, RunError, StartError
from .run_log import CATCH_UP_TIMEOUT, Endpoint, Event, RunLog

# Generous: a busy CI machine may take long to start a process; nothing waits this long when
# all is well.
START_TIMEOUT = 30.0
STOP_TIMEOUT = 15.0

Check = Callable[["Network"], Optional[Iterable[str]]]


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

    strict=True makes a delivery the test never read and a message still on its way at stop
    broken invariants (by default, the first is a warning); each of checks is called with the
    stopped network and returns the texts of what it finds broken.
    """

    def __init__(self, endpoints: int = 1, latency: Optional[str] = None,
                 loss: Optional[float] = None, seed: Optional[int] = None,
                 address_seed: Optional[int] = None, clock: Optional[str] = None,
                 control: bool = True, program: Optional[str] = None,
                 missing: Optional[Callable[[str], None]] = None, strict: bool = False,
                 checks: Sequence[Check] = (), **options: Any) -> None:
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
        self.strict = strict
        self._checks = list(checks)
        self._run_log = RunLog()
        self._run_log.on_its_way = self._on_its_way
        self._run_log.sync = self._sync
        self._clients: list[Client] = []
        self._stopped: Optional[list[Event]] = None
        self.exit_status: Optional[int] = None
        self.problems: list[str] = []
        self.warnings: list[str] = []
        # The control calls that change something, each with the t it goes at among the events.
        self._control_calls: list[tuple[float, str]] = []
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
        self.endpoints = self._run_log.endpoints()
        url = next((e["url"] for e in self.events if e["event"] == "control"), None)
        self._control = None if url is None else Control(str(url), self._note_control_call,
                                                         self._run_log.wait_count, self._run_log.ending)

    # --- start and stop -----------------------------------------------------------------

    def _wait_until_ready(self, endpoints: int) -> None:
        def ready(events: list[Event]) -> Optional[bool]:
            if any(e.get("event") == "ready" for e in events):
                return True
            # A localclient without the ready event: all of its listening events.
            if (sum(e.get("event") == "listening" for e in events) == endpoints
                    and "--control" not in _features(self.program)):
                return True
            return None
        if self._run_log.wait(ready, START_TIMEOUT):
            return
        if not self._run_log.ended:
            raise StartError(f"localclient was not ready within {START_TIMEOUT} s: " + " ".join(self.arguments))
        status = self._process.wait(STOP_TIMEOUT)
        for reader in self._readers:
            reader.join(STOP_TIMEOUT)
        lines = [line for line in self.log if line.strip()]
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
                self._run_log.add_line(line, None, f"events line {number} is not a JSON object ({error}): {line!r}")
                continue
            self._run_log.add_line(line, event)
        self._run_log.end()

    def _read_log(self, stream: IO[bytes]) -> None:
        for raw in stream:
            self._run_log.add_log(raw.decode("utf-8", errors="replace").rstrip("\n"))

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

        Raises RunError naming each invariant the run broke (see localclient.invariants), the
        cause of the others first; a second call returns the events without checking again.
        """
        __tracebackhide__ = True
        if self._stopped is not None:
            return list(self._stopped)
        self._terminate()
        self._run_log.stopped = True
        for client in self._clients:
            try:
                client.close()
            except LocalclientError:
                pass
        events = self.events
        self._stopped = events
        problems = self._run_log.problems + invariants.check_run(events, self.log, self.exit_status)
        unread = [f"{message} was delivered to conn {conn} and never read by the test"
                  for conn, message in self._run_log.unread()]
        if self.strict:
            problems += unread + invariants.on_its_way_at_stop(events)
        else:
            self.warnings = unread
            for text in unread:
                warnings.warn(LocalclientWarning(text), stacklevel=2)
        for check in self._checks:
            problems += [str(text) for text in check(self) or ()]
        causes = [cause for cause in map(invariants.cause_of, problems) if cause is not None]
        self.problems = causes + [p for p in problems if invariants.cause_of(p) is None]
        if self.problems:
            raise RunError(self.problems, len(causes))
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
        return self._run_log.events

    @property
    def log(self) -> list[str]:
        """localclient's standard error so far, line by line."""
        return self._run_log.log

    @property
    def lines(self) -> list[str]:
        """The events as localclient wrote them, one JSON text each."""
        return self._run_log.lines

    def wait_for(self, event: str, timeout: float = 10, nth: int = 1, **fields: Any) -> Event:
        """The nth event (the first by default) of that kind with those fields, already seen or
        still to come.

        wait_for("delivered", message="1.1.1"), wait_for("closed", conn=3), or
        wait_for("delivered", nth=2, conn=3). Raises NotReceived when none comes within timeout
        seconds (or localclient has stopped), saying what the events know of the message asked
        about.
        """
        __tracebackhide__ = True
        return self._run_log.wait_for(event, timeout, nth, **fields)

    def fate(self, message: str, timeout: float = 10) -> str:
        """How message ended: "delivered", "lost", "dropped", "error", or "pending".

        Waits up to timeout seconds for it to end; "pending" when it is still on its way then
        (or was at stop).
        """
        return self._run_log.fate(message, timeout)

    def describe(self, message: str) -> str:
        """What the events know of one message, in a few words ("1.1.3 was lost")."""
        return self._run_log.describe(message)

    def _on_its_way(self, message: str) -> Optional[str]:
        if self._control is None or self.stopped:
            return None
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
        return None

    def _sync(self) -> Optional[int]:
        # The events count of a control answer, which the control API has waited for.
        if self._control is None or self.stopped:
            return None
        try:
            self._control.network()
        except ControlError:
            return None
        return self._control.events_written

    # --- endpoints, clients, control ------------------------------------------------------

    def endpoint(self, number: int) -> Endpoint:
        """Endpoint number (1…N)."""
        for endpoint in self.endpoints:
            if endpoint.number == number:
                return endpoint
        raise LocalclientError(f"no endpoint {number}: the network has {len(self.endpoints)}")

    def connect(self, endpoint: int = 1, *, ping_interval: Optional[float] = None,
                answer_pings: bool = True, receive_buffer: Optional[int] = None,
                name: Optional[str] = None) -> Client:
        """A Client on endpoint k (1…N): its conn is known when this returns.

        ping_interval: seconds between the client's pings (None, the default: none);
        answer_pings: whether the server's pings get pongs; receive_buffer: the socket's
        receive buffer in bytes; name: the connection's name, sent in its opening.
        """
        __tracebackhide__ = True
        client = Client(run(AsyncClient.open(self._run_log, self.endpoint(endpoint), ping_interval,
                                             answer_pings, receive_buffer, name)))
        self._clients.append(client)
        return client

    async def connect_async(self, endpoint: int = 1, *, ping_interval: Optional[float] = None,
                            answer_pings: bool = True, receive_buffer: Optional[int] = None,
                            name: Optional[str] = None) -> AsyncClient:
        """An AsyncClient on endpoint k, on the running event loop (the settings of connect)."""
        return await AsyncClient.open(self._run_log, self.endpoint(endpoint), ping_interval, answer_pings,
                                      receive_buffer, name)

    @property
    def has_control(self) -> bool:
        """Whether the control API is there (control=True and a localclient that has one)."""
        return self._control is not None

    @property
    def control(self) -> Control:
        """The control API (ControlError when the network was started without one)."""
        __tracebackhide__ = True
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
        # advance's), else after the last event seen so far. The events it caused are in by
        # now when the answer counted them; else the first delivery's end is waited for (a
        # delivery dropped on the way ends too).
        delivered = answer.get("delivered") if isinstance(answer, dict) else None
        if isinstance(delivered, list) and delivered and isinstance(delivered[0], str):
            first = self._run_log.ending(delivered[0], CATCH_UP_TIMEOUT)
            if first is not None:
                self._control_calls.append((float(first["t"]) - 1e-7, call))
                return
        events = self.events
        self._control_calls.append((float(events[-1]["t"]) if events else 0.0, call))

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
        return [(t, call) for t, call in self._control_calls if call.startswith("POST /clock/advance")]


def supports(option: str, program: Optional[str] = None) -> bool:
    """Whether the localclient that Network would run has that option ("--clock", say)."""
    try:
        return option in _features(find_program(program))
    except StartError:
        return False


__all__ = ["Endpoint", "Network", "find_program", "supports"]
