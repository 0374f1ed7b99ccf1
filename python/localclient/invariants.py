"""What every run of localclient must show in its events, checked when the run stops.

- every event is valid against the events' JSON Schema (docs/events.schema.json);
- ``t`` never decreases;
- every ``open`` has exactly one ``closed``, and no ``closed`` comes without its ``open``;
- every ``send`` and ``reply`` with an id ends exactly once: in one ``error``, ``lost``,
  ``dropped`` or ``pending``, or in ``delivered`` once per receiving connection;
- no event was dropped (localclient says so on its log).

cause_of(problem) tells the problems that cause others (dropped events leave messages that
never end); on_its_way_at_stop(events) is what a strict run adds: messages still on their way.

The schema is checked by a small validator of the keywords the schema uses, so that the kit
needs nothing beyond the standard library.
"""

from __future__ import annotations

import json
import re
from collections import defaultdict
from importlib import resources
from typing import Any, Mapping, Optional, Sequence

from .errors import SchemaError

Event = dict[str, Any]

ENDINGS = ("error", "lost", "dropped", "pending")

# The package's copy of docs/events.schema.json (the kit's tests check they are the same).
SCHEMA_FILE = "events.schema.json"

_DROPPED = "events were dropped: "


def load_schema() -> Mapping[str, Any]:
    """The events' schema that ships with the package; SchemaError when it is not there."""
    where = resources.files("localclient").joinpath(SCHEMA_FILE)
    try:
        text = where.read_text("utf-8")
    except OSError as error:
        raise SchemaError(f"the events' schema is missing from the localclient package ({where}: "
                          f"{error.strerror or error}): install the package whole, with its {SCHEMA_FILE}") from None
    try:
        schema: Mapping[str, Any] = json.loads(text)
    except ValueError as error:
        raise SchemaError(f"the events' schema {where} is not JSON: {error}") from None
    return schema


def cause_of(problem: str) -> Optional[str]:
    """The problem said as the cause of others, for one that is (None for the rest)."""
    if problem.startswith(_DROPPED):
        return f"{_DROPPED}raise --events-queue ({problem[len(_DROPPED):]})"
    return None


def on_its_way_at_stop(events: Sequence[Event]) -> list[str]:
    """Each message still on its way when the run stopped (its pending event), one text each."""
    return [f"{e.get('message')} was still on its way at stop (due in {e.get('due_in_ms')} ms)"
            for e in events if e.get("event") == "pending"]


_TYPES: dict[str, tuple[type, ...]] = {
    "object": (dict,),
    "array": (list,),
    "string": (str,),
    "integer": (int,),
    "number": (int, float),
    "boolean": (bool,),
    "null": (type(None),),
}


def _is_type(value: Any, name: str) -> bool:
    if isinstance(value, bool) and name in ("integer", "number"):
        return False
    if name == "integer" and isinstance(value, float):
        return value.is_integer()
    return isinstance(value, _TYPES[name])


def schema_errors(value: Any, schema: Any, root: Mapping[str, Any], where: str = "") -> list[str]:
    """What is wrong with value against schema (empty when valid), for the keywords used."""
    if schema is True:
        return []
    if schema is False:
        return [f"{where or 'the event'} is not allowed"]
    if "$ref" in schema:
        target: Any = root
        for part in schema["$ref"].lstrip("#/").split("/"):
            target = target[part]
        return schema_errors(value, target, root, where)
    at = where or "the event"
    errors: list[str] = []
    if "type" in schema:
        names = schema["type"] if isinstance(schema["type"], list) else [schema["type"]]
        if not any(_is_type(value, n) for n in names):
            return [f"{at} is {json.dumps(value)}, not of type {'/'.join(names)}"]
    if "const" in schema and value != schema["const"]:
        errors.append(f"{at} is {json.dumps(value)}, not {json.dumps(schema['const'])}")
    if "enum" in schema and value not in schema["enum"]:
        errors.append(f"{at} is {json.dumps(value)}, not one of {json.dumps(schema['enum'])}")
    if isinstance(value, (int, float)) and not isinstance(value, bool):
        if "minimum" in schema and value < schema["minimum"]:
            errors.append(f"{at} is {value}, below {schema['minimum']}")
        if "maximum" in schema and value > schema["maximum"]:
            errors.append(f"{at} is {value}, above {schema['maximum']}")
    if isinstance(value, str):
        if "pattern" in schema and not re.search(schema["pattern"], value):
            errors.append(f"{at} is {json.dumps(value)}, not matching {schema['pattern']}")
        if "minLength" in schema and len(value) < schema["minLength"]:
            errors.append(f"{at} is shorter than {schema['minLength']}")
    if isinstance(value, list) and "items" in schema:
        for index, item in enumerate(value):
            errors += schema_errors(item, schema["items"], root, f"{at}[{index}]")
    if isinstance(value, dict):
        for name in schema.get("required", []):
            if name not in value:
                errors.append(f"{at} has no {name}")
        properties = schema.get("properties", {})
        for name, item in value.items():
            if name in properties:
                errors += schema_errors(item, properties[name], root, f"{name!r}")
            elif schema.get("additionalProperties", True) is False:
                errors.append(f"{at} has a field {name!r} that its kind does not have")
    if "anyOf" in schema:
        results_any: list[list[str]] = [schema_errors(value, branch, root, where) for branch in schema["anyOf"]]
        if all(results_any):
            best_any: list[str] = min(results_any, key=len)
            errors += best_any
    if "oneOf" in schema:
        results: list[list[str]] = [schema_errors(value, branch, root, where) for branch in schema["oneOf"]]
        matching = [r for r in results if not r]
        if len(matching) != 1:
            if not matching:
                # The branch of the event's own kind says best what is wrong.
                best: list[str] = min(results, key=len)
                errors += best
            else:
                errors.append(f"{at} matches {len(matching)} kinds of event")
    return errors


