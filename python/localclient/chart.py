"""A run's message sequence chart: SVG written directly (no plotting library), or the run's page.

One lifeline per connection, grouped by endpoint; time runs down, one row per event, the axis
on the network's clock (manual or real). An arrow per delivery from its ``send`` (or
``reply``) to each ``delivered``, labelled with its id, size and delay; held deliveries marked
held; a cross for ``lost``, a dead end for ``dropped``, a dashed arrow for ``pending``; a mark
across the chart for every change made through the control API and every clock advance; each
connection's ``closed`` at its time, with its reason. No two labels overlap.

The layout follows the rules of the viewer's (viewer/layout.js, carried in this package as
viewer/layout.js): the same rows, columns, texts and places for every label, so that the SVG
and the page show the same chart. ``--html`` writes the page instead: the viewer with the
run's events inside, one file that opens in any browser.

    python3 -m localclient.chart EVENTS.jsonl -o RUN.svg
    python3 -m localclient.chart EVENTS.jsonl --html -o RUN.html
    python3 -m localclient.chart EVENTS.jsonl --conn 3 --message 1.2.4 -o PART.svg
"""

from __future__ import annotations

import argparse
import json
import math
import re
import sys
from dataclasses import dataclass, field
from decimal import ROUND_HALF_UP, Decimal
from importlib import resources
from typing import Any, Iterable, Optional, Sequence
from xml.sax.saxutils import escape, quoteattr

Event = dict[str, Any]
Call = tuple[float, str]

COLUMN = 170
ROW = 22
LEFT = 104
TOP = 64
RIGHT = 40
FONT = 11
CHAR_WIDTH = 6.8
LABEL_HEIGHT = 14
GAP = 2

STARTUP = ("listening", "ready", "control")
# A connection's name: its lifeline's header says it, no row of its own.
UNROWED = STARTUP + ("named",)
MARK_KINDS = ("model", "link", "endpoint", "deliveries", "faults", "clock", "call")
FATES = ("delivered", "lost", "dropped", "pending")
# A chart of more rows than this keeps, when the failure names connections or messages, to them.
DENSE_ROWS = 200


def base_id(message: str) -> str:
    return message[:-1] if message.endswith("r") else message


def _fixed(value: float, decimals: int) -> str:
    """As JavaScript's toFixed: the exact value rounded, a tie away from zero."""
    return str(Decimal(value).quantize(Decimal(1).scaleb(-decimals), rounding=ROUND_HALF_UP))


def _js_precision(value: float, digits: int) -> str:
    # As JavaScript's toPrecision (for values under 10 ** digits), without trailing zeros.
    if value == 0:
        return "0"
    exponent = math.floor(math.log10(abs(value)))
    text = _fixed(value, max(digits - 1 - exponent, 0))
    if len(text.replace(".", "").replace("-", "").lstrip("0")) > digits and "." in text:
        text = text[:-1]  # rounded up to the next power of ten: one digit fewer
    return text.rstrip("0").rstrip(".") if "." in text else text


def _duration(ms: float) -> str:
    """A delay as people read it: 12.04 ms, 3.5 s, 12.3 min, 1.5 h."""
    sign = "-" if ms < 0 else ""
    a = abs(ms)
    if a < 1000:
        return f"{sign}{_js_precision(a, 4)} ms"
    if a < 60_000:
        return f"{sign}{_js_precision(a / 1000, 3)} s"
    if a < 3_600_000:
        return f"{sign}{_js_precision(a / 60_000, 3)} min"
    return f"{sign}{_js_precision(a / 3_600_000, 3)} h"


def clock_text(ms: float) -> str:
    """A reading of the network's clock on the axis."""
    if ms < 1000:
        return f"{_fixed(ms, 3)} ms"
    if ms < 60_000:
        return f"{_fixed(ms / 1000, 4)} s"
    minutes = math.floor(ms / 60_000)
    if minutes < 60:
        return f"{minutes} min {_fixed((ms % 60_000) / 1000, 1)} s"
    return f"{minutes // 60} h {minutes % 60} min"


def _number(value: Any) -> str:
    # A number as JavaScript writes it in a template string.
    if isinstance(value, float) and value.is_integer():
        return str(int(value))
    return str(value)


def mark_text(event: Event) -> str:
    """The text of a change's mark."""
    kind = event.get("event")
    if kind == "model":
        return f"model: latency {event.get('latency')}, loss {_number(event.get('loss'))}%"
    if kind == "link":
        settings = []
        if "latency" in event:
            settings.append(f"latency {event['latency']}")
        if "loss" in event:
            settings.append(f"loss {_number(event['loss'])}%")
        if "down" in event:
            settings.append("down" if event["down"] else "up")
        return f"link {event.get('from')}→{event.get('to')}: {', '.join(settings) if settings else 'follows the model'}"
    if kind == "endpoint":
        return f"endpoint {event.get('endpoint')} {'up' if event.get('up') else 'down'}"
    if kind == "deliveries":
        return "deliveries held" if event.get("held") else "deliveries released"
    if kind == "faults":
        on = f"conn {event['conn']}" if "conn" in event else f"endpoint {event.get('endpoint')}"
        faults = event.get("faults") if isinstance(event.get("faults"), list) else []
        return f"faults on {on}: {', '.join(map(str, faults))}" if faults else f"faults on {on} cleared"
    if kind == "clock":
        return f"clock at {clock_text(float(event['now_ms']))}" if "now_ms" in event else "clock"
    if kind == "call":
        return str(event.get("call"))
    return str(kind)


