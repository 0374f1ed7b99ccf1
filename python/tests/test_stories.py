"""The recorded runs of tests/stories, told by this kit as by the JavaScript one: the same
invariants broken, the same explanations, word for word."""

from __future__ import annotations

import json
from pathlib import Path
from typing import Any

import pytest

from localclient.invariants import check_run
from localclient.run_log import RunLog

STORIES = Path(__file__).resolve().parents[2] / "tests" / "stories"


def _stories() -> list[Path]:
    return sorted(STORIES.glob("*.json"))


def _events(story: dict[str, Any]) -> list[dict[str, Any]]:
    text = (STORIES / story["events"]).read_text(encoding="utf-8")
    return [json.loads(line) for line in text.splitlines() if line.strip()]


def test_there_are_stories() -> None:
    if not STORIES.is_dir():
        pytest.skip(f"not in the source tree: no {STORIES}")
    assert _stories(), f"no stories in {STORIES}"


@pytest.mark.parametrize("path", _stories(), ids=[p.stem for p in _stories()])
def test_a_story_breaks_what_it_says(path: Path) -> None:
    story = json.loads(path.read_text(encoding="utf-8"))
    problems = check_run(_events(story), story["log"], story["exit_status"])
    assert len(problems) == len(story["breaks"]), problems
    for problem, start in zip(problems, story["breaks"]):
        assert problem.startswith(start), (problem, start)


@pytest.mark.parametrize("path", _stories(), ids=[p.stem for p in _stories()])
def test_a_story_s_messages_are_explained_as_it_says(path: Path) -> None:
    story = json.loads(path.read_text(encoding="utf-8"))
    # The run as the kit reads it, its events output ended; no control API to ask.
    run = RunLog()
    for event in _events(story):
        run.add_line(json.dumps(event), event)
    run.end()
    run.stopped = True
    for message, text in story["describe"].items():
        assert run.describe(message) == text
    for case in story["nothing_for"]:
        assert run.explain_nothing_for(case["conn"], case["received"]) == case["says"]
