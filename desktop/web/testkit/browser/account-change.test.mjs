import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { isShown, logInThroughDialog, loggedIn, sleep } from '../lib/ui.mjs';

const FAILURE = /Failed to|earlier session|cancelled/i;

// A screenshot with what the page holds at that moment: the whole text (kept tabs are hidden, not gone),
// the visible text and the snackbar's alerts.
function frameRecorder(page, h, name) {
  const frames = [];
  let phase = 'before';
  const look = async () => {
    const shot = h.screenshotPath(`${name}-${String(frames.length).padStart(2, '0')}-${phase}.png`);
    await page.screenshot({ path: shot });
    const seen = await page.evaluate(() => ({
      all: document.body.textContent,
      visible: document.body.innerText,
      qrImages: document.querySelectorAll('img[alt="QR Code"]').length,
      alerts: [...document.querySelectorAll('.MuiSnackbar-root')].map((e) => e.innerText),
    }));
    frames.push({ shot, phase, ...seen });
  };
  // Frames every 150 ms for at least `ms`, and then until `done` holds (at most 20 s more).
  const watch = async (ms, done = async () => true) => {
    const start = Date.now();
    for (let tick = 0; tick < 200; tick++) {
      await sleep(start + tick * 150 - Date.now());
      await look();
      if (Date.now() - start >= ms && (await done())) return;
    }
    throw new Error(`${name}: the awaited frame did not come`);
  };
  return { frames, look, watch, setPhase: (p) => (phase = p) };
}

const tab = (page, name) => page.getByTestId('bottom-navigation').getByRole('button', { name }).click();