def _advance_of(event: Event) -> Optional[float]:
    if event.get("event") == "clock" and isinstance(event.get("ms"), (int, float)):
        return float(event["ms"])
    if event.get("event") != "call":
        return None
    found = re.match(r"^POST /clock/advance\s*(\{.*\})\s*$", str(event.get("call")))
    if not found:
        return None
    try:
        body = json.loads(found.group(1))
    except ValueError:
        return None
    ms = body.get("ms") if isinstance(body, dict) else None
    return float(ms) if isinstance(ms, (int, float)) else None


@dataclass
class Conn:
    conn: int
    endpoint: int
    name: Optional[str]
    peer: Optional[str]
    open: int
    closed: Optional[int] = None


@dataclass
class Message:
    id: str
    send: int
    conn: Any
    to: Optional[int]
    bytes: Any
    reply: bool
    fates: list[int] = field(default_factory=list)


@dataclass
class Run:
    events: list[Event]
    endpoints: list[int]
    conns: dict[int, Conn]
    messages: dict[str, Message]
    manual: bool
    started: int


def read_run(events: Sequence[Event], calls: Sequence[Call] = ()) -> Run:
    """What the events say of the run; calls (control calls that write no event, each with the
    t of the last event before it) are merged in where they were made."""
    merged = list(events)
    if calls:
        merged = []
        waiting = sorted(calls, key=lambda c: c[0])
        for event in events:
            while waiting and waiting[0][0] < float(event.get("t", 0)):
                t, call = waiting.pop(0)
                merged.append({"t": t, "event": "call", "call": call})
            merged.append(event)
        merged += [{"t": t, "event": "call", "call": call} for t, call in waiting]
    endpoints: list[int] = []
    conns: dict[int, Conn] = {}
    messages: dict[str, Message] = {}
    manual = False
    started = 0
    rows = 0
    for i, event in enumerate(merged):
        kind = event.get("event")
        if kind == "listening" and event.get("endpoint") not in endpoints:
            endpoints.append(event["endpoint"])
        elif kind == "ready":
            for n in range(1, int(event.get("endpoints", 0)) + 1):
                if n not in endpoints:
                    endpoints.append(n)
        if kind in STARTUP or (kind == "model" and rows == 0):
            started = i + 1
            continue
        rows += 1
        message = event.get("message")
        if kind == "open":
            if event.get("endpoint") not in endpoints:
                endpoints.append(event["endpoint"])
            name = event.get("name")
            conns[event["conn"]] = Conn(event["conn"], event["endpoint"], name if isinstance(name, str) else None,
                                        event.get("peer"), i)
        elif kind == "named":
            if event.get("conn") in conns and isinstance(event.get("name"), str):
                conns[event["conn"]].name = event["name"]
        elif kind == "closed":
            if event.get("conn") in conns:
                conns[event["conn"]].closed = i
        elif kind in ("send", "reply") and isinstance(message, str):
            messages[message] = Message(message, i, event.get("conn"), event.get("to") if kind == "send" else None,
                                        event.get("bytes"), kind == "reply")
        elif kind in FATES + ("error",) and isinstance(message, str) and message in messages:
            messages[message].fates.append(i)
        if kind == "delivered" and "clock_ms" in event:
            manual = True
        if _advance_of(event) is not None:
            manual = True
    return Run(merged, endpoints, conns, messages, manual, started)


@dataclass
class Omitted:
    count: int = 0
    kinds: dict[str, int] = field(default_factory=dict)
    conns: list[int] = field(default_factory=list)

    def text(self) -> str:
        if not self.count:
            return ""
        kinds = ", ".join(f"{n} {k}" for k, n in sorted(self.kinds.items(), key=lambda kv: -kv[1]))
        conns = ""
        if self.conns:
            shown = ", ".join(map(str, self.conns[:12]))
            more = f" and {len(self.conns) - 12} more" if len(self.conns) > 12 else ""
            conns = f"; connections not drawn: {shown}{more}"
        return f"left out: {self.count} events ({kinds}){conns}"


