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


def test_the_kit_s_own_frames_are_not_in_the_traceback(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(FAILING)
    result = pytester.runpytest("-p", "localclient.plugin", "--tb=long")
    result.assert_outcomes(passed=1, failed=1)
    output = result.stdout.str()
    assert ">       b.receive(timeout=0.2)" in output
    assert "localclient/client.py" not in output and "concurrent/futures" not in output, output


RUNS_AT_STOP = """
def test_unread(mixnet):
    net = mixnet()
    client = net.connect()
    client.send(net.endpoint(1), b"never read")
    net.wait_for("delivered", message="1.1.1")

def test_unread_strict(mixnet):
    net = mixnet(strict=True)
    client = net.connect()
    client.send(net.endpoint(1), b"never read")
    net.wait_for("delivered", message="1.1.1")

def test_on_its_way_strict(mixnet):
    net = mixnet(strict=True, latency="fixed:600000")
    client = net.connect()
    client.send(net.endpoint(1), b"not yet")
    net.wait_for("send", message="1.1.1")
"""


def test_a_delivery_never_read_is_a_warning_and_in_a_strict_run_a_failure(pytester: pytest.Pytester) -> None:
    pytester.makepyfile(RUNS_AT_STOP)
    result = pytester.runpytest("-p", "localclient.plugin")
    result.assert_outcomes(passed=1, failed=2, warnings=1)
    result.stdout.fnmatch_lines(["*LocalclientWarning: 1.1.1 was delivered to conn 1 and never read by the test"])
    result.stdout.fnmatch_lines(["*_ test_unread_strict _*",
                                 "*- 1.1.1 was delivered to conn 1 and never read by the test",
                                 "*_ test_on_its_way_strict _*",
                                 "*- 1.1.1 was still on its way at stop (due in *"])


SUITE_CHECK = """
def pytest_localclient_check(run):
    return [f"{e['message']} was lost" for e in run.events if e["event"] == "lost"]
"""

CHECKED = """
def test_lossless(mixnet):
    net = mixnet()
    net.connect().send(net.endpoint(1), b"kept")
    net.fate("1.1.1")

def test_lossy(mixnet):
    net = mixnet(loss=100)
    net.connect().send(net.endpoint(1), b"gone")
    net.fate("1.1.1")
"""


def test_a_suite_s_own_check_runs_on_every_run(pytester: pytest.Pytester) -> None:
    pytester.makeconftest(SUITE_CHECK)
    pytester.makepyfile(CHECKED)
    result = pytester.runpytest("-p", "localclient.plugin", "-p", "no:warnings")
    result.assert_outcomes(passed=1, failed=1)
    result.stdout.fnmatch_lines(["*the run broke its invariants:", "*- 1.1.1 was lost"])


def test_a_package_without_its_schema_fails_the_test_not_pytest(pytester: pytest.Pytester) -> None:
    pytester.makepyfile("""
from localclient import invariants

def test_schema_gone(mixnet, monkeypatch):
    monkeypatch.setattr(invariants, "SCHEMA_FILE", "no-such.schema.json")
    mixnet()
""")
    result = pytester.runpytest("-p", "localclient.plugin")
    result.assert_outcomes(failed=1)
    assert "INTERNALERROR" not in result.stdout.str()
    result.stdout.fnmatch_lines(["*the events' schema is missing from the localclient package*"])
