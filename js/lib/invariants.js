// What every run of localclient must show in its events, checked when the run stops:
//
// - every event is valid against the events' JSON Schema (events.schema.json, the same file as
//   the manual's), checked by the validator Ajv compiled from it (lib/events-validator.js);
// - t never decreases;
// - every open has exactly one closed, and no closed comes without its open;
// - every send and reply with an id ends exactly once: in one error, lost, dropped or pending,
//   or in delivered once per receiving connection;
// - no event was dropped (localclient says so on its log);
// - localclient exited with status 0 on SIGTERM.
import { readFileSync } from "node:fs";
import { validate } from "./events-validator.js";

const ENDINGS = ["error", "lost", "dropped", "pending"];
const DROPPED = "events were dropped: ";

/** The problem said as the cause of others, for one that is (null for the rest). */
export function causeOf(problem) {
  if (problem.startsWith(DROPPED)) return `${DROPPED}raise --events-queue (${problem.slice(DROPPED.length)})`;
  return null;
}

/** Each message still on its way when the run stopped (its pending event), one text each. */
export function onItsWayAtStop(events) {
  return events.filter((e) => e.event === "pending").map((e) => `${e.message} was still on its way at stop (due in ${e.due_in_ms} ms)`);
}

let schema = null;

/** The events' schema that ships with the package (the same file as the manual's). */
export function loadSchema() {
  if (schema === null) {
    const url = new URL("../events.schema.json", import.meta.url);
    let text;
    try {
      text = readFileSync(url, "utf8");
    } catch (error) {
      throw new Error(`the kit's copy of the events' schema is missing (${url.pathname}): ${error.message}`);
    }
    schema = JSON.parse(text);
  }
  return schema;
}

const describeEvent = (event) => JSON.stringify(event);

function fieldName(path) {
  if (path === "") return "the event";
  const parts = path.split("/").slice(1);
  const last = parts[parts.length - 1];
  return /^\d+$/.test(last) ? `'${parts[parts.length - 2]}'[${last}]` : `'${last}'`;
}

function valueAt(event, path) {
  let value = event;
  for (const part of path.split("/").slice(1)) value = value?.[part];
  return value;
}

function errorText(event, error) {
  const at = fieldName(error.instancePath);
  const value = JSON.stringify(valueAt(event, error.instancePath));
  const p = error.params;
  switch (error.keyword) {
    case "additionalProperties":
      return `${at} has a field '${p.additionalProperty}' that its kind does not have`;
    case "required":
      return `${at} has no ${p.missingProperty}`;
    case "type":
      return `${at} is ${value}, not of type ${[].concat(p.type).join("/")}`;
    case "const":
      return `${at} is ${value}, not ${JSON.stringify(p.allowedValue)}`;
    case "enum":
      return `${at} is ${value}, not one of ${JSON.stringify(p.allowedValues)}`;
    case "pattern":
      return `${at} is ${value}, not matching ${p.pattern}`;
    case "minimum":
      return `${at} is ${value}, below ${p.limit}`;
    case "maximum":
      return `${at} is ${value}, above ${p.limit}`;
    case "minLength":
      return `${at} is shorter than ${p.limit}`;
    default:
      return `${at} ${error.message}`;
  }
}

/**
 * What is wrong with one event against the schema (empty when valid). Of the kinds of event,
 * the errors of the event's own kind say best what is wrong.
 */
export function schemaErrors(event) {
  if (validate(event)) return [];
  const errors = validate.errors ?? [];
  const branches = loadSchema().oneOf ?? [];
  const own = branches.findIndex((branch) => branch.properties?.event?.const === event?.event);
  const top = errors.filter((e) => !e.schemaPath.startsWith("#/oneOf"));
  let chosen = top.filter((e) => e.keyword !== "oneOf");
  if (own >= 0) {
    chosen = chosen.concat(errors.filter((e) => e.schemaPath.startsWith(`#/oneOf/${own}/`)));
  }
  if (chosen.length === 0) {
    // No kind of its own, or more than one kind matches: say what the validator says.
    chosen = errors.filter((e) => e.keyword === "oneOf");
    if (chosen.length && chosen[0].params?.passingSchemas) {
      return [`the event matches ${chosen[0].params.passingSchemas.length} kinds of event`];
    }
    if (!chosen.length) chosen = errors;
  }
  return [...new Set(chosen.map((error) => errorText(event, error)))];
}