def filter_events(events: Sequence[Event], endpoints: Iterable[int] = (), conns: Iterable[int] = (),
                  message: str = "", kinds: Iterable[str] = (),
                  calls: Sequence[Call] = ()) -> tuple[list[Event], Omitted]:
    """The events a filter keeps (the viewer's filters), and what it left out.

    endpoints, conns: keep these connections (and the endpoints' own) and the messages they sent
    or received; message: that message and its reply; kinds: only these kinds of event.
    """
    run = read_run(events, calls)
    every = run.events
    keep_endpoints = set(map(int, endpoints))
    conn_list = set(map(int, conns))
    text = message.strip()
    kind_set = set(kinds)
    by_conn = bool(keep_endpoints or conn_list)
    kept_conns = {c.conn for c in run.conns.values()
                  if not by_conn or c.conn in conn_list or c.endpoint in keep_endpoints}
    endpoints_kept = keep_endpoints | {run.conns[c].endpoint for c in kept_conns}

    def matches(mid: str) -> bool:
        return not text or mid == text or base_id(mid) == base_id(text) or mid.startswith(text + ".")

    ids: set[str] = set()
    for m in run.messages.values():
        if not matches(m.id):
            continue
        kept = not by_conn or m.conn in kept_conns
        if not kept:
            kept = any(every[f].get("conn") in kept_conns for f in m.fates)
        if not kept and by_conn and m.to is not None and m.to in keep_endpoints:
            kept = True
        # A reply goes to the connection that sent its message.
        answered = run.messages.get(base_id(m.id)) if m.reply else None
        if not kept and answered is not None and answered.conn in kept_conns:
            kept = True
        if kept:
            ids.add(m.id)
    # The connections the kept messages went between are drawn too, for their arrows.
    if text:
        kept_conns = set()
    drawn = set(kept_conns)
    for mid in ids:
        m = run.messages[mid]
        drawn.add(m.conn)
        drawn.update(every[f]["conn"] for f in m.fates if "conn" in every[f])
        answered = run.messages.get(base_id(mid)) if m.reply else None
        if answered is not None:
            drawn.add(answered.conn)
    if text:
        kept_conns = set(drawn)
    every_conn = not by_conn and not text

    def involves(event: Event) -> bool:
        kind = event.get("event")
        mid = event.get("message")
        if isinstance(mid, str):
            if not matches(mid):
                return False
            if mid not in run.messages:
                return event.get("conn") in kept_conns or every_conn
            return mid in ids
        if kind in ("open", "closed", "named"):
            return event.get("conn") in drawn
        if kind in ("fault", "error", "paused", "resumed"):
            return event.get("conn") in kept_conns
        if kind == "endpoint":
            return every_conn or event.get("endpoint") in endpoints_kept
        if kind == "faults":
            if every_conn:
                return True
            return event["conn"] in kept_conns if "conn" in event else event.get("endpoint") in endpoints_kept
        if kind == "link":
            return every_conn or event.get("from") in endpoints_kept or event.get("to") in endpoints_kept
        return True

    def fate_shown(event: Event) -> bool:
        # A send or a reply whose kind is not shown stays for the arrows of its fates that are.
        mid = event.get("message")
        if event.get("event") not in ("send", "reply") or not isinstance(mid, str) or mid not in run.messages:
            return False
        return any(every[f].get("event") in kind_set for f in run.messages[mid].fates)

    kept_events: list[Event] = []
    omitted = Omitted()
    left: set[int] = set()
    for i, event in enumerate(every):
        kind = str(event.get("event"))
        if i < run.started:
            shown = kind in STARTUP or kind == "model"
        else:
            # An open stays: the connection's lifeline starts there.
            shown = involves(event) and (not kind_set or kind in kind_set or kind in ("open", "named")
                                         or fate_shown(event))
        if shown:
            kept_events.append(event)
        else:
            omitted.count += 1
            omitted.kinds[kind] = omitted.kinds.get(kind, 0) + 1
            if "conn" in event and event["conn"] not in drawn:
                left.add(event["conn"])
    omitted.conns = sorted(left)
    return kept_events, omitted


def text_width(text: str) -> float:
    return len(text) * CHAR_WIDTH


@dataclass
class Label:
    text: str
    kind: str
    x: float = 0.0
    y: float = 0.0
    w: float = 0.0
    h: float = LABEL_HEIGHT
    message: Optional[str] = None
    margin: bool = False


@dataclass
class Shape:
    type: str
    x1: float
    y1: float
    x2: float
    y2: float
    message: Optional[str] = None
    held: bool = False
    kind: str = ""
    title: str = ""


@dataclass
class Chart:
    width: int
    height: int
    manual: bool
    shapes: list[Shape]
    labels: list[Label]


class _Boxes:
    """The label boxes placed so far, in a grid of cells."""

    def __init__(self, cell: int = 64) -> None:
        self.cell = cell
        self.cells: dict[tuple[int, int], list[Label]] = {}
        self.right = 0.0

    def _keys(self, x: float, y: float, w: float, h: float) -> list[tuple[int, int]]:
        c = self.cell
        return [(a, b) for a in range(math.floor(x / c), math.floor((x + w) / c) + 1)
                for b in range(math.floor(y / c), math.floor((y + h) / c) + 1)]

    def free(self, x: float, y: float, w: float, h: float) -> bool:
        for key in self._keys(x, y, w, h):
            for o in self.cells.get(key, ()):
                if x < o.x + o.w + GAP and o.x < x + w + GAP and y < o.y + o.h + GAP and o.y < y + h + GAP:
                    return False
        return True

    def add(self, label: Label) -> None:
        self.right = max(self.right, label.x + label.w)
        for key in self._keys(label.x, label.y, label.w, label.h):
            self.cells.setdefault(key, []).append(label)


