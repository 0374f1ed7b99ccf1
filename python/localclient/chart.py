"""A run's message sequence chart, as SVG written directly (no plotting library).

One lifeline per connection, grouped by endpoint; time runs down, one row per event. An arrow
per message from its ``send`` (or ``reply``) to each ``delivered``, labelled with its id and
delay; a cross for ``lost``, a dead end for ``dropped``, a dashed arrow off the bottom for
``pending``; a mark across the chart for every change made through the control API; each
connection's ``closed`` at its time, with its reason.

    python3 -m localclient.chart EVENTS.jsonl -o RUN.svg
"""

from __future__ import annotations

import argparse
import json
import sys
from typing import Any, Optional, Sequence
from xml.sax.saxutils import escape, quoteattr

Event = dict[str, Any]

COLUMN = 150
ROW = 22
LEFT = 80
TOP = 70
STARTUP = ("listening", "ready", "control")
# The events a change through the control API writes (a model after start-up included).
CONTROL_MARKS = ("model", "link", "endpoint", "deliveries", "faults", "clock")


def _mark_text(event: Event) -> str:
    if event["event"] == "call":
        return str(event["call"])
    fields = {k: v for k, v in event.items() if k not in ("t", "event")}
    return str(event["event"]) + " " + " ".join(f"{k}={json.dumps(v)}" for k, v in fields.items())


