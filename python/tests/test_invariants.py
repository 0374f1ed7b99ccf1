"""Each invariant check fails on a run broken that way, and only then."""

from __future__ import annotations

import copy
from pathlib import Path
from typing import Any, Callable

import pytest

import localclient
from localclient import invariants
from localclient.invariants import check_run, load_schema, schema_errors

Events = list[dict[str, Any]]


def without(kind: str, **fields: Any) -> Callable[[Events], Events]:
    def change(events: Events) -> Events:
        return [e for e in events
                if not (e["event"] == kind and all(e.get(k) == v for k, v in fields.items()))]
    return change


def twice(kind: str, **fields: Any) -> Callable[[Events], Events]:
    def change(events: Events) -> Events:
        found = next(e for e in events if e["event"] == kind and all(e.get(k) == v for k, v in fields.items()))
        at = events.index(found)
        return events[:at + 1] + [dict(found)] + events[at + 1:]
    return change


def edit(kind: str, **fields: Any) -> Callable[[Events], Events]:
    """The first event of that kind changed."""
    def change(events: Events) -> Events:
        next(e for e in events if e["event"] == kind).update(fields)
        return events
    return change


def lost_again(message: str) -> Callable[[Events], Events]:
    """A second ending for message: a loss, as the run's own losses are written."""
    def change(events: Events) -> Events:
        loss = next(e for e in events if e["event"] == "lost")
        return events + [dict(loss, t=events[-1]["t"], message=message)]
    return change


BROKEN = [
    ("a field its kind lacks", edit("send", colour="red"), "event 10 breaks the schema: the event has a field 'colour'"),
    ("a message id of another form", edit("send", message="1.1"), "event 10 breaks the schema: 'message' is \"1.1\""),
    ("an unknown kind", edit("send", event="sent"), "event 10 breaks the schema"),
    ("t going back", edit("delivered", t=0.5), "t goes back from 0.5 to "),
    ("an open never closed", without("closed", conn=3), "conn 3 has 0 closed events, not one"),
    ("a connection closed twice", twice("closed", conn=2), "conn 2 has 2 closed events, not one"),
    ("a close without an open", without("open", conn=3), "conn 3 is closed without an open"),
    ("a send that never ends", without("dropped", message="1.1.7"), "1.1.7 never ends"),
    ("a reply that never ends", without("lost", message="1.1.4r"), "1.1.4r never ends"),
    ("a message lost and delivered", lost_again("1.1.9"),
     "1.1.9 ends 2 times: delivered, lost"),
    ("a copy delivered twice", twice("delivered", message="1.1.5", conn=3), "1.1.5 is delivered 2 times to conn 3"),
    ("an ending without a send", without("send", message="1.1.9"), "1.1.9 ends (delivered) but was never sent"),
]


def test_a_good_run_breaks_nothing(recorded: Events) -> None:
    assert check_run(recorded) == []


@pytest.mark.parametrize("name, change, problem", BROKEN, ids=[case[0] for case in BROKEN])
def test_each_broken_invariant_is_named(recorded: Events, name: str, change: Callable[[Events], Events],
                                        problem: str) -> None:
    problems = check_run(change(copy.deepcopy(recorded)))
    assert any(p.startswith(problem) for p in problems), problems


def test_dropped_events_and_a_bad_exit_are_named(recorded: Events) -> None:
    log = ["localclient: 12 events dropped (the events output was not taking them)"]
    assert check_run(recorded, log, exit_status=1) == [
        "events were dropped: " + log[0], "localclient exited with status 1"]
    assert check_run(recorded, exit_status=None) == ["localclient did not stop on SIGTERM and was killed"]