def overlapping_labels(labels: Sequence[Label]) -> list[tuple[Label, Label]]:
    """Every pair of label boxes that overlap (none, when the layout keeps its word)."""
    pairs = []
    ordered = sorted(labels, key=lambda label: label.x)
    for i, a in enumerate(ordered):
        for b in ordered[i + 1:]:
            if b.x >= a.x + a.w:
                break
            if a.y < b.y + b.h and b.y < a.y + a.h:
                pairs.append((a, b))
    return pairs


def _fit(text: str, width: float) -> str:
    most = max(1, math.floor(width / CHAR_WIDTH))
    return text if len(text) <= most else text[:most - 1] + "…"


def _bytes_text(value: Any) -> str:
    return "? B" if value is None else f"{value} B"


def layout(events: Sequence[Event], calls: Sequence[Call] = (), clock: Optional[str] = None) -> Chart:
    """Where every lifeline, arrow, mark and label goes: the viewer's layout (layout.js)."""
    run = read_run(events, calls)
    if clock in ("manual", "real"):
        run.manual = clock == "manual"
    every = run.events
    by_endpoint: dict[int, list[int]] = {n: [] for n in sorted(run.endpoints)}
    for c in run.conns.values():
        by_endpoint.setdefault(c.endpoint, []).append(c.conn)
    column_of: dict[int, int] = {}
    spans: list[tuple[int, float, float]] = []
    index = 0
    for n in sorted(by_endpoint):
        first = index
        for conn in by_endpoint[n]:
            column_of[conn] = index
            index += 1
        if index == first:
            index += 1
        spans.append((n, LEFT + COLUMN * first + 4, LEFT + COLUMN * index - 4))
    chart_right = LEFT + COLUMN * max(index, 1)

    def x_of_conn(conn: Any) -> Optional[float]:
        return LEFT + COLUMN * column_of[conn] + COLUMN / 2 if conn in column_of else None

    def x_of_endpoint(n: Any) -> Optional[float]:
        for number, x0, x1 in spans:
            if number == n:
                return (x0 + x1) / 2
        return None

    row_of: dict[int, int] = {}
    axis: list[tuple[int, str]] = []
    now = 0.0
    standing = 0.0
    last_text: Optional[str] = None
    held = False
    held_rows: list[list[float]] = []
    for i in range(run.started, len(every)):
        event = every[i]
        if event.get("event") in UNROWED:
            continue
        r = len(row_of)
        row_of[i] = r
        advance = _advance_of(event)
        if run.manual:
            if event.get("event") == "delivered" and "clock_ms" in event:
                now = float(event["clock_ms"])
            else:
                now = max(now, standing)
        else:
            now = float(event.get("t", 0)) * 1000
        if advance is not None:
            standing = max(standing, now) + advance
        if event.get("event") == "clock" and isinstance(event.get("now_ms"), (int, float)):
            standing = float(event["now_ms"])
        if event.get("event") == "deliveries":
            if event.get("held") and not held:
                held_rows.append([r, math.inf])
            if not event.get("held") and held:
                held_rows[-1][1] = r
            held = bool(event.get("held"))
        text = clock_text(now)
        if text != last_text:
            axis.append((r, text))
            last_text = text

    def y_of(i: int) -> float:
        return TOP + ROW * (row_of[i] + 1)

    bottom = TOP + ROW * (len(row_of) + 1)

    def was_held(start: float, end: float) -> bool:
        return any(a < end and start < b for a, b in held_rows)

    shapes: list[Shape] = []
    labels: list[Label] = []
    boxes = _Boxes()
    h = LABEL_HEIGHT
    margin = chart_right + RIGHT
    margin_columns: list[list[float]] = []  # [x, right]

    def place(label: Label, candidates: Iterable[tuple[float, float]], anchor: tuple[float, float]) -> None:
        w = text_width(label.text)
        label.w = w
        for x, y in candidates:
            if x >= 0 and y >= 0 and boxes.free(x, y, w, h):
                label.x, label.y = x, y
                boxes.add(label)
                labels.append(label)
                return
        ax, ay = anchor
        y = ay - h / 2
        spot: Optional[float] = None
        for column in margin_columns:
            if boxes.free(column[0], y, w, h):
                spot = column[0]
                column[1] = max(column[1], spot + w)
                break
        if spot is None:
            spot = max(margin, boxes.right + 12)
            margin_columns.append([spot, spot + w])
        label.x, label.y, label.margin = spot, y, True
        boxes.add(label)
        labels.append(label)
        shapes.append(Shape("leader", ax, ay, spot - 2, y + h / 2, message=label.message))

    def fixed(text: str, x: float, y: float, kind: str) -> None:
        place(Label(text, kind), [(x, y), (x, y + h + GAP), (x, y - h - GAP)], (x, y + h / 2))

    for n, left_x, right_x in spans:
        name = f"endpoint {n}"
        width = right_x - left_x
        shapes.append(Shape("endpoint", left_x, 6, right_x, 26))
        fixed(_fit(name, width - 8), (left_x + right_x) / 2 - min(text_width(name), width - 8) / 2, 9, "endpoint")
    for n in sorted(by_endpoint):
        for conn in by_endpoint[n]:
            c = run.conns[conn]
            x = x_of_conn(conn)
            assert x is not None
            text = _fit(f"conn {conn} {c.name}" if c.name else f"conn {conn}", COLUMN - 10)
            fixed(text, x - text_width(text) / 2, 34, "conn")
    fixed("clock (manual)" if run.manual else "clock", 4, 34, "axis-title")
    for r, text in axis:
        y = float(TOP + ROW * (r + 1))
        place(Label(text, "axis"), [(LEFT - 8 - text_width(text), y - h / 2)], (LEFT - 8, y))

    for n in sorted(by_endpoint):
        for conn in by_endpoint[n]:
            c = run.conns[conn]
            x = x_of_conn(conn)
            assert x is not None
            y1 = y_of(c.open) if c.open in row_of else TOP
            y2 = y_of(c.closed) if c.closed is not None and c.closed in row_of else bottom
            shapes.append(Shape("lifeline", x, y1, x, y2, title=f"peer {c.peer}" if c.peer else ""))

    for i in row_of:
        event = every[i]
        if event.get("event") not in MARK_KINDS:
            continue
        y = y_of(i)
        shapes.append(Shape("mark", LEFT, y, chart_right, y, kind=str(event.get("event"))))
        place(Label(mark_text(event), "mark"), [(LEFT + 4, y - h - 1), (LEFT + 4, y + 1)], (LEFT + 4, y))

    def target_x(m: Message, x0: float) -> float:
        target: Optional[float] = None
        if m.reply:
            sent = run.messages.get(base_id(m.id))
            target = x_of_conn(sent.conn) if sent else None
        elif m.to is not None:
            target = x_of_endpoint(m.to)
        return x0 + COLUMN / 2 if target is None or target == x0 else target

    def beside_lifeline(label: Label, x: float, y: float) -> None:
        w = text_width(label.text)
        place(label, [(x + 10, y - h / 2), (x - 10 - w, y - h / 2), (x + 10, y + 3), (x + 10, y - h - 3),
                      (x - 10 - w, y + 3), (x - 10 - w, y - h - 3)], (x, y))

    def along_arrow(label: Label, x0: float, y0: float, x1: float, y1: float) -> None:
        w = text_width(label.text)
        candidates = []
        for f in (0.5, 0.35, 0.65, 0.2, 0.8, 0.1, 0.9):
            x = x0 + (x1 - x0) * f
            y = y0 + (y1 - y0) * f
            candidates += [(x - w / 2, y - h - 2), (x - w / 2, y + 2), (x + 6, y - h / 2), (x - 6 - w, y - h / 2)]
        place(label, candidates, (x0 + (x1 - x0) / 2, y0 + (y1 - y0) / 2))

    def along_loop(label: Label, x: float, y0: float, y1: float) -> None:
        candidates = [(x + 4, y0 + (y1 - y0) * f - h / 2) for f in (0.5, 0.3, 0.7, 0.15, 0.85)]
        candidates += [(x + 4, y1 + 2), (x + 4, y0 - h - 2)]
        place(label, candidates, (x, (y0 + y1) / 2))

    for i in row_of:
        event = every[i]
        kind = event.get("event")
        y = y_of(i)
        mid = event.get("message")
        if kind in ("send", "reply") and isinstance(mid, str):
            x = x_of_conn(event.get("conn"))
            if x is not None:
                shapes.append(Shape("send", x, y, x, y, message=mid))
            continue
        if kind in ("closed", "error", "fault"):
            x = x_of_conn(event.get("conn"))
            if x is None:
                continue
            if kind == "closed":
                shapes.append(Shape("closed", x - 8, y, x + 8, y))
                beside_lifeline(Label(f"closed: {event.get('reason')}", "closed"), x, y)
            elif kind == "error":
                shapes.append(Shape("error", x, y, x, y, message=mid if isinstance(mid, str) else None))
                text = f"error: {event.get('text')}" + (f" ({mid})" if isinstance(mid, str) else "")
                beside_lifeline(Label(text, "error", message=mid if isinstance(mid, str) else None), x, y)
            else:
                shapes.append(Shape("fault", x, y, x, y))
                did = []
                if "frames" in event:
                    did.append(f"{event['frames']} frames")
                if "bytes" in event:
                    did.append(f"{event['bytes']} B")
                if "pong_ms" in event:
                    pong = event["pong_ms"]
                    did.append("no pong" if pong is None else f"pong {_duration(float(pong))}")
                beside_lifeline(Label(f"fault {event.get('fault')}" + (f" ({', '.join(did)})" if did else ""),
                                      "fault"), x, y)
            continue
        if kind in ("paused", "resumed"):
            x = x_of_conn(event.get("conn"))
            if x is None:
                continue
            shapes.append(Shape(str(kind), x, y, x, y))
            text = f"{'reads held' if kind == 'paused' else 'reads resumed'}: {_bytes_text(event.get('queued'))} queued"
            beside_lifeline(Label(text, str(kind)), x, y)
            continue
        if kind not in FATES or not isinstance(mid, str):
            continue
        m = run.messages.get(mid)
        if m is None or m.send not in row_of:
            continue
        x0 = x_of_conn(m.conn)
        if x0 is None:
            continue
        y0 = y_of(m.send)
        is_held = was_held(row_of[m.send], row_of[i] + (1 if kind == "pending" else 0))
        if kind == "delivered":
            x1 = x_of_conn(event.get("conn"))
            if x1 is None:
                continue
            text = (f"{mid} · {_bytes_text(m.bytes)} · {_duration(float(event.get('delay_ms', 0)))}"
                    + (" · held" if is_held else ""))
            if x1 == x0:
                shapes.append(Shape("loop", x0, y0, x0, y, message=mid, held=is_held))
                along_loop(Label(text, "delivered", message=mid), x0 + 36, y0, y)
            else:
                shapes.append(Shape("delivery", x0, y0, x1, y, message=mid, held=is_held))
                along_arrow(Label(text, "delivered", message=mid), x0, y0, x1, y)
            continue
        x1 = target_x(m, x0)
        if kind == "lost":
            xm = (x0 + x1) / 2
            ym = (y0 + y) / 2 if y > y0 else y
            shapes.append(Shape("lost", x0, y0, xm, ym, message=mid))
            text = f"{mid} lost: {event.get('reason')}"
            w = text_width(text)
            place(Label(text, "lost", message=mid),
                  [(xm + 8, ym - h / 2), (xm - 8 - w, ym - h / 2), (xm - w / 2, ym - h - 7), (xm - w / 2, ym + 7),
                   (xm + 8, ym + 4), (xm + 8, ym - h - 4)], (xm, ym))
        elif kind == "dropped":
            shapes.append(Shape("dropped", x0, y0, x1, y, message=mid))
            along_arrow(Label(f"{mid} dropped: {event.get('reason')}", "dropped", message=mid), x0, y0, x1, y)
        else:
            shapes.append(Shape("pending", x0, y0, x1, y, message=mid, held=is_held))
            due = float(event.get("due_in_ms", 0))
            when = f"due in {_duration(due)}" if due > 0 else f"due {_duration(-due)} ago" if due < 0 else "due now"
            text = f"{mid} {'held' if is_held else 'on its way'} at the end, {when}"
            along_arrow(Label(text, "pending", message=mid), x0, y0, x1, y)

    labels_right = max((label.x + label.w for label in labels), default=0)
    width = math.ceil(max(chart_right + RIGHT, labels_right + 12))
    labels_bottom = max((label.y + label.h for label in labels), default=0)
    height = math.ceil(max(bottom + ROW, labels_bottom + 8))
    for shape in shapes:
        if shape.type == "mark":
            shape.x2 = width - 8
    return Chart(width, height, run.manual, shapes, labels)


