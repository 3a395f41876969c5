import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { bottomBar, frameReady, sleep } from '../lib/ui.mjs';

// Stored mode, system scheme, expected paper colour of the bottom bar.
const cases = [
  ['light', 'dark', 'rgb(255, 255, 255)'],
  ['dark', 'light', 'rgb(26, 26, 29)'],
  ['system', 'dark', 'rgb(26, 26, 29)'],
  ['bogus', 'light', 'rgb(255, 255, 255)'],
];

export default [
  [
    'the frame follows the stored theme mode; screenshots in light and dark',
    async (h) => {
      for (const [mode, colorScheme, paper] of cases) {
        const { page } = await h.openApp({ width: 400, height: 800, colorScheme, storage: { 'zelto-theme-mode': mode } });
        await frameReady(page);
        assert.equal((await bottomBar(page)).background, paper, `mode ${mode} under a ${colorScheme} system`);
        const expected = mode === 'bogus' ? 'system' : mode;
        await until(async () => (await page.evaluate(() => localStorage.getItem('zelto-theme-mode'))) === expected, {
          timeout: 3000,
          message: `stored mode ${expected}`,
        });
        if (mode === 'light' || mode === 'dark') {
          await sleep(500); // lazily loaded tab screen and fonts settle
          await page.screenshot({ path: h.screenshotPath(`frame-${mode}.png`) });
        }
        await page.context().close();
      }
    },
    { timeout: 120_000 },
  ],
];