def render(events: Sequence[Event], title: str = "", calls: Sequence[tuple[float, str]] = ()) -> str:
    """The SVG text of the chart of these events.

    calls: control calls that write no event of their own (a clock advance), each with the
    t of the last event before it, drawn as marks too.
    """
    if calls:
        merged: list[Event] = []
        pending = sorted(calls)
        for event in events:
            while pending and pending[0][0] < float(event.get("t", 0)):
                merged.append({"t": pending[0][0], "event": "call", "call": pending.pop(0)[1]})
            merged.append(event)
        merged += [{"t": t, "event": "call", "call": text} for t, text in pending]
        events = merged
    endpoints = sorted({int(e["endpoint"]) for e in events if e.get("event") in ("listening", "open")})
    conns: dict[int, list[int]] = {number: [] for number in endpoints}
    endpoint_of: dict[int, int] = {}
    for event in events:
        if event.get("event") == "open":
            conn, endpoint = int(event["conn"]), int(event["endpoint"])
            endpoint_of[conn] = endpoint
            conns.setdefault(endpoint, []).append(conn)
    column: dict[int, int] = {}
    endpoint_span: dict[int, tuple[int, int]] = {}
    index = 0
    for endpoint in sorted(conns):
        first = index
        for conn in conns[endpoint]:
            column[conn] = index
            index += 1
        if index == first:
            index += 1  # an endpoint without connections keeps a column of its own
        endpoint_span[endpoint] = (first, index - 1)
    columns = max(index, 1)

    def x_of_column(number: int) -> float:
        return LEFT + COLUMN * number + COLUMN / 2

    def x_of_conn(conn: Optional[int]) -> Optional[float]:
        return None if conn is None or conn not in column else x_of_column(column[conn])

    def x_of_endpoint(endpoint: Optional[int]) -> Optional[float]:
        if endpoint is None or endpoint not in endpoint_span:
            return None
        first, last = endpoint_span[endpoint]
        return (x_of_column(first) + x_of_column(last)) / 2

    ready_seen = False
    rows: list[tuple[int, Event]] = []
    for event in events:
        kind = event.get("event")
        if kind in STARTUP or (kind == "model" and not ready_seen and not rows):
            ready_seen = ready_seen or kind == "ready"
            continue
        rows.append((len(rows), event))
    height = TOP + ROW * (len(rows) + 2) + 20
    width = LEFT + COLUMN * columns + 220  # room for the labels of the last column
    bottom = TOP + ROW * (len(rows) + 1)

    def y_of(row: int) -> float:
        return TOP + ROW * (row + 1)

    out: list[str] = []
    add = out.append
    add(f'<svg xmlns="http://www.w3.org/2000/svg" width="{width}" height="{height}" '
        f'viewBox="0 0 {width} {height}" font-family="sans-serif" font-size="11">')
    add('<defs><marker id="arrow" viewBox="0 0 10 10" refX="10" refY="5" markerWidth="7" '
        'markerHeight="7" orient="auto-start-reverse"><path d="M0,0 L10,5 L0,10 z" fill="#246"/>'
        '</marker></defs>')
    add('<rect width="100%" height="100%" fill="white"/>')
    if title:
        add(f'<text x="8" y="16" font-size="13" font-weight="bold">{escape(title)}</text>')
    for endpoint, (first, last) in endpoint_span.items():
        ex0 = LEFT + COLUMN * first + 4
        ex1 = LEFT + COLUMN * (last + 1) - 4
        add(f'<rect class="endpoint" x="{ex0}" y="24" width="{ex1 - ex0}" height="18" fill="#eef" stroke="#99c"/>')
        add(f'<text x="{(ex0 + ex1) / 2}" y="37" text-anchor="middle">endpoint {endpoint}</text>')
    opened: dict[int, float] = {}
    closed: dict[int, float] = {}
    for row, event in rows:
        if event.get("event") == "open":
            opened[int(event["conn"])] = y_of(row)
        elif event.get("event") == "closed":
            closed[int(event["conn"])] = y_of(row)
    for conn, number in column.items():
        lx = x_of_column(number)
        add(f'<text x="{lx}" y="58" text-anchor="middle">conn {conn}</text>')
        add(f'<line class="lifeline" x1="{lx}" y1="{opened.get(conn, TOP)}" x2="{lx}" '
            f'y2="{closed.get(conn, bottom)}" stroke="#888"/>')

    starts: dict[str, tuple[float, float, Event]] = {}
    x: Optional[float]
    target: Optional[float]
    for row, event in rows:
        kind = event.get("event")
        y = y_of(row)
        add(f'<text x="{LEFT - 8}" y="{y + 4}" text-anchor="end" fill="#666">{float(event.get("t", 0)):.3f}</text>')
        message = event.get("message")
        if kind in ("send", "reply") and isinstance(message, str):
            x = x_of_conn(event.get("conn"))
            if x is not None:
                starts[message] = (x, y, event)
                add(f'<circle cx="{x}" cy="{y}" r="2.5" fill="#246"/>')
        elif kind == "delivered" and isinstance(message, str):
            start = starts.get(message)
            to_x = x_of_conn(event.get("conn"))
            if start is None or to_x is None:
                continue
            x0, y0, _ = start
            x1 = to_x
            label = f"{message} · {_duration(float(event.get('delay_ms', 0)))}"
            if x1 == x0:  # to its own connection: a loop beside the lifeline
                add(f'<path class="delivery" data-message={quoteattr(message)} d="M{x0},{y0} C{x0 + 40},{y0} '
                    f'{x0 + 40},{y} {x0},{y}" fill="none" stroke="#246" marker-end="url(#arrow)">'
                    f'<title>{escape(label)}</title></path>')
                _label(add, x0 + 34, (y0 + y) / 2 + 4, label, "#246", anchor="start")
            else:
                add(f'<line class="delivery" data-message={quoteattr(message)} x1="{x0}" y1="{y0}" '
                    f'x2="{x1}" y2="{y}" stroke="#246" marker-end="url(#arrow)"><title>{escape(label)}</title></line>')
                _label(add, (x0 + x1) / 2, (y0 + y) / 2, label, "#246")
        elif kind in ("lost", "dropped", "pending") and isinstance(message, str):
            start = starts.get(message)
            if start is None:
                continue
            x0, y0, sent = start
            if sent.get("event") == "reply":
                base = starts.get(message[:-1])
                target = None if base is None else base[0]
            else:
                target = x_of_endpoint(sent.get("to"))
            x1 = x0 + COLUMN / 2 if target is None or target == x0 else target
            if kind == "lost":
                xm = (x0 + x1) / 2
                ym = (y0 + y) / 2 if y > y0 else y
                add(f'<line class="lost" data-message={quoteattr(message)} x1="{x0}" y1="{y0}" x2="{xm}" '
                    f'y2="{ym}" stroke="#c22"/>')
                add(f'<path d="M{xm - 5},{ym - 5} L{xm + 5},{ym + 5} M{xm - 5},{ym + 5} L{xm + 5},{ym - 5}" '
                    f'stroke="#c22" stroke-width="2"/>')
                reason = event.get("reason")
                suffix = f" ({reason})" if reason and reason != "drawn" else ""
                _label(add, xm, ym - 8, f"{message} lost{suffix}", "#c22")
            elif kind == "dropped":
                add(f'<line class="dropped" data-message={quoteattr(message)} x1="{x0}" y1="{y0}" x2="{x1}" '
                    f'y2="{y}" stroke="#a60"/>')
                add(f'<line x1="{x1}" y1="{y - 6}" x2="{x1}" y2="{y + 6}" stroke="#a60" stroke-width="3"/>')
                _label(add, (x0 + x1) / 2, (y0 + y) / 2, f"{message} dropped: {event.get('reason')}", "#a60")
            else:
                add(f'<line class="pending" data-message={quoteattr(message)} x1="{x0}" y1="{y0}" x2="{x1}" '
                    f'y2="{bottom}" stroke="#246" stroke-dasharray="4 3" marker-end="url(#arrow)"/>')
                _label(add, (x0 + x1) / 2, (y0 + bottom) / 2,
                       f"{message} pending, due in {_duration(float(event.get('due_in_ms', 0)))}", "#246")
        elif kind == "error":
            x = x_of_conn(event.get("conn"))
            if x is not None:
                text = f"error: {event.get('text')}" + (f" ({message})" if isinstance(message, str) else "")
                add(f'<rect class="error" x="{x - 4}" y="{y - 4}" width="8" height="8" fill="#c22"/>')
                _label(add, x + 8, y + 4, text, "#c22", anchor="start")
        elif kind == "closed":
            x = x_of_conn(event.get("conn"))
            if x is not None:
                add(f'<line class="closed" x1="{x - 8}" y1="{y}" x2="{x + 8}" y2="{y}" stroke="#444" stroke-width="3"/>')
                _label(add, x + 10, y + 4, f"closed: {event.get('reason')}", "#444", anchor="start")
        elif kind in CONTROL_MARKS or kind == "call":
            add(f'<line class="control" x1="{LEFT}" y1="{y}" x2="{width - 20}" y2="{y}" stroke="#7a3" '
                f'stroke-dasharray="6 3"/>')
            _label(add, LEFT + 4, y - 3, _mark_text(event), "#7a3", anchor="start")
    add("</svg>")
    return "\n".join(out) + "\n"