_COLOURS = {"delivered": "#246", "pending": "#246", "lost": "#c22", "error": "#c22", "dropped": "#a60",
            "mark": "#7a3", "axis": "#777", "axis-title": "#777", "closed": "#444", "fault": "#83c"}


def _f(value: float) -> str:
    # A coordinate to a tenth, without trailing zeros (a tie rounded up, as JavaScript does).
    return _fixed(value, 1).rstrip("0").rstrip(".")


def _shape_svg(s: Shape) -> str:
    msg = f" data-message={quoteattr(s.message)}" if s.message is not None else ""
    ends = f'x1="{_f(s.x1)}" y1="{_f(s.y1)}" x2="{_f(s.x2)}" y2="{_f(s.y2)}"'
    colour = "#83c" if s.held else "#246"
    held = ""
    if s.held:
        length = math.hypot(s.x2 - s.x1, s.y2 - s.y1) or 1.0
        hx = s.x1 + 12 if s.type == "loop" else s.x1 + (s.x2 - s.x1) / length * 14
        hy = s.y1 + 4 if s.type == "loop" else s.y1 + (s.y2 - s.y1) / length * 14
        held = (f'<g class="held"><title>held</title><rect x="{_f(hx - 4)}" y="{_f(hy - 4)}" width="3" height="8" '
                f'fill="#83c"/><rect x="{_f(hx + 1)}" y="{_f(hy - 4)}" width="3" height="8" fill="#83c"/></g>')
    if s.type == "lifeline":
        title = f"<title>{escape(s.title)}</title>" if s.title else ""
        return f'<line class="lifeline" {ends} stroke="#999">{title}</line>'
    if s.type == "endpoint":
        return (f'<rect class="endpoint" x="{_f(s.x1)}" y="{_f(s.y1)}" width="{_f(s.x2 - s.x1)}" '
                f'height="{_f(s.y2 - s.y1)}" fill="#eef" stroke="#99c"/>')
    if s.type == "send":
        return f'<circle{msg} cx="{_f(s.x1)}" cy="{_f(s.y1)}" r="2.5" fill="#246"/>'
    if s.type == "delivery":
        return (f'<line class="delivery"{msg} {ends} stroke="{colour}" marker-end="url(#arrow)"/>' + held)
    if s.type == "loop":
        d = f"M{_f(s.x1)},{_f(s.y1)} C{_f(s.x1 + 36)},{_f(s.y1)} {_f(s.x1 + 36)},{_f(s.y2)} {_f(s.x2)},{_f(s.y2)}"
        return f'<path class="delivery"{msg} d="{d}" fill="none" stroke="{colour}" marker-end="url(#arrow)"/>' + held
    if s.type == "lost":
        x, y = s.x2, s.y2
        return (f'<line class="lost"{msg} {ends} stroke="#c22"/>'
                f'<path d="M{_f(x - 5)},{_f(y - 5)} L{_f(x + 5)},{_f(y + 5)} M{_f(x - 5)},{_f(y + 5)} '
                f'L{_f(x + 5)},{_f(y - 5)}" stroke="#c22" stroke-width="2"/>')
    if s.type == "dropped":
        return (f'<line class="dropped"{msg} {ends} stroke="#a60"/><line x1="{_f(s.x2)}" y1="{_f(s.y2 - 7)}" '
                f'x2="{_f(s.x2)}" y2="{_f(s.y2 + 7)}" stroke="#a60" stroke-width="3"/>')
    if s.type == "pending":
        return (f'<line class="pending"{msg} {ends} stroke="{colour}" stroke-dasharray="4 3" '
                f'marker-end="url(#arrow)"/>' + held)
    if s.type == "closed":
        return f'<line class="closed" {ends} stroke="#444" stroke-width="3"/>'
    if s.type == "error":
        return f'<rect class="error"{msg} x="{_f(s.x1 - 4)}" y="{_f(s.y1 - 4)}" width="8" height="8" fill="#c22"/>'
    if s.type == "fault":
        x, y = s.x1, s.y1
        return (f'<path class="fault" d="M{_f(x)},{_f(y - 5)} L{_f(x + 5)},{_f(y)} L{_f(x)},{_f(y + 5)} '
                f'L{_f(x - 5)},{_f(y)} z" fill="#83c"/>')
    if s.type in ("paused", "resumed"):
        return (f'<rect class="{s.type}" x="{_f(s.x1 - 3)}" y="{_f(s.y1 - 6)}" width="6" height="12" '
                f'fill="{"#a60" if s.type == "paused" else "#7a3"}"/>')
    if s.type == "mark":
        colour = "#39a" if s.kind in ("call", "clock") else "#7a3"
        return f'<line class="control" {ends} stroke="{colour}" stroke-dasharray="6 3"/>'
    if s.type == "leader":
        return f'<line class="leader" {ends} stroke="#bbb" stroke-dasharray="1 2"/>'
    return ""


