"""The plugin as pytest runs it (pytester): failures name the run's events and its chart."""

from __future__ import annotations

import json
import re
from pathlib import Path

import pytest

pytestmark = pytest.mark.usefixtures("program")

FAILING = """
def test_a_message_that_never_comes(mixnet):
    net = mixnet(endpoints=2, loss=100, seed=1)
    a, b = net.connect(1), net.connect(2)
    a.send(net.endpoint(2), b"hello")
    b.receive(timeout=0.2)

def test_passing(mixnet):
    net = mixnet()
    net.connect().address()
"""


def files_named(output: str) -> list[Path]:
    return [Path(p) for p in re.findall(r"^(?:events|chart): +(\S+)$", output, re.MULTILINE)]


def test_a_failed_test_s_report_names_its_events_and_its_chart(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(FAILING)
    result = pytester.runpytest("-p", "localclient.plugin")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*NotReceived: nothing arrived on conn 2 within 0.2 s: 1.1.1 was lost",
                                 "*- localclient: the run -*"])
    events, picture = files_named(result.stdout.str())
    assert events.name == "localclient.events.jsonl" and picture.name == "localclient.svg"
    assert '"event":"lost"' in events.read_text() and picture.read_text().startswith("<svg")
    assert events.parent.name.startswith("test_a_message_that_never_com")


def test_a_failed_test_s_page_beside_its_events_holds_the_run(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(FAILING)
    result = pytester.runpytest("-p", "localclient.plugin")
    result.assert_outcomes(passed=1, failed=1)
    pages = [Path(p) for p in re.findall(r"^page: +(\S+)$", result.stdout.str(), re.MULTILINE)]
    assert [p.name for p in pages] == ["localclient.html"]
    events = pages[0].with_name("localclient.events.jsonl").read_text().splitlines()
    found = re.search(r'id="run-events">(.*?)</script>', pages[0].read_text(), re.DOTALL)
    assert found is not None
    run = json.loads(found.group(1))
    assert run["events"] == [json.loads(line) for line in events]
    assert run["title"].endswith("test_a_message_that_never_comes")


def test_keep_records_passing_tests_too(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(FAILING)
    result = pytester.runpytest("-p", "localclient.plugin", "--localclient-keep", "-rA")
    assert len(files_named(result.stdout.str())) == 4


def test_a_broken_invariant_fails_the_test(pytester: pytest.Pytester, fake_localclient: object) -> None:
    program = fake_localclient([  # type: ignore[operator]
        {"t": 0, "event": "listening", "endpoint": 1, "url": "ws://127.0.0.1:1", "address": "00" * 96},
        {"t": 0.5, "event": "open", "conn": 1, "endpoint": 1, "peer": None}])
    pytester.makepyfile("def test_quiet(mixnet):\n    mixnet()\n")
    result = pytester.runpytest("-p", "localclient.plugin", f"--localclient={program}")
    result.assert_outcomes(failed=1)
    result.stdout.fnmatch_lines(["*the network (--port 0 *): the run broke its invariants:",
                                 "*- conn 1 has 0 closed events, not one"])


def test_the_manual_s_example_runs_as_written(pytester: pytest.Pytester) -> None:
    manual = Path(__file__).resolve().parents[2] / "docs" / "localclient.md"
    if not manual.is_file():
        pytest.skip(f"no manual at {manual} (the tests run outside the source tree)")
    text = manual.read_text(encoding="utf-8")
    block = text.split("<!-- testkit example -->\n```python\n", 1)[1].split("```\n", 1)[0]
    pytester.makepyfile(block)
    pytester.runpytest("-p", "localclient.plugin").assert_outcomes(passed=1)
