#!/usr/bin/env node
// Differential test: runs every conformance input through url-parse and
// through Node.js's URL, and prints each case where they disagree.
//
//   node tests/url/differential.mjs build/bin/url-parse [testdata-dir] [--all]
//
// The test-data folder is the second argument, else $VELTO_URL_TESTDATA,
// else tests/url/data. Without --all only the first 40 differences are printed.
// Exits with 1 when there is any difference.
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import { dirname, join, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const args = process.argv.slice(2).filter((a) => !a.startsWith("--"));
const printAll = process.argv.includes("--all");
if (args.length < 1) {
  console.error("usage: differential.mjs <url-parse> [testdata-dir] [--all]");
  process.exit(2);
}
const tool = resolve(args[0]);
const here = dirname(fileURLToPath(import.meta.url));
const dataDir = args[1] ?? process.env.VELTO_URL_TESTDATA ?? join(here, "data");
const load = (name) => JSON.parse(readFileSync(join(dataDir, name), "utf8"));

const cases = [];
for (const test of load("urltestdata.json")) {
  if (typeof test === "object") cases.push({ source: "urltestdata", input: test.input, base: test.base });
}
for (const test of load("toascii.json")) {
  if (typeof test === "object") cases.push({ source: "toascii", input: `https://${test.input}/x`, base: null });
}
const ending = { ":": "%3A", "/": "%2F", "?": "%3F", "#": "%23", "\\": "%5C" };
for (const test of load("IdnaTestV2.json")) {
  if (typeof test !== "object" || test.input === "") continue;
  const host = [...test.input].map((c) => ending[c] ?? c).join("");
  cases.push({ source: "IdnaTestV2", input: `https://${host}/x`, base: null });
}

const stdin = cases.map((c) => JSON.stringify({ input: c.input, base: c.base })).join("\n") + "\n";
const run = spawnSync(tool, { input: stdin, encoding: "utf8", maxBuffer: 1 << 28 });
if (run.status !== 0) {
  console.error(`url-parse failed: ${run.error ?? run.stderr}`);
  process.exit(2);
}
const answers = run.stdout.trimEnd().split("\n").map((line) => JSON.parse(line));
if (answers.length !== cases.length) {
  console.error(`url-parse answered ${answers.length} lines for ${cases.length} inputs`);
  process.exit(2);
}

const members = ["href", "origin", "protocol", "username", "password", "host", "hostname", "port",
  "pathname", "search", "hash"];
function nodeAnswer(input, base) {
  try {
    const url = base === null ? new URL(input) : new URL(input, base);
    return Object.fromEntries(members.map((m) => [m, url[m]]));
  } catch {
    return { failure: true };
  }
}

const differences = [];
cases.forEach((c, i) => {
  const ours = answers[i];
  const node = nodeAnswer(c.input, c.base);
  const differing = ours.failure || node.failure
    ? (ours.failure === node.failure ? [] : ["failure"])
    : members.filter((m) => ours[m] !== node[m]);
  if (differing.length > 0) differences.push({ ...c, differing, ours, node });
});

const bySource = {};
for (const c of cases) bySource[c.source] = (bySource[c.source] ?? 0) + 1;
const shown = printAll ? differences : differences.slice(0, 40);
for (const d of shown) {
  console.log(`${d.source}: ${JSON.stringify(d.input)}${d.base === null ? "" : ` against ${JSON.stringify(d.base)}`}`);
  if (d.differing[0] === "failure") {
    console.log(`  url-parse: ${d.ours.failure ? "failure" : d.ours.href}   node: ${d.node.failure ? "failure" : d.node.href}`);
  } else {
    for (const m of d.differing) console.log(`  ${m}: url-parse ${JSON.stringify(d.ours[m])}   node ${JSON.stringify(d.node[m])}`);
  }
}
if (shown.length < differences.length) console.log(`... ${differences.length - shown.length} more (--all)`);
const perSource = Object.entries(bySource)
  .map(([s, n]) => `${s} ${differences.filter((d) => d.source === s).length}/${n}`).join(", ");
console.log(`Node.js ${process.version}: ${differences.length} differences in ${cases.length} inputs (${perSource})`);
process.exit(differences.length === 0 ? 0 : 1);
