"""The chart of a recorded run: SVG that parses, one arrow per delivery, a mark per fate."""

from __future__ import annotations

import json
import os
import re
import shutil
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from typing import Any

import pytest

import localclient
from localclient import chart

SVG = "{http://www.w3.org/2000/svg}"


def shapes(svg: str, kind: str) -> list[ElementTree.Element]:
    return [e for e in ElementTree.fromstring(svg).iter() if e.get("class") == kind]


def test_one_arrow_per_delivery_and_a_mark_for_each_other_fate(recorded: list[dict[str, Any]]) -> None:
    svg = chart.render(recorded + [{"t": 2.0, "event": "pending", "message": "1.1.9", "due_in_ms": 5.0}])
    deliveries = [(e["message"], e["conn"]) for e in recorded if e["event"] == "delivered"]
    arrows = shapes(svg, "delivery")
    assert sorted(str(a.get("data-message")) for a in arrows) == sorted(m for m, _ in deliveries)
    assert [a.get("data-message") for a in shapes(svg, "lost")] == ["1.1.2", "1.1.4r"]
    assert [a.get("data-message") for a in shapes(svg, "dropped")] == ["1.1.7"]
    assert [a.get("data-message") for a in shapes(svg, "pending")] == ["1.1.9"]
    assert len(shapes(svg, "lifeline")) == 3 and len(shapes(svg, "closed")) == 3
    assert len(shapes(svg, "error")) == 2
    # Endpoint 3 had no connection: it keeps a column of its own.
    assert [t.text for t in ElementTree.fromstring(svg).iter(SVG + "text")][:3] == \
        ["endpoint 1", "endpoint 2", "endpoint 3"]


def test_a_change_through_the_control_api_is_a_mark_across_the_chart(recorded: list[dict[str, Any]]) -> None:
    marked = recorded[:10] + [{"t": 0.0126, "event": "model", "latency": "fixed:0", "loss": 0, "seed": 11}] + recorded[10:]
    svg = chart.render(marked)
    assert len(shapes(svg, "control")) == 1
    assert len(shapes(chart.render(recorded), "control")) == 0  # the start-up model is none


def run_chart(*arguments: str) -> subprocess.CompletedProcess[str]:
    # The package as these tests import it, installed or not.
    home = str(Path(localclient.__file__).parent.parent)
    environment = {**os.environ, "PYTHONPATH": os.pathsep.join([home, os.environ.get("PYTHONPATH", "")])}
    return subprocess.run([sys.executable, "-m", "localclient.chart", *arguments], capture_output=True,
                          text=True, timeout=60, env=environment)


def test_the_command_draws_any_events_file(tmp_path: Path) -> None:
    data = Path(__file__).parent / "data" / "run.jsonl"
    lines = data.read_text().splitlines()
    deliveries = sum('"event":"delivered"' in line for line in lines)
    done = run_chart(str(data), "-o", str(tmp_path / "run.svg"))
    assert done.returncode == 0, done.stderr
    assert len(shapes((tmp_path / "run.svg").read_text(), "delivery")) == deliveries == 15
    assert done.stderr == f"chart: {tmp_path / 'run.svg'}: {deliveries} deliveries, {len(lines)} events\n"


def test_the_command_names_the_line_that_is_no_event(tmp_path: Path) -> None:
    bad = tmp_path / "bad.jsonl"
    bad.write_text('{"t":0,"event":"ready","endpoints":1}\n{"t":0,\n')
    done = run_chart(str(bad), "-o", str(tmp_path / "bad.svg"))
    assert (done.returncode, done.stderr.split(":")[:2]) == (1, ["chart", f" {bad} line 2 is not JSON"])
    assert not (tmp_path / "bad.svg").exists()


def test_a_clock_advance_is_a_mark_where_it_was_made(recorded: list[dict[str, Any]]) -> None:
    svg = chart.render(recorded, calls=[(0.0127, 'POST /clock/advance {"ms": 250}')])
    marks = [t.text for t in ElementTree.fromstring(svg).iter(SVG + "text") if t.get("fill") == "#7a3"]
    assert marks == ['POST /clock/advance {"ms": 250}']


# --- the chart's layout: the viewer's rules --------------------------------------------------

REPOSITORY = Path(__file__).resolve().parents[2]
VIEWER = REPOSITORY / "viewer"


def start(endpoints: int, conns: dict[int, int]) -> list[dict[str, Any]]:
    events: list[dict[str, Any]] = [{"t": 0.0001, "event": "listening", "endpoint": n,
                                     "url": f"ws://127.0.0.1:{40000 + n}", "address": "0" * 192}
                                    for n in range(1, endpoints + 1)]
    events.append({"t": 0.0002, "event": "ready", "endpoints": endpoints})
    events += [{"t": 0.001 * conn, "event": "open", "conn": conn, "endpoint": endpoint, "peer": None}
               for conn, endpoint in conns.items()]
    return events


