// Browser tests of the built interface: serves desktop/web/dist on loopback, drives Debian's chromium through
// playwright-core with the bridge stand-in injected before load, and the service and cloud stand-ins behind it.
//
//   npm run build && node testkit/run.mjs
// Screenshots go to $ZELTO_TESTKIT_OUT (default: <repo>/build/web-testkit). ZELTO_TESTKIT_ONLY=<text> runs
// only the tests whose names contain it.
import { existsSync, readdirSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { AppHarness, CHROMIUM, launchBrowser } from './lib/browser.mjs';
import { serveStatic } from './lib/static-server.mjs';
import { Suite, closingLine } from './lib/runner.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dist = resolve(process.env.ZELTO_WEB_DIST ?? join(here, '../dist'));
const outDir = resolve(process.env.ZELTO_TESTKIT_OUT ?? join(here, '../../../build/web-testkit'));

async function main() {
  if (!existsSync(join(dist, 'index.html'))) throw new Error(`no built interface at ${dist} (run npm run build first)`);
  if (!existsSync(CHROMIUM)) throw new Error(`no chromium at ${CHROMIUM}`);
  const suite = new Suite('browser tests');
  const testDir = join(here, 'browser');
  for (const file of readdirSync(testDir)
    .filter((f) => f.endsWith('.test.mjs'))
    .sort()) {
    const { default: tests } = await import(pathToFileURL(join(testDir, file)));
    for (const [name, fn, options] of tests) suite.test(`${file.replace(/\.test\.mjs$/, '')}: ${name}`, fn, options);
  }

  const server = await serveStatic(dist);
  const browser = await launchBrowser();
  try {
    const harness = new AppHarness({ browser, appUrl: server.url, outDir });
    // Each test gets the harness; what it opened is closed after it, with the pages' console on failure.
    for (const t of suite.tests) {
      const fn = t.fn;
      t.fn = async () => {
        try {
          await fn(harness);
        } catch (error) {
          for (const app of harness.open) {
            const lines = [...app.errors.map((e) => `pageerror: ${e}`), ...app.console].slice(-40);
            if (lines.length) error.message += `\n  page console (last ${lines.length}):\n    ${lines.join('\n    ')}`;
          }
          throw error;
        } finally {
          await harness.closeAll();
        }
      };
    }
    return await suite.run();
  } finally {
    await browser.close();
    await server.stop();
  }
}

main().then(
  (counts) => {
    console.log(closingLine(counts));
    process.exit(counts.failed === 0 ? 0 : 1);
  },
  (error) => {
    console.error(error);
    console.log('0 passed, 1 failed, 0 skipped');
    process.exit(1);
  },
);
