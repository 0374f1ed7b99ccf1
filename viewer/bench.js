// How the page keeps up with a large run: a report of N events (default 10,000) in Chromium,
// the time to lay it out and draw it, to redraw it scrolled (what is on screen), and to filter it.
//   node bench.js [EVENTS]
import { pathToFileURL } from "node:url";
import { openBrowser, reportFile } from "./test/browser.js";
import { manySends } from "./test/runs.js";

const wanted = Number(process.argv[2] ?? 10000);
let sends = Math.ceil(wanted / 2.7);
let events = manySends(sends);
while (events.length < wanted) events = manySends((sends += 10));
const browser = await openBrowser();
try {
  const started = Date.now();
  await browser.page.goto(pathToFileURL(reportFile("bench", events)).href);
  await browser.page.waitForSelector("#summary:not(:empty)");
  const opened = Date.now() - started;
  const figures = await browser.page.evaluate(async () => {
    const viewer = window.localclientViewer;
    const frame = () => new Promise((resolve) => requestAnimationFrame(() => resolve()));
    const scroll = viewer.chart.scroll;
    const times = [];
    const elements = [];
    for (let step = 0; step < 60; step++) {
      scroll.scrollTop = (scroll.scrollHeight * step) / 60;
      const t0 = performance.now();
      viewer.chart.draw(true);
      times.push(performance.now() - t0);
      elements.push(viewer.chart.svg.querySelectorAll("*").length);
      await frame();
    }
    const layouts = [];
    for (let i = 0; i < 5; i++) {
      const t0 = performance.now();
      viewer.redraw();
      layouts.push(performance.now() - t0);
    }
    const t0 = performance.now();
    viewer.state.filter = { conns: [4] };
    viewer.redraw();
    const filtered = performance.now() - t0;
    const sorted = (a) => [...a].sort((x, y) => x - y);
    return {
      layoutAndDraw: sorted(layouts)[2], filtered,
      scrollMedian: sorted(times)[30], scrollMax: sorted(times)[59],
      elementsDrawn: sorted(elements)[59], labels: viewer.state.chart.labels.length,
    };
  });
  const f = (ms) => `${ms.toFixed(1)} ms`;
  console.log(`${events.length} events, ${figures.labels} labels once filtered; page opened and drawn in ${opened} ms`);
  console.log(`whole run laid out and drawn: ${f(figures.layoutAndDraw)} (median of 5); filtered to conn 4: ${f(figures.filtered)}`);
  console.log(`a scrolled redraw: median ${f(figures.scrollMedian)}, slowest ${f(figures.scrollMax)}; at most ${figures.elementsDrawn} SVG elements in the page`);
} finally {
  await browser.close();
}