def _describe(event: Event) -> str:
    return json.dumps(event, separators=(",", ":"))


def check_run(events: Sequence[Event], log: Sequence[str] = (), exit_status: Optional[int] = 0,
              schema: Optional[Mapping[str, Any]] = None) -> list[str]:
    """Every invariant the run broke, one text each (empty for a good run).

    log is localclient's standard error, line by line; exit_status its exit status after the
    SIGTERM that stopped it (None when it had to be killed).
    """
    problems: list[str] = []
    root = load_schema() if schema is None else schema
    for number, event in enumerate(events, 1):
        for error in schema_errors(event, root, root):
            problems.append(f"event {number} breaks the schema: {error}: {_describe(event)}")

    last_t: Optional[float] = None
    for number, event in enumerate(events, 1):
        t = event.get("t")
        if not isinstance(t, (int, float)):
            continue
        if last_t is not None and t < last_t:
            problems.append(f"t goes back from {last_t} to {t} at event {number}: {_describe(event)}")
        last_t = t

    opens: dict[Any, int] = defaultdict(int)
    closes: dict[Any, int] = defaultdict(int)
    for event in events:
        if event.get("event") == "open":
            opens[event.get("conn")] += 1
            if closes[event.get("conn")]:
                problems.append(f"conn {event.get('conn')} is opened after it was closed")
        elif event.get("event") == "closed":
            closes[event.get("conn")] += 1
            if not opens[event.get("conn")]:
                problems.append(f"conn {event.get('conn')} is closed without an open")
    for conn in sorted(set(opens) | set(closes), key=str):
        if opens[conn] > 1:
            problems.append(f"conn {conn} is opened {opens[conn]} times")
        if opens[conn] and closes[conn] != 1:
            problems.append(f"conn {conn} has {closes[conn]} closed events, not one")

    started: list[str] = []
    endings: dict[str, list[Event]] = defaultdict(list)
    for event in events:
        kind = event.get("event")
        message = event.get("message")
        if not isinstance(message, str):
            continue
        if kind in ("send", "reply"):
            if message in started:
                problems.append(f"{message} is sent twice")
            else:
                started.append(message)
        elif kind == "delivered" or kind in ENDINGS:
            endings[message].append(event)
    for message in started:
        ends = endings.pop(message, [])
        kinds = [e["event"] for e in ends]
        if not ends:
            problems.append(f"{message} never ends (no error, delivered, lost, dropped or pending)")
        elif set(kinds) == {"delivered"}:
            conns = [e.get("conn") for e in ends]
            for conn in sorted({c for c in conns if conns.count(c) > 1}, key=str):
                problems.append(f"{message} is delivered {conns.count(conn)} times to conn {conn}")
        elif len(ends) > 1:
            problems.append(f"{message} ends {len(ends)} times: {', '.join(kinds)}")
    for message in endings:
        problems.append(f"{message} ends ({endings[message][0]['event']}) but was never sent")

    for line in log:
        if re.match(r"localclient: \d+ events? dropped", line):
            problems.append(f"{_DROPPED}{line}")
    if exit_status is None:
        problems.append("localclient did not stop on SIGTERM and was killed")
    elif exit_status != 0:
        problems.append(f"localclient exited with status {exit_status}")
    return problems
