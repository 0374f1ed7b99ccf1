#!/usr/bin/env node
// Draws the message sequence chart of localclient events: localclient-chart EVENTS.jsonl [-o RUN.svg] [--title T]
import { readFileSync, writeFileSync } from "node:fs";
import { parseArgs } from "node:util";
import { parseEvents, render } from "../lib/chart.js";

let parsed;
try {
  parsed = parseArgs({ allowPositionals: true, options: { output: { type: "string", short: "o" }, title: { type: "string" }, help: { type: "boolean", short: "h" } } });
} catch (error) {
  console.error(`localclient-chart: ${error.message}`);
  process.exit(2);
}
const { values, positionals } = parsed;
if (values.help || positionals.length !== 1) {
  (values.help ? console.log : console.error)("usage: localclient-chart EVENTS.jsonl [-o RUN.svg] [--title TITLE]\n" +
    "Draws the message sequence chart of a file of localclient --events (JSON Lines) as SVG.");
  process.exit(values.help ? 0 : 2);
}
const [input] = positionals;
const output = values.output ?? input.replace(/\.[^./]*$/, "") + ".svg";
try {
  const events = parseEvents(readFileSync(input, "utf8"), input);
  writeFileSync(output, render(events, { title: values.title || input }));
  console.error(`chart: ${output}: ${events.filter((e) => e.event === "delivered").length} deliveries, ${events.length} events`);
} catch (error) {
  console.error(`chart: ${error.message}`);
  process.exit(1);
}