def render(events: Sequence[Event], title: str = "", calls: Sequence[Call] = (), clock: Optional[str] = None,
           note: str = "") -> str:
    """The SVG text of the chart of these events.

    calls: control calls that write no event of their own (a clock advance), each with the t of
    the last event before it, drawn as marks too. clock: "manual" or "real" (else the events
    tell). note: a line under the title (what a filter left out, say).
    """
    chart = layout(events, calls, clock)
    above = (20 if title else 0) + (16 if note else 0)
    width, height = chart.width, chart.height + above
    out: list[str] = []
    add = out.append
    add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="DejaVu Sans Mono, Liberation Mono, monospace" '
        f'font-size="{FONT}">')
    add('<defs><marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" '
        'markerHeight="7" orient="auto-start-reverse"><path d="M0,0 L10,5 L0,10 z" fill="#246"/>'
        '</marker></defs>')
    add('<rect width="100%" height="100%" fill="white"/>')
    if title:
        add(f'<text class="title" x="8" y="15" font-size="13" font-weight="bold">{escape(title)}</text>')
    if note:
        add(f'<text class="note" x="8" y="{above - 4}" fill="#a60">{escape(note)}</text>')
    add(f'<g transform="translate(0,{above})">')
    for shape in chart.shapes:
        add(_shape_svg(shape))
    for label in chart.labels:
        msg = f" data-message={quoteattr(label.message)}" if label.message is not None else ""
        colour = _COLOURS.get(label.kind, "#222")
        add(f'<text class="label-{label.kind}"{msg} x="{_f(label.x)}" y="{_f(label.y + label.h - 3)}" '
            f'fill="{colour}" stroke="white" stroke-width="3" paint-order="stroke">{escape(label.text)}</text>')
    add("</g></svg>")
    return "\n".join(out) + "\n"