def overtaking() -> list[dict[str, Any]]:
    """1.1.3 overtakes 1.1.2, which overtakes 1.1.1: their arrows cross."""
    return start(2, {1: 1, 2: 2}) + [
        {"t": 0.010, "event": "send", "conn": 1, "message": "1.1.1", "to": 2, "surb": False, "bytes": 120},
        {"t": 0.011, "event": "send", "conn": 1, "message": "1.1.2", "to": 2, "surb": False, "bytes": 7},
        {"t": 0.012, "event": "send", "conn": 1, "message": "1.1.3", "to": 2, "surb": False, "bytes": 7},
        {"t": 0.013, "event": "delivered", "message": "1.1.3", "conn": 2, "delay_ms": 1.0},
        {"t": 0.014, "event": "delivered", "message": "1.1.2", "conn": 2, "delay_ms": 3.0},
        {"t": 0.015, "event": "delivered", "message": "1.1.1", "conn": 2, "delay_ms": 5.0},
    ]


def manual_clock() -> tuple[list[dict[str, Any]], list[tuple[float, str]]]:
    """Under the manual clock: an advance, a hold, a delivery handed over while held, one held at the end."""
    events = start(2, {1: 1, 2: 2}) + [
        {"t": 0.010, "event": "send", "conn": 1, "message": "1.1.1", "to": 2, "surb": False, "bytes": 64},
        {"t": 0.011, "event": "delivered", "message": "1.1.1", "conn": 2, "delay_ms": 240, "clock_ms": 240},
        {"t": 0.012, "event": "deliveries", "held": True},
        {"t": 0.013, "event": "send", "conn": 1, "message": "1.1.2", "to": 2, "surb": False, "bytes": 5},
        {"t": 0.014, "event": "delivered", "message": "1.1.2", "conn": 2, "delay_ms": 1000, "clock_ms": 1250},
        {"t": 0.015, "event": "send", "conn": 1, "message": "1.1.3", "to": 2, "surb": False, "bytes": 5},
        {"t": 0.016, "event": "pending", "message": "1.1.3", "due_in_ms": 0},
    ]
    return events, [(0.0105, 'POST /clock/advance {"ms": 250}'), (0.0135, 'POST /clock/advance {"ms": 1000}')]


def many_sends(count: int) -> list[dict[str, Any]]:
    """count sends from conn 1 to endpoint 2, each delivered to two connections, some overtaking."""
    events = start(2, {1: 1, 2: 2, 3: 2})
    due: list[tuple[float, str, float]] = []
    for k in range(1, count + 1):
        t = 0.01 + k * 0.0002
        events.append({"t": t, "event": "send", "conn": 1, "message": f"1.1.{k}", "to": 2, "surb": False,
                       "bytes": 10 * k})
        due.append((t + 0.001 + (k * 7919 % 30) / 1000, f"1.1.{k}", t))
        due.sort()
        while due and due[0][0] <= t:
            at, message, sent = due.pop(0)
            events += [{"t": at, "event": "delivered", "message": message, "conn": conn,
                        "delay_ms": (at - sent) * 1000} for conn in (2, 3)]
    return events


CRAFTED = [("overtaking", overtaking(), []), ("manual clock", *manual_clock()), ("300 sends", many_sends(300), [])]


@pytest.mark.parametrize("name, events, calls", CRAFTED, ids=[c[0] for c in CRAFTED])
def test_no_two_labels_overlap_and_each_arrow_says_id_size_delay(name: str, events: list[dict[str, Any]],
                                                                 calls: list[tuple[float, str]]) -> None:
    drawn = chart.layout(events, calls)
    assert [(a.text, b.text) for a, b in chart.overlapping_labels(drawn.labels)] == []
    assert all(0 <= label.x and label.x + label.w <= drawn.width and label.y + label.h <= drawn.height
               for label in drawn.labels)
    sizes = {e["message"]: e["bytes"] for e in events if e["event"] == "send"}
    texts = [label.text for label in drawn.labels if label.kind == "delivered"]
    deliveries = [e for e in events if e["event"] == "delivered"]
    assert len(texts) == len(deliveries)
    assert all(text.startswith(f"{e['message']} · {sizes[e['message']]} B · ") for text, e in zip(texts, deliveries))
    svg = chart.render(events, calls=calls)
    assert len(shapes(svg, "delivery")) == len(deliveries)


def test_the_manual_clock_s_axis_and_held_deliveries() -> None:
    events, calls = manual_clock()
    drawn = chart.layout(events, calls)
    assert [label.text for label in drawn.labels if label.kind == "axis"] == \
        ["0.000 ms", "240.000 ms", "250.000 ms", "1.2500 s"]
    assert [label.text for label in drawn.labels if label.kind in ("delivered", "pending")] == \
        ["1.1.1 · 64 B · 240 ms", "1.1.2 · 5 B · 1 s · held", "1.1.3 held at the end, due now"]
    svg = chart.render(events, calls=calls)
    assert len(shapes(svg, "held")) == 2
    # Told the clock is manual, the axis says so though no delivery has yet said it.
    assert [label.text for label in chart.layout(start(1, {1: 1}), clock="manual").labels
            if label.kind.startswith("axis")] == ["clock (manual)", "0.000 ms"]


