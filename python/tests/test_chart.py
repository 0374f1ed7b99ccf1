"""The chart of a recorded run: SVG that parses, one arrow per delivery, a mark per fate."""

from __future__ import annotations

import os
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
from pathlib import Path
from typing import Any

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