# The viewer's files that the page is made of, carried in this package (viewer/ in the source
# tree is where they are written; a test checks that these copies equal them).
VIEWER_FILES = ("index.html", "layout.js", "viewer.js")
_DATA_SLOT = '<script type="application/json" id="run-events">null</script>'
_SCRIPT_SLOT = '<script type="module" src="./viewer.js"></script>'
_IMPORT = re.compile(r'^import \{[^}]*\} from "\./layout\.js";\n', re.MULTILINE)


def viewer_file(name: str) -> str:
    return resources.files("localclient").joinpath("viewer", name).read_text(encoding="utf-8")


def page(events: Sequence[Event], title: str = "", calls: Sequence[Call] = (), clock: Optional[str] = None) -> str:
    """The run's page: the viewer with these events inside, one HTML file that needs nothing else."""
    shell, layout_js, viewer_js = (viewer_file(name) for name in VIEWER_FILES)
    if _DATA_SLOT not in shell or _SCRIPT_SLOT not in shell or len(_IMPORT.findall(viewer_js)) != 1:
        raise ValueError("the viewer's files are not as the page needs them (viewer/index.html, viewer.js)")
    code = layout_js + "\n" + _IMPORT.sub("", viewer_js)
    if re.search(r"</script|<!--", code, re.IGNORECASE):
        raise ValueError("the viewer's code holds a text that would end its script element")
    run = {"title": title, "events": list(events), "calls": [list(c) for c in calls], "clock": clock}
    # In a script element, "<" only in a JSON string, written as \u003c: nothing ends it early.
    data = json.dumps(run, ensure_ascii=False, separators=(",", ":")).replace("<", "\\u003c")
    html = shell.replace(_DATA_SLOT, f'<script type="application/json" id="run-events">{data}</script>')
    return html.replace(_SCRIPT_SLOT, f'<script type="module">\n{code}</script>')


