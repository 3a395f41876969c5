import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { isShown, loggedIn, screenshotWhole, sleep } from '../lib/ui.mjs';

const shareLinkRequests = (cloud) => cloud.log.filter((r) => r.path.endsWith('/share-link'));

async function shareForSevenDays(page, button) {
  await page.getByRole('button', { name: button }).click();
  await page.getByRole('radio', { name: '7 days (Recommended)' }).click();
}

export default [
  [
    'the complete invite text has its seven lines; a second 7-day share fetches nothing new',
    async (h) => {
      const email = 'member@example.test';
      const { page, bridge, cloud } = await h.openApp({
        path: '/invite',
        setUp: (kit) => {
          loggedIn(email)(kit);
          kit.cloud.addInviteCode(email, { code: 'ab12cd', registerCount: 3, purchaseCount: 1, purchaseReward: 7, createdAt: 1_700_000_000 });
        },
      });
      await until(() => isShown(page.getByRole('img', { name: 'QR Code' })), { message: 'the QR code' });
      assert.equal(await page.getByTestId('invite-code').textContent(), 'AB12CD');
      assert.equal(shareLinkRequests(cloud).length, 1, 'the QR link');
      await screenshotWhole(page, h.screenshotPath('invite-en-US.png'));

      await shareForSevenDays(page, 'Generate Complete Content');
      await until(() => bridge.clipboard.includes('AB12CD'), { message: 'the invite text on the clipboard' });
      assert.deepEqual(bridge.clipboard.split('\n'), [
        '🎉 Invites you to use Zelto (www.zelto.example)',
        '',
        '\u{1F381} Invite Reward Rules:',
        '\u{1F4B3} • Paid Purchase: both parties each get 7 days',
        '',
        '\u{1F4F1} 📱 Download App: https://zelto.test/i/ab12cd?d=7',
        '\u{1F3F7}\u{FE0F} 🎁 Invite Code: AB12CD',
      ]);
      assert.equal(shareLinkRequests(cloud).length, 2, 'the share keeps its own links');
      await until(() => isShown(page.getByText('Share content copied')), { message: 'the snackbar' });

      bridge.clipboard = '';
      await shareForSevenDays(page, 'Generate Complete Content');
      await until(() => bridge.clipboard.includes('AB12CD'), { message: 'the second share' });
      await sleep(200);
      assert.equal(shareLinkRequests(cloud).length, 2, 'no new request for the same code and days');
    },
    { timeout: 60_000 },
  ],
  [
    'at 320 px the Japanese buttons wrap between phrases, never inside a word',
    async (h) => {
      const { page } = await h.openApp({
        path: '/invite',
        width: 320,
        height: 720,
        storage: { 'zelto-language': 'ja' },
        setUp: (kit) => {
          loggedIn('member@example.test')(kit);
          kit.cloud.addInviteCode('member@example.test', { code: 'ab12cd', createdAt: 1_700_000_000 });
        },
      });
      const button = page.getByRole('button', { name: '新しい招待コードを発行' });
      await until(() => isShown(button), { message: 'the new-code button' });
      // Each phrase sits on one line; the label still wraps (the button is narrower than the text).
      const lines = await button.evaluate((b) => {
        const phrases = [...b.querySelectorAll('span > span')].filter((s) => !s.querySelector('span'));
        return {
          phrases: phrases.map((s) => [s.textContent, s.getClientRects().length]),
          tops: new Set(phrases.map((s) => s.getBoundingClientRect().top)).size,
        };
      });
      assert.deepEqual(lines.phrases, [
        ['新しい', 1],
        ['招待', 1],
        ['コードを', 1],
        ['発行', 1],
      ]);
      assert.ok(lines.tops >= 2, `the label on ${lines.tops} line(s)`);
      await screenshotWhole(page, h.screenshotPath('invite-ja-320.png'));
    },
    { timeout: 60_000 },
  ],
];
