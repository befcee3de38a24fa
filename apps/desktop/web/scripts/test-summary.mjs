// Prints the closing summary of `./dev test`: CTest's own summary line as it
// printed it, one line per further test run, and the total. A run whose file
// ends in ".log" is another CTest run (the sanitizer build); any other is a
// Vitest JSON report. Exits non-zero when any run failed or left no result
// behind.
//
//   node scripts/test-summary.mjs CTEST_LOG NAME=VITEST_JSON|NAME=CTEST_LOG...
import { existsSync, readFileSync } from "node:fs";

const [ctestLog, ...runs] = process.argv.slice(2);
let passed = 0;
let failed = 0;
let broken = false;

function countCtest(name, log) {
  const text = log && existsSync(log) ? readFileSync(log, "utf8") : "";
  const line = text.split("\n").find((l) => /tests passed, \d+ tests? failed out of \d+/.test(l));
  if (!line) {
    broken = true;
    console.log(`${name}: no summary line; see the output above`);
    return;
  }
  const [, bad, all] = line.match(/(\d+) tests? failed out of (\d+)/);
  failed += Number(bad);
  passed += Number(all) - Number(bad);
  console.log(`${name}: ${line.trim()}`);
}

countCtest("C++ (CTest)", ctestLog);

for (const run of runs) {
  const at = run.indexOf("=");
  const [name, file] = [run.slice(0, at), run.slice(at + 1)];
  if (file.endsWith(".log")) {
    countCtest(name, file);
    continue;
  }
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