export default [
  [
    'Switch Account with Invite visited before it: no frame after it shows the invite data of the first account, the guest sees the loading state, and the next account (its code held back until five frames show its page waiting) sees loading and then its own (screenshots every 150 ms)',
    async (h) => {
      const first = 'alice@example.test';
      const next = 'bob@example.test';
      // The next account's code is held until the page has been photographed waiting for it: a fixed delay
      // gave a busy machine too few frames to look at.
      let nextAsked = false;
      let releaseNext;
      const nextHeld = new Promise((resolve) => {
        releaseNext = resolve;
        setTimeout(resolve, 30_000).unref(); // a failed test lets go of it too
      });
      const { page, cloud } = await h.openApp({
        path: '/invite',
        setUp: (kit) => {
          loggedIn(first)(kit);
          kit.cloud.addInviteCode(first, {
            code: 'ab12cd',
            remark: 'Team chat',
            registerCount: 3,
            purchaseCount: 1,
            purchaseReward: 7,
            createdAt: 1_700_000_000,
          });
          kit.cloud.addInviteCode(next, { code: 'zz99yy', createdAt: 1_700_000_000 });
          kit.cloud.override('GET', '/api/invite/my-codes/latest', async (request) => {
            const session = kit.cloud.tokens.get((request.headers.authorization ?? '').replace(/^Bearer /, ''));
            if (!session) return { code: 401, message: 'Unauthorized' };
            if (session.email === next) {
              nextAsked = true;
              await nextHeld;
            }
            return { code: 0, message: 'success', data: kit.cloud.users.get(session.email).inviteCodes.at(-1) };
          });
        },
      });
      const firstAccount = /AB12CD|Team chat|Earned 7 days|ab12cd/;
      await until(() => isShown(page.getByRole('img', { name: 'QR Code' })), { message: 'the QR code of the first account' });
      assert.match(await page.getByTestId('invite-code').textContent(), /AB12CD/);
      assert.ok(await isShown(page.getByText('Earned 7 days')), 'the reward of the first account');
      const rec = frameRecorder(page, h, 'switch-account-invite');
      await rec.look();

      await tab(page, 'Account');
      await until(() => isShown(page.getByRole('button', { name: 'Switch Account' })), { message: 'the account screen' });
      await rec.look();
      const switchedAt = cloud.log.length;
      await page.getByRole('button', { name: 'Switch Account' }).click();
      rec.setPhase('switched');
      await rec.watch(1500, () => page.evaluate(() => document.body.innerText.includes('Not Logged In')));
      await tab(page, 'Invite');
      rec.setPhase('guest-invite');
      await rec.watch(1500, () => isShown(page.getByRole('dialog')));
      assert.ok(await isShown(page.getByText('Loading invite code...')), 'the guest sees the loading state');
      assert.equal(await page.getByRole('button', { name: 'Generate Link' }).count(), 0, 'nothing for a guest to ask the cloud with');

      await logInThroughDialog(page, next);
      rec.setPhase('next-account');
      const framesWaiting = () => rec.frames.filter((f) => f.phase === 'next-account' && !f.all.includes('ZZ99YY'));
      let framesWhenAsked = null;
      await rec.watch(750, async () => {
        if (nextAsked && framesWhenAsked === null) framesWhenAsked = rec.frames.length;
        return framesWhenAsked !== null && rec.frames.length - framesWhenAsked >= 5;
      });
      releaseNext();
      await rec.watch(0, () => isShown(page.getByTestId('invite-code')));
      await until(() => isShown(page.getByRole('img', { name: 'QR Code' })), { message: 'the QR code of the next account' });
      rec.setPhase('next-account-ready');
      await rec.look();
      assert.match(await page.getByTestId('invite-code').textContent(), /ZZ99YY/);

      // From the guest's card on: a frame taken while the log-out was still on its way is the first account's.
      const firstGuest = rec.frames.findIndex((f) => f.phase === 'switched' && f.visible.includes('Not Logged In'));
      assert.ok(firstGuest > 0, 'the guest card was photographed');
      const after = rec.frames.slice(firstGuest);
      for (const { shot, all, qrImages, alerts, phase } of after) {
        assert.doesNotMatch(all, firstAccount, `nothing of the first account, kept tabs included (${shot})`);
        assert.doesNotMatch(all, FAILURE, `no failure text (${shot})`);
        assert.deepEqual(alerts, [], `no alert (${shot})`);
        if (phase === 'switched' || phase === 'guest-invite') assert.equal(qrImages, 0, `no QR code for the guest (${shot})`);
      }
      const waiting = framesWaiting();
      assert.ok(waiting.length >= 5, `frames while the next account's code was on its way: ${waiting.length}`);
      for (const { shot, visible } of waiting) assert.ok(visible.includes('Loading invite code...'), `the next account's page is loading (${shot})`);
      // Every invite request since the switch asked for the next account's code, with its token.
      const inviteRequests = cloud.log.slice(switchedAt).filter((r) => r.path.startsWith('/api/invite/'));
      assert.ok(inviteRequests.length > 0);
      for (const r of inviteRequests) {
        assert.doesNotMatch(r.path, /ab12cd/i, `no request about the first account's code: ${r.path}`);
        assert.equal(cloud.tokens.get((r.headers.authorization ?? '').replace(/^Bearer /, ''))?.email, next, `asked as the next account: ${r.path}`);
      }
    },
    { timeout: 120_000 },
  ],

  [
    "My Devices when the cloud ends the session (a 401) and after logging in again from the page's dialog: loading behind the dialog, then the account's three devices (screenshots every 150 ms)",
    async (h) => {
      const email = 'member@example.test';
      const { page, cloud } = await h.openApp({
        path: '/devices',
        setUp: (kit) => {
          loggedIn(email)(kit);
          const devices = kit.cloud.users.get(email).devices;
          devices.push({ udid: 'laptop', remark: 'Laptop', tokenLastUsedAt: 1_767_000_000 });
          devices.push({ udid: 'phone', remark: 'Phone', tokenLastUsedAt: 1_767_100_000 });
        },
      });
      const rows = page.getByTestId('device-row');
      await until(async () => (await rows.count()) === 3, { message: 'three devices' });
      const rec = frameRecorder(page, h, 'devices-401');
      await rec.look();

      // The token is revoked; the next request of the page (a rename) gets the 401.
      cloud.tokens.clear();
      await page.getByRole('button', { name: 'Laptop' }).click();
      const field = page.getByLabel('Click to edit remark');
      await field.fill('Work laptop');
      await field.press('Enter');
      rec.setPhase('ended');
      await rec.watch(1500, () => isShown(page.getByRole('dialog')));
      const dialog = await page.getByRole('dialog').innerText();
      assert.match(dialog, /Log in to view and manage your devices/);
      const devicesAskedBefore = cloud.requests('GET', '/api/user/devices').length;

      await logInThroughDialog(page, email);
      rec.setPhase('logged-in');
      await rec.watch(500, async () => (await rows.count()) === 3);
      assert.ok(cloud.requests('GET', '/api/user/devices').length > devicesAskedBefore, 'the list asked again after the log-in');
      assert.deepEqual((await rows.allInnerTexts()).map((t) => t.split('\n')[0]).sort(), ['Laptop', 'Phone', 'Test Device']);

      for (const { shot, visible, alerts, phase } of rec.frames.filter((f) => f.phase !== 'before')) {
        assert.doesNotMatch(visible, /No Devices|don't have any logged-in devices/, `no empty list (${shot})`);
        assert.doesNotMatch(visible, FAILURE, `no failure text (${shot})`);
        assert.deepEqual(alerts, [], `no alert (${shot})`);
        if (phase === 'ended') assert.doesNotMatch(visible, /Laptop|Phone/, `the guest sees no device of the account (${shot})`);
      }
      assert.ok(
        rec.frames.some((f) => f.phase === 'ended' && f.visible.includes('Loading device list...')),
        'the page is loading behind the dialog',
      );
    },
    { timeout: 120_000 },
  ],
];
