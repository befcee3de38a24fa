// Prints the closing summary of `./dev test`: CTest's own summary line as it
// printed it, one line per interface test run, and the total. Exits non-zero
// when any run failed or left no result behind.
//
//   node scripts/test-summary.mjs CTEST_LOG NAME=VITEST_JSON...
import { existsSync, readFileSync } from "node:fs";

const [ctestLog, ...runs] = process.argv.slice(2);
let passed = 0;
let failed = 0;
let broken = false;

const ctestText = ctestLog && existsSync(ctestLog) ? readFileSync(ctestLog, "utf8") : "";
const ctestLine = ctestText.split("\n").find((line) => /tests passed, \d+ tests? failed out of \d+/.test(line));
if (ctestLine) {
  const [, bad, all] = ctestLine.match(/(\d+) tests? failed out of (\d+)/);
  failed += Number(bad);
  passed += Number(all) - Number(bad);
  console.log(`C++ (CTest): ${ctestLine.trim()}`);
} else {
  broken = true;
  console.log("C++ (CTest): no summary line; see the output above");
}

for (const run of runs) {
  const [name, file] = run.split("=");
  if (!existsSync(file)) {
    broken = true;
    console.log(`${name}: no result; see the output above`);
    continue;
  }
  const result = JSON.parse(readFileSync(file, "utf8"));
  passed += result.numPassedTests;
  failed += result.numFailedTests;
  // A suite that failed to load counts no failed test but fails the run.
  const runFailed = !result.success && result.numFailedTests === 0;
  if (runFailed || result.numTotalTests === 0) broken = true;
  const skipped = result.numPendingTests + result.numTodoTests;
  console.log(
    `${name}: ${result.numPassedTests} passed, ${result.numFailedTests} failed` +
      (skipped ? `, ${skipped} skipped` : "") +
      (runFailed ? " (a test file failed to run)" : ""),
  );
}

console.log(`all: ${passed} passed, ${failed} failed`);
process.exit(broken || failed > 0 ? 1 : 0);
