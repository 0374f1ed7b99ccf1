// The crafted runs and where the viewer's layout puts each label, as JSON on standard output:
// the kit's tests check that its SVG chart follows the same rules (python/tests/test_chart.py).
import { layout } from "../layout.js";
import { clockAdvances, manySends, overtaking } from "./runs.js";

const runs = {
  overtaking: { events: overtaking(), calls: [] },
  "clock advances": clockAdvances(),
  "300 sends": { events: manySends(300), calls: [] },
};
const out = {};
for (const [name, { events, calls }] of Object.entries(runs)) {
  const chart = layout(events, { calls });
  out[name] = {
    events, calls, width: chart.width, height: chart.height,
    labels: chart.labels.map((l) => [l.kind, l.text, l.x, l.y]),
    shapes: chart.shapes.map((s) => [s.type, s.message ?? null, s.x1, s.y1, s.x2, s.y2, !!s.held]),
  };
}
process.stdout.write(JSON.stringify(out));