_NAMED_CONN = re.compile(r"\bconn(?:ection)?s? (\d+)")
_NAMED_MESSAGE = re.compile(r"\b(\d+\.\d+\.\d+r?)\b")


def focus_of(text: str) -> tuple[list[int], list[str]]:
    """The connections and messages a failure's text names ("conn 3", "1.2.4")."""
    conns = sorted({int(n) for n in _NAMED_CONN.findall(text)})
    messages = sorted(set(_NAMED_MESSAGE.findall(text)))
    return conns, messages


def focused(events: Sequence[Event], calls: Sequence[Call], failure: str) -> tuple[list[Event], str]:
    """For a dense run, the events of what the failure names, and a note of what was left out:
    the stories of the messages it names, else the connections it names; else all the events."""
    run = read_run(events, calls)
    conns, messages = focus_of(failure)
    if len(run.events) - run.started <= DENSE_ROWS or not (conns or messages):
        return list(run.events), ""
    parts = [filter_events(run.events, message=m)[0] for m in messages] if messages else \
        [filter_events(run.events, conns=conns)[0]]
    chosen = {id(event) for part in parts for event in part}
    kept = [event for event in run.events if id(event) in chosen]
    named = ", ".join(messages) if messages else ", ".join(f"conn {c}" for c in conns)
    return kept, (f"drawn: what the failure names ({named}); "
                  f"left out: {len(run.events) - len(kept)} of {len(run.events)} events")


def read_events(path: str) -> list[Event]:
    """The events of a JSON Lines file; ValueError naming the first line that is not one."""
    events: list[Event] = []
    with open(path, encoding="utf-8") as stream:
        for number, line in enumerate(stream, 1):
            if not line.strip():
                continue
            try:
                event = json.loads(line)
            except ValueError as error:
                raise ValueError(f"{path} line {number} is not JSON: {error}") from error
            if not isinstance(event, dict) or not isinstance(event.get("event"), str):
                raise ValueError(f"{path} line {number} is not an event: {line.strip()[:80]}")
            events.append(event)
    return events


def _numbers(text: str) -> list[int]:
    try:
        return [int(part) for part in re.split(r"[\s,]+", text.strip()) if part]
    except ValueError as error:
        raise argparse.ArgumentTypeError(f"not a list of numbers: {text!r}") from error


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m localclient.chart",
                                     description="Draws the message sequence chart of localclient events.")
    parser.add_argument("events", help="a file of localclient --events (JSON Lines)")
    parser.add_argument("-o", "--output", help="the file to write (default: EVENTS with .svg, or .html)")
    parser.add_argument("--html", action="store_true",
                        help="write the run's page (the viewer with the events inside) instead of SVG")
    parser.add_argument("--title", default="", help="a title above the chart")
    parser.add_argument("--conn", type=_numbers, default=[], metavar="N[,N...]",
                        help="draw only these connections and their messages")
    parser.add_argument("--endpoint", type=_numbers, default=[], metavar="N[,N...]",
                        help="draw only these endpoints' connections and their messages")
    parser.add_argument("--message", default="", metavar="E.C.K", help="draw only this message and its reply")
    parser.add_argument("--clock", choices=("manual", "real"), default=None,
                        help="the network's clock (default: as the events tell)")
    arguments = parser.parse_args(argv)
    suffix = ".html" if arguments.html else ".svg"
    output = arguments.output or (arguments.events.rsplit(".", 1)[0] + suffix)
    try:
        events = read_events(arguments.events)
        title = arguments.title or arguments.events
        if arguments.html:
            text = page(events, title=title, clock=arguments.clock)
            drawn = events
        else:
            drawn, omitted = filter_events(events, endpoints=arguments.endpoint, conns=arguments.conn,
                                           message=arguments.message)
            text = render(drawn, title=title, clock=arguments.clock, note=omitted.text())
        with open(output, "w", encoding="utf-8") as stream:
            stream.write(text)
    except (OSError, ValueError) as error:
        print(f"chart: {error}", file=sys.stderr)
        return 1
    print(f"chart: {output}: {sum(e.get('event') == 'delivered' for e in drawn)} deliveries, "
          f"{len(drawn)} events", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
