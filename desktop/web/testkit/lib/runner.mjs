// A small sequential test runner: tests share one browser or one service, so they run in turn.
// Prints one line per test and the closing line "N passed, N failed, N skipped"; exits non-zero on failure.

export class Skip extends Error {}

// Ends the running test as skipped, with the reason on its line.
export function skip(reason) {
  throw new Skip(reason);
}

export class Suite {
  constructor(title) {
    this.title = title;
    this.tests = [];
    this.counts = { passed: 0, failed: 0, skipped: 0 };
  }

  test(name, fn, { timeout = 60_000 } = {}) {
    this.tests.push({ name, fn, timeout });
  }

  // Runs the tests with the given context argument; a test filter (substring) may come from ZELTO_TESTKIT_ONLY.
  async run(context) {
    const only = process.env.ZELTO_TESTKIT_ONLY;
    console.log(`# ${this.title}`);
    for (const t of this.tests) {
      if (only && !t.name.includes(only)) continue;
      const started = Date.now();
      let timer;
      try {
        await Promise.race([
          t.fn(context),
          new Promise((_, reject) => {
            timer = setTimeout(() => reject(new Error(`timed out after ${t.timeout} ms`)), t.timeout);
          }),
        ]);
        this.counts.passed++;
        console.log(`ok - ${t.name} (${Date.now() - started} ms)`);
      } catch (error) {
        if (error instanceof Skip) {
          this.counts.skipped++;
          console.log(`ok - ${t.name} # SKIP ${error.message}`);
        } else {
          this.counts.failed++;
          console.log(`not ok - ${t.name}`);
          console.log(String(error?.stack ?? error).replace(/^/gm, '    '));
        }
      } finally {
        clearTimeout(timer);
      }
    }
    return this.counts;
  }
}

export function addCounts(total, counts) {
  for (const key of Object.keys(total)) total[key] += counts[key];
  return total;
}

export function closingLine({ passed, failed, skipped }) {
  return `${passed} passed, ${failed} failed, ${skipped} skipped`;
}