def test_stop_raises_a_run_error_naming_each_broken_invariant(recorded: Events, fake_localclient: Any) -> None:
    broken = lost_again("1.1.1")(without("closed", conn=3)(copy.deepcopy(recorded)))
    network = localclient.Network(endpoints=3, program=fake_localclient(broken, status=3))
    with pytest.raises(localclient.RunError) as caught:
        network.stop()
    assert caught.value.problems == ["conn 3 has 0 closed events, not one",
                                     "1.1.1 ends 3 times: delivered, delivered, lost",
                                     "localclient exited with status 3"]
    assert network.stop() == network.events  # once stopped, the events without a second check


SCHEMA_WORDS = {"$defs", "$id", "$ref", "$schema", "additionalProperties", "anyOf", "const", "description", "enum",
                "items", "maximum", "minLength", "minimum", "oneOf", "pattern", "properties", "required", "title", "type"}


def test_the_schema_uses_only_what_the_kit_s_validator_checks() -> None:
    found: set[str] = set()

    def walk(node: Any) -> None:
        if isinstance(node, dict):
            for key, value in node.items():
                found.add(key)
                for child in value.values() if key in ("properties", "$defs") else [value]:
                    walk(child)
        elif isinstance(node, list):
            for child in node:
                walk(child)
    walk(load_schema())
    assert found <= SCHEMA_WORDS, f"the validator in localclient/invariants.py ignores {found - SCHEMA_WORDS}"


@pytest.mark.parametrize("name, change", [(case[0], case[1]) for case in BROKEN[:3]] + [("none", lambda e: e)],
                         ids=[case[0] for case in BROKEN[:3]] + ["none"])
def test_the_validator_agrees_with_jsonschema(recorded: Events, name: str, change: Callable[[Events], Events]) -> None:
    jsonschema = pytest.importorskip("jsonschema")
    schema = load_schema()
    validator = jsonschema.Draft202012Validator(schema)
    for event in change(copy.deepcopy(recorded)):
        assert validator.is_valid(event) == (schema_errors(event, schema, schema) == []), event


@pytest.mark.parametrize("value, valid", [("the recipient closed", True), ("out of memory budget (x)", True),
                                          ("closed", False), (7, False)])
def test_any_of_takes_a_value_that_one_branch_takes(value: Any, valid: bool) -> None:
    schema = {"anyOf": [{"enum": ["the recipient closed"]}, {"type": "string", "pattern": "^out of memory"}]}
    assert (schema_errors(value, schema, schema) == []) == valid


def test_dropped_events_are_named_first_as_the_cause_of_what_never_ends(recorded: Events,
                                                                        fake_localclient: Any) -> None:
    dropped = "localclient: 2 events dropped (the events output was not taking them)"
    broken = without("dropped", message="1.1.7")(copy.deepcopy(recorded))
    network = localclient.Network(endpoints=3, program=fake_localclient(broken, log=dropped + "\n"))
    with pytest.raises(localclient.RunError) as caught:
        network.stop()
    assert caught.value.problems[0] == f"events were dropped: raise --events-queue ({dropped})"
    assert caught.value.causes == caught.value.problems[:1]
    assert str(caught.value).startswith(caught.value.problems[0] + ":\n")
    assert "1.1.7 never ends" in str(caught.value).split("\n", 1)[1]


def test_the_package_s_schema_is_a_file_of_its_own_equal_to_the_manual_s() -> None:
    packaged = Path(localclient.__file__).parent / "events.schema.json"
    assert packaged.is_file() and not packaged.is_symlink()
    manual = Path(__file__).resolve().parents[2] / "docs" / "events.schema.json"
    if not manual.is_file():
        pytest.skip(f"no manual's schema at {manual} (the tests run outside the source tree)")
    assert packaged.read_bytes() == manual.read_bytes(), \
        "python/localclient/events.schema.json differs from docs/events.schema.json: copy it again"


def test_a_missing_schema_is_said_so(recorded: Events, monkeypatch: pytest.MonkeyPatch) -> None:
    monkeypatch.setattr(invariants, "SCHEMA_FILE", "no-such.schema.json")
    with pytest.raises(localclient.SchemaError, match="schema is missing from the localclient package"):
        check_run(recorded)