/**
 * Every invariant the run broke, one text each (empty for a good run). log is localclient's
 * standard error, line by line; exitStatus its exit status after the SIGTERM that stopped it
 * (null when it had to be killed).
 */
export function checkRun(events, log = [], exitStatus = 0) {
  const problems = [];
  events.forEach((event, index) => {
    for (const error of schemaErrors(event)) {
      problems.push(`event ${index + 1} breaks the schema: ${error}: ${describeEvent(event)}`);
    }
  });

  let lastT = null;
  events.forEach((event, index) => {
    const t = event?.t;
    if (typeof t !== "number") return;
    if (lastT !== null && t < lastT) {
      problems.push(`t goes back from ${lastT} to ${t} at event ${index + 1}: ${describeEvent(event)}`);
    }
    lastT = t;
  });

  const opens = new Map();
  const closes = new Map();
  const count = (map, key) => map.get(key) ?? 0;
  for (const event of events) {
    if (event?.event === "open") {
      opens.set(event.conn, count(opens, event.conn) + 1);
      if (count(closes, event.conn)) problems.push(`conn ${event.conn} is opened after it was closed`);
    } else if (event?.event === "closed") {
      closes.set(event.conn, count(closes, event.conn) + 1);
      if (!count(opens, event.conn)) problems.push(`conn ${event.conn} is closed without an open`);
    }
  }
  const conns = [...new Set([...opens.keys(), ...closes.keys()])].sort((a, b) =>
    String(a) < String(b) ? -1 : String(a) > String(b) ? 1 : 0,
  );
  for (const conn of conns) {
    if (count(opens, conn) > 1) problems.push(`conn ${conn} is opened ${count(opens, conn)} times`);
    if (count(opens, conn) && count(closes, conn) !== 1) {
      problems.push(`conn ${conn} has ${count(closes, conn)} closed events, not one`);
    }
  }

  const started = [];
  const seen = new Set();
  const endings = new Map();
  for (const event of events) {
    const kind = event?.event;
    const message = event?.message;
    if (typeof message !== "string") continue;
    if (kind === "send" || kind === "reply") {
      if (seen.has(message)) problems.push(`${message} is sent twice`);
      else {
        seen.add(message);
        started.push(message);
      }
    } else if (kind === "delivered" || ENDINGS.includes(kind)) {
      if (!endings.has(message)) endings.set(message, []);
      endings.get(message).push(event);
    }
  }
  for (const message of started) {
    const ends = endings.get(message) ?? [];
    endings.delete(message);
    const kinds = ends.map((e) => e.event);
    if (ends.length === 0) {
      problems.push(`${message} never ends (no error, delivered, lost, dropped or pending)`);
    } else if (kinds.every((k) => k === "delivered")) {
      const per = new Map();
      for (const e of ends) per.set(e.conn, (per.get(e.conn) ?? 0) + 1);
      for (const [conn, times] of [...per].sort((a, b) => (String(a[0]) < String(b[0]) ? -1 : 1))) {
        if (times > 1) problems.push(`${message} is delivered ${times} times to conn ${conn}`);
      }
    } else if (ends.length > 1) {
      problems.push(`${message} ends ${ends.length} times: ${kinds.join(", ")}`);
    }
  }
  for (const [message, ends] of endings) {
    problems.push(`${message} ends (${ends[0].event}) but was never sent`);
  }

  for (const line of log) {
    if (/^localclient: \d+ events? dropped/.test(line)) problems.push(`${DROPPED}${line}`);
  }
  if (exitStatus === null) problems.push("localclient did not stop on SIGTERM and was killed");
  else if (exitStatus !== 0) problems.push(`localclient exited with status ${exitStatus}`);
  return problems;
}
