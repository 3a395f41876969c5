import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { isShown, loggedIn, screenshotWhole, sleep } from '../lib/ui.mjs';

const DAY = 86400;
const now = () => Math.floor(Date.now() / 1000);

export default [
  [
    'five taps on the version row send one set_log_level TRACE; the language select switches texts, shell and cloud; looks in en-US and zh-CN',
    async (h) => {
      const email = 'member@example.test';
      const { page, service, bridge, cloud } = await h.openApp({ path: '/account', setUp: loggedIn(email) });
      await until(() => isShown(page.getByText('m****r@example.test')), { message: 'the masked login e-mail' });
      await screenshotWhole(page, h.screenshotPath('account-en-US.png'));
      const row = page.getByTestId('version-item');
      for (let i = 0; i < 7; i++) await row.click();
      await sleep(500);
      const sent = service.requests('/core', 'set_log_level');
      assert.equal(sent.length, 1);
      assert.deepEqual(sent[0].params, { level: 'TRACE' });

      await page.getByLabel('Language Settings').click();
      await page.getByRole('option', { name: '简体中文' }).click();
      await until(() => isShown(page.getByText('会员状态')), { message: 'the texts in zh-CN' });
      await until(() => cloud.users.get(email).language === 'zh-CN', { message: 'the language sent to the cloud' });
      assert.equal(bridge.commands('set_locale').at(-1).args.locale, 'zh-CN');
      await screenshotWhole(page, h.screenshotPath('account-zh-CN.png'));
      await page.getByTestId('bottom-navigation').locator('button').nth(2).click();
      await until(() => isShown(page.getByRole('img', { name: 'QR Code' })), { message: 'the invite QR code' });
      await screenshotWhole(page, h.screenshotPath('invite-zh-CN.png'));
    },
    { timeout: 60_000 },
  ],

  [
    "Switch Account leaves nothing of the user: at the next start with the cloud unreachable the screen is a guest's",
    async (h) => {
      const { page, service } = await h.openApp({ path: '/account', setUp: loggedIn('member@example.test') });
      await until(() => isShown(page.getByText('m****r@example.test')), { message: 'the masked login e-mail' });
      await page.getByRole('button', { name: 'Switch Account' }).click();
      await until(async () => !(await isShown(page.getByRole('button', { name: 'Switch Account' }))), { message: 'the log-out' });
      assert.equal(service.requests('/api/exec', 'logout').length, 1);
      service.fail('/api/exec', 'api_request');
      await page.reload();
      await until(() => isShown(page.getByText('Membership Status')), { message: 'the account screen after the start' });
      await sleep(1000);
      assert.equal(await isShown(page.getByText('m****r@example.test')), false, 'no e-mail of the previous user');
      assert.equal(await isShown(page.getByRole('button', { name: 'Switch Account' })), false, 'a guest');
      const cached = await page.evaluate(() => Object.keys(localStorage).filter((k) => k.startsWith('zelto_cache:')));
      assert.deepEqual(
        cached.filter((k) => k.includes('user_info')),
        [],
        'no stored user record',
      );
    },
    { timeout: 60_000 },
  ],

  [
    'renaming a device to "  x  " stores "x"; this device has no delete button, another one can be deleted',
    async (h) => {
      const email = 'member@example.test';
      const { page, cloud } = await h.openApp({
        path: '/devices',
        setUp: (kit) => {
          loggedIn(email)(kit);
          kit.cloud.users.get(email).devices.push({ udid: 'other-device', remark: 'Laptop', tokenLastUsedAt: now() - DAY });
        },
      });
      const user = () => cloud.users.get(email);
      await until(() => isShown(page.getByText('This Device')), { message: 'the device list' });
      const rows = page.getByTestId('device-row');
      assert.equal(await rows.count(), 2);
      const current = rows.filter({ hasText: 'This Device' });
      assert.equal(await current.getByRole('button', { name: 'Delete' }).count(), 0, 'no delete for this device');

      await page.getByRole('button', { name: 'Laptop' }).click();
      const field = page.getByLabel('Click to edit remark');
      await field.fill('  x  ');
      await field.press('Enter');
      await until(() => user().devices.find((d) => d.udid === 'other-device').remark === 'x', { message: 'the stored remark' });
      await until(() => isShown(page.getByText('Remark updated successfully')), { message: 'the snackbar' });
      assert.equal(cloud.requests('PUT', '/api/user/devices/other-device/remark').length, 1, 'Enter and the lost focus save once');

      await rows.filter({ hasText: 'x' }).filter({ hasNotText: 'This Device' }).getByRole('button', { name: 'Delete' }).click();
      await page.getByRole('dialog').getByRole('button', { name: 'Delete' }).click();
      await until(() => user().devices.length === 1, { message: 'the other device removed' });
      assert.equal(user().devices[0].udid, 'testkit-device-0001');
      await until(async () => (await rows.count()) === 1, { message: 'the reloaded list' });
    },
    { timeout: 60_000 },
  ],

  [
    'adding a member whose e-mail is in use (422) shows the message and keeps the dialog',
    async (h) => {
      const { page } = await h.openApp({
        path: '/member-management',
        setUp: (kit) => {
          loggedIn('member@example.test')(kit);
          kit.cloud.addUser('taken@example.test');
        },
      });
      await until(() => isShown(page.getByText('No Members', { exact: true })), { message: 'the empty list' });
      await page.getByRole('button', { name: 'Add Member' }).click();
      const dialog = page.getByRole('dialog');
      await dialog.getByLabel('Member Email').fill('taken@example.test');
      await dialog.getByRole('button', { name: 'Add', exact: true }).click();
      await until(() => isShown(page.getByText('email already in use')), { message: 'the 422 message' });
      assert.equal(await dialog.getByLabel('Member Email').inputValue(), 'taken@example.test');
    },
    { timeout: 30_000 },
  ],

  [
    'history pages ten entries a page',
    async (h) => {
      const email = 'member@example.test';
      const { page, cloud } = await h.openApp({
        path: '/pro-histories?from=/account',
        setUp: (kit) => {
          loggedIn(email)(kit);
          const histories = kit.cloud.users.get(email).histories;
          for (let i = 0; i < 25; i++)
            histories.push({ type: i % 2 ? 'reward' : 'recharge', days: i + 1, reason: `entry ${i + 1}`, createdAt: now() - i * DAY });
        },
      });
      const entries = page.getByTestId('history-entry');
      await until(async () => (await entries.count()) === 10, { message: 'ten entries' });
      assert.ok(await isShown(page.getByRole('button', { name: 'page 3' })));
      assert.equal(await page.getByRole('button', { name: 'page 4' }).count(), 0);
      await page.getByRole('button', { name: 'Go to last page' }).click();
      await until(async () => (await entries.count()) === 5, { message: 'the last five entries' });
      assert.ok(await isShown(page.getByText('entry 25')));
      assert.ok(cloud.log.some((r) => r.path === '/api/user/pro-histories' && r.query === '?page=2&pageSize=10'));
    },
    { timeout: 30_000 },
  ],

  [
    'a list of the user answered 4 s late, Switch Account meanwhile: the guest sees no alert, no failure and nothing of that user (screenshots every 150 ms)',
    async (h) => {
      const email = 'member@example.test';
      const slowMs = 4000;
      const pages = [
        ['history', '/pro-histories', '/api/user/pro-histories', { items: [], pagination: { page: 0, pageSize: 10, total: 0 } }],
        ['members', '/member-management', '/api/user/members', { items: [] }],
        ['devices', '/devices', '/api/user/devices', { items: [] }],
      ];
      // Each page in a window and with stand-ins of its own.
      const switchDuringSlowAnswer = async ([name, path, cloudPath, data]) => {
        let answeredAt = null;
        const { page, cloud } = await h.openApp({
          path,
          setUp: (kit) => {
            loggedIn(email)(kit);
            kit.cloud.override('GET', cloudPath, async () => {
              // 4 s late, and never before the log-out, so that the answer always lands in the guest's session.
              const asked = Date.now();
              await until(() => kit.service.requests('/api/exec', 'logout').length > 0, { timeout: 60_000, message: 'the log-out' });
              await sleep(Math.max(1000, asked + slowMs - Date.now()));
              answeredAt = Date.now();
              return { code: 0, data };
            });
          },
        });
        await until(() => cloud.log.some((r) => r.path === cloudPath), { message: `the ${name} request` });
        await page.getByRole('button', { name: 'Back' }).click();
        await until(() => isShown(page.getByText('m****r@example.test')), { message: 'the account screen of the user' });

        // What the screen shows from just before the switch on, every 150 ms.
        const frames = [];
        let switchedAt = null;
        const look = async () => {
          const at = switchedAt === null ? 'before' : `${Date.now() - switchedAt}ms`;
          const shot = h.screenshotPath(`switch-account-${name}-${String(frames.length).padStart(2, '0')}-${at}.png`);
          await page.screenshot({ path: shot });
          const seen = await page.evaluate(() => ({
            text: document.body.innerText,
            alerts: [...document.querySelectorAll('.MuiSnackbar-root')].map((e) => e.innerText),
          }));
          frames.push({ shot, ...seen });
        };
        await look();
        await page.getByRole('button', { name: 'Switch Account' }).click();
        switchedAt = Date.now();
        // As long as the old failure alert would show (4 s), and at least until 1.5 s after the late answer.
        const watching = () => Date.now() < switchedAt + 4000 || answeredAt === null || Date.now() < answeredAt + 1500;
        for (let tick = 0; tick < 400 && watching(); tick++) {
          await sleep(switchedAt + tick * 150 - Date.now());
          await look();
        }

        for (const { shot, text, alerts } of frames) {
          assert.deepEqual(alerts, [], `no alert (${shot})`);
          assert.doesNotMatch(text, /Failed to|earlier session|cancelled/i, `no failure text (${shot})`);
          if (text.includes('Not Logged In')) {
            assert.ok(!text.includes('m****r@example.test'), `no e-mail of the user on the guest's card (${shot})`);
            assert.ok(text.includes('Expiry Date: -'), `no expiry on the guest's card (${shot})`);
          }
        }
        assert.ok(!watching(), 'the late answer came while the screen was watched');
        assert.ok(frames.at(-1).text.includes('Not Logged In'), 'a guest at the end');
      };
      // One after the other: side by side, the screenshots would come far less often than every 150 ms.
      for (const entry of pages) await switchDuringSlowAnswer(entry);
    },
    { timeout: 120_000 },
  ],
];
