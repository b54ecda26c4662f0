#!/usr/bin/env node
// Times Node.js's URL on the same conformance inputs as bench-url:
// `new URL(input, base)` per case, failures caught. Prints URLs per CPU
// second for all inputs and for the valid ones. With --compare <bench-url JSON output>
// it prints bench-url's rates beside them and the ratios.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const here = dirname(fileURLToPath(import.meta.url));
const argv = process.argv.slice(2);
const compareAt = argv.indexOf("--compare");
const comparePath = compareAt >= 0 ? argv[compareAt + 1] : null;
const dataDir = process.env.VELTO_URL_TESTDATA ?? join(here, "..", "..", "tests", "url", "data");
const tests = JSON.parse(readFileSync(join(dataDir, "urltestdata.json"), "utf8"))
  .filter((t) => typeof t === "object");

function run(selected, seconds) {
  let sink = 0;
  const once = () => {
    for (const t of selected) {
      try {
        const url = t.base === null ? new URL(t.input) : new URL(t.input, t.base);
        sink += url.href.length;
      } catch {
        sink += 1;
      }
    }
  };
  for (let i = 0; i < 200; ++i) once();  // warm-up: let the JIT settle
  // CPU time of the process, like bench-url's rate, so that other load on
  // the machine skews neither side.
  let rounds = 0;
  const start = process.cpuUsage();
  let elapsed = 0;
  do {
    once();
    ++rounds;
    const used = process.cpuUsage(start);
    elapsed = (used.user + used.system) / 1e6;
  } while (elapsed < seconds);
  if (sink === 0) console.error("unexpected");
  return (rounds * selected.length) / elapsed;
}

const node = {
  all: run(tests, 3),
  valid: run(tests.filter((t) => !t.failure), 3),
};

const format = (rate) => `${(rate / 1e6).toFixed(2)} M URLs/CPU-s`;
if (comparePath === null) {
  console.log(`Node.js ${process.version} URL, all ${tests.length} inputs: ${format(node.all)}`);
  console.log(`Node.js ${process.version} URL, valid inputs: ${format(node.valid)}`);
} else {
  const report = JSON.parse(readFileSync(comparePath, "utf8"));
  const rate = (name) => report.benchmarks.find((b) => b.name === name)?.items_per_second;
  const ours = { all: rate("BM_ParseAllConformanceInputs"), valid: rate("BM_ParseValidConformanceInputs") };
  for (const key of ["all", "valid"]) {
    console.log(`${key.padEnd(5)} inputs: bench-url ${format(ours[key])}, Node.js ${process.version} ` +
      `${format(node[key])}, ratio ${(ours[key] / node[key]).toFixed(2)}x`);
  }
}
