#!/usr/bin/python3
"""Checks a localclient --events file: every line against the JSON Schema, and the events
against each other. Prints one line per kind of event with its count; exits 1 with the faults
found (each on a line of its own).

usage: check_events.py EVENTS SCHEMA [--expect KIND,KIND...]
"""
import json
import re
import sys

import jsonschema

ENDS = {"delivered", "lost", "dropped", "pending", "error"}


def check(path, schema_path, expected):
    with open(schema_path, encoding="utf-8") as f:
        schema = json.load(f)
    jsonschema.Draft202012Validator.check_schema(schema)
    validator = jsonschema.Draft202012Validator(schema)
    faults = []
    counts = {}
    last_t = 0.0
    started = False        # an event other than listening or model has come
    ready = False          # the ready event has come
    endpoints = set()
    open_conns = {}        # conn -> endpoint, while open
    ever_opened = set()
    closed = set()
    sends = {}             # id -> (conn, surb)
    replies = set()
    last_k = {}            # conn -> K of its last send
    ends = {}              # id -> list of end events
    delivered_to = {}      # id -> conns it was delivered to

    with open(path, "rb") as f:
        raw = f.read()
    if raw and not raw.endswith(b"\n"):
        faults.append("the last line has no line end")
    for number, line in enumerate(raw.decode("utf-8").splitlines(), 1):
        where = f"line {number}"
        try:
            event = json.loads(line)
        except ValueError as e:
            faults.append(f"{where}: not JSON ({e}): {line}")
            continue
        errors = list(validator.iter_errors(event))
        if errors:
            faults.append(f"{where}: {errors[0].message}: {line}")
            continue
        kind = event["event"]
        counts[kind] = counts.get(kind, 0) + 1
        if event["t"] < last_t:
            faults.append(f"{where}: t {event['t']} after {last_t}")
        last_t = event["t"]
        if not re.fullmatch(r"\d+\.\d{6}", line.split(",", 1)[0][len('{"t":'):]):
            faults.append(f"{where}: t not to the microsecond: {line}")
        if kind == "listening":
            if started:
                faults.append(f"{where}: listening after other events")
            if event["endpoint"] in endpoints:
                faults.append(f"{where}: endpoint {event['endpoint']} listens twice")
            endpoints.add(event["endpoint"])
            continue
        if kind == "model":
            continue
        if kind == "control":
            if started or ready:
                faults.append(f"{where}: control after other events")
            continue
        if kind == "ready":
            if ready:
                faults.append(f"{where}: ready twice")
            if started:
                faults.append(f"{where}: ready after other events")
            if event["endpoints"] != len(endpoints):
                faults.append(f"{where}: ready for {event['endpoints']} endpoints, "
                              f"{len(endpoints)} listening")
            ready = True
            continue
        if not ready:
            faults.append(f"{where}: {kind} before ready")
            ready = True
        started = True
        conn = event.get("conn")
        if kind == "open":
            if conn in ever_opened:
                faults.append(f"{where}: conn {conn} opened twice")
            if event["endpoint"] not in endpoints:
                faults.append(f"{where}: conn {conn} on an endpoint that does not listen")
            ever_opened.add(conn)
            open_conns[conn] = event["endpoint"]
            continue
        if kind == "closed":
            if conn not in open_conns:
                faults.append(f"{where}: conn {conn} closed without being open")
            open_conns.pop(conn, None)
            closed.add(conn)
            continue
        if conn is not None and kind != "delivered" and conn not in open_conns:
            faults.append(f"{where}: {kind} on conn {conn}, which is not open")
        message = event.get("message")
        if kind == "send":
            e, c, k = (int(x) for x in message.split("."))
            if message in sends:
                faults.append(f"{where}: message {message} sent twice")
            if open_conns.get(conn) != e:
                faults.append(f"{where}: {message} from conn {conn} on another endpoint")
            if k != last_k.get(conn, 0) + 1:
                faults.append(f"{where}: {message} after K {last_k.get(conn, 0)} on conn {conn}")
            last_k[conn] = k
            sends[message] = (conn, event["surb"])
            continue
        if kind == "reply":
            carrier = message[:-1]
            if not message.endswith("r") or carrier not in sends or not sends[carrier][1]:
                faults.append(f"{where}: reply {message} through no SURB that was sent")
            if message in replies:
                faults.append(f"{where}: reply {message} twice")
            replies.add(message)
            continue
        # The ends of messages.
        if message is None:
            continue  # an error that answers no message with an id
        if message not in sends and message not in replies:
            faults.append(f"{where}: {kind} of {message}, which was never sent")
        ends.setdefault(message, []).append(kind)
        if kind == "delivered":
            if conn not in open_conns:
                faults.append(f"{where}: {message} delivered to conn {conn}, which is not open")
            if conn in delivered_to.setdefault(message, set()):
                faults.append(f"{where}: {message} delivered twice to conn {conn}")
            delivered_to[message].add(conn)

    for message in list(sends) + sorted(replies):
        got = ends.get(message, [])
        if not got:
            faults.append(f"message {message} never ends")
        elif set(got) == {"delivered"}:
            continue
        elif len(got) != 1:
            faults.append(f"message {message} ends more than once: {', '.join(got)}")
    for kind in expected:
        if counts.get(kind, 0) == 0:
            faults.append(f"no {kind} event, which this run is made to have")
    for kind in sorted(counts):
        print(f"{kind}={counts[kind]}")
    for fault in faults:
        print(f"fault: {fault}")
    return 1 if faults else 0


def main(argv):
    if len(argv) not in (3, 5) or (len(argv) == 5 and argv[3] != "--expect"):
        print(__doc__, file=sys.stderr)
        return 2
    expected = argv[4].split(",") if len(argv) == 5 else []
    return check(argv[1], argv[2], expected)


if __name__ == "__main__":
    sys.exit(main(sys.argv))