def _duration(ms: float) -> str:
    """A delay as people read it: 12.04 ms, 3.5 s, 12.3 min, 1.50 h."""
    if ms < 1000:
        return f"{ms:.4g} ms"
    if ms < 60_000:
        return f"{ms / 1000:.3g} s"
    if ms < 3_600_000:
        return f"{ms / 60_000:.3g} min"
    return f"{ms / 3_600_000:.3g} h"


def _label(add: Any, x: float, y: float, text: str, colour: str, anchor: str = "middle") -> None:
    add(f'<text x="{x}" y="{y}" text-anchor="{anchor}" fill="{colour}" stroke="white" '
        f'stroke-width="3" paint-order="stroke">{escape(text)}</text>')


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
            if not isinstance(event, dict) or "event" not in event:
                raise ValueError(f"{path} line {number} is not an event: {line.strip()[:80]}")
            events.append(event)
    return events


def main(argv: Optional[Sequence[str]] = None) -> int:
    parser = argparse.ArgumentParser(prog="python3 -m localclient.chart",
                                     description="Draws the message sequence chart of localclient events.")
    parser.add_argument("events", help="a file of localclient --events (JSON Lines)")
    parser.add_argument("-o", "--output", help="the SVG file to write (default: EVENTS with .svg)")
    parser.add_argument("--title", default="", help="a title above the chart")
    arguments = parser.parse_args(argv)
    output = arguments.output or (arguments.events.rsplit(".", 1)[0] + ".svg")
    try:
        events = read_events(arguments.events)
        text = render(events, title=arguments.title or arguments.events)
        with open(output, "w", encoding="utf-8") as stream:
            stream.write(text)
    except (OSError, ValueError) as error:
        print(f"chart: {error}", file=sys.stderr)
        return 1
    print(f"chart: {output}: {sum(e.get('event') == 'delivered' for e in events)} deliveries, "
          f"{len(events)} events", file=sys.stderr)
    return 0


if __name__ == "__main__":
    sys.exit(main())