def test_a_dense_run_keeps_to_what_the_failure_names_and_says_what_it_left_out() -> None:
    events = many_sends(300)
    failure = "nothing arrived on conn 3 within 0.2 s: 1.1.7 was lost"
    kept, note = chart.focused(events, [], failure)
    assert {e.get("message") for e in kept if "message" in e} == {"1.1.7"}
    assert note == f"drawn: what the failure names (1.1.7); left out: {len(events) - len(kept)} of " \
                   f"{len(events)} events"
    svg = chart.render(kept, note=note)
    assert [t.text for t in ElementTree.fromstring(svg).iter(SVG + "text") if t.get("class") == "note"] == [note]
    # A failure that names no message keeps to its connections.
    kept, note = chart.focused(start(2, {1: 1, 2: 2, 3: 2, 4: 2}) + events[7:], [], "nothing arrived on conn 4")
    assert [e["event"] for e in kept if e.get("conn") == 4] == ["open"]
    assert note.startswith("drawn: what the failure names (conn 4); left out: ")
    # A run that is not dense, or a failure that names nothing, is drawn whole.
    assert chart.focused(overtaking(), [], failure) == (overtaking(), "")
    assert chart.focused(events, [], "the run broke its invariants") == (events, "")


def test_the_command_filters_and_says_what_it_left_out(tmp_path: Path) -> None:
    data = Path(__file__).parent / "data" / "run.jsonl"
    done = run_chart(str(data), "--message", "1.1.4", "-o", str(tmp_path / "part.svg"))
    assert done.returncode == 0, done.stderr
    svg = (tmp_path / "part.svg").read_text()
    assert sorted(str(a.get("data-message")) for a in shapes(svg, "delivery")) == ["1.1.4", "1.1.4"]
    assert [a.get("data-message") for a in shapes(svg, "lost")] == ["1.1.4r"]
    note = [t.text for t in ElementTree.fromstring(svg).iter(SVG + "text") if t.get("class") == "note"]
    assert len(note) == 1 and str(note[0]).startswith("left out: ")


def test_the_page_carries_the_run_and_the_viewer(tmp_path: Path) -> None:
    data = Path(__file__).parent / "data" / "run.jsonl"
    done = run_chart(str(data), "--html", "-o", str(tmp_path / "run.html"))
    assert done.returncode == 0, done.stderr
    html = (tmp_path / "run.html").read_text()
    found = re.search(r'<script type="application/json" id="run-events">(.*?)</script>', html, re.DOTALL)
    assert found is not None
    run = json.loads(found.group(1))
    assert run["events"] == chart.read_events(str(data)) and run["title"] == str(data)
    assert 'src="./viewer.js"' not in html and "export function layout(" in html
    # Text from the events never ends the page's script early.
    odd = [{"t": 0, "event": "error", "conn": 1, "text": "</script><script>alert(1)</script>"}]
    page = chart.page(odd)
    assert page.count("</script>") == html.count("</script>") and "\\u003c/script>" in page


@pytest.mark.parametrize("suffix", ["svg", "html"])
def test_a_file_that_is_no_events_fails_clearly_and_writes_nothing(tmp_path: Path, suffix: str) -> None:
    cases = {"not JSON": '{"t":0,"event":"ready","endpoints":1}\n{"t":0,\n', "no event": "[1, 2]\n",
             "event not a text": '{"t": 0, "event": 5}\n'}
    for name, text in cases.items():
        bad = tmp_path / f"{name}.jsonl"
        bad.write_text(text)
        out = tmp_path / f"{name}.{suffix}"
        done = run_chart(str(bad), *(["--html"] if suffix == "html" else []), "-o", str(out))
        assert done.returncode == 1 and done.stderr.startswith(f"chart: {bad} line "), (name, done.stderr)
        assert not out.exists()


def test_the_package_carries_the_viewer_as_written_in_viewer() -> None:
    if not VIEWER.is_dir():
        pytest.skip("no viewer/ beside python/ (a copy of python/ alone)")
    for name in chart.VIEWER_FILES:
        assert chart.viewer_file(name) == (VIEWER / name).read_text(encoding="utf-8"), \
            f"python/localclient/viewer/{name} differs from viewer/{name}: cp viewer/{name} python/localclient/viewer/"


def test_the_svg_follows_the_viewer_s_layout() -> None:
    node = shutil.which("node")
    if node is None or not (VIEWER / "test" / "dump-layout.js").is_file():
        pytest.skip("needs node and viewer/ (the viewer's layout)")
    done = subprocess.run([node, str(VIEWER / "test" / "dump-layout.js")], capture_output=True, text=True,
                          timeout=120, check=True)
    for name, expected in json.loads(done.stdout).items():
        drawn = chart.layout(expected["events"], [(float(t), str(c)) for t, c in expected["calls"]])
        assert [[label.kind, label.text, label.x, label.y] for label in drawn.labels] == expected["labels"], name
        assert [[s.type, s.message, s.x1, s.y1, s.x2, s.y2, s.held] for s in drawn.shapes
                if s.type != "endpoint"] == [s for s in expected["shapes"] if s[0] != "endpoint"], name
        assert (drawn.width, drawn.height) == (expected["width"], expected["height"]), name
