import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { frameReady, isShown, loggedIn, screenshotWhole, sleep } from '../lib/ui.mjs';

const orders = (cloud, preview) => cloud.requests('POST', '/api/user/orders').filter((r) => r.body.preview === preview);

export default [
  [
    'promo "BAD" errs under its field; Pay opens the payment page once for a double press and leads to the recharge history',
    async (h) => {
      const email = 'member@example.test';
      const { page, bridge, cloud } = await h.openApp({ path: '/purchase', setUp: loggedIn(email) });
      await frameReady(page);
      await until(() => isShown(page.getByRole('radio', { name: /1 Year Plan/ })), { message: 'the plan cards' });
      // The highlighted plan is the default, though it is not the first card.
      assert.equal(await page.getByRole('radio', { name: /1 Year Plan/ }).getAttribute('aria-checked'), 'true');
      await until(() => orders(cloud, true).length > 0, { message: 'a price preview' });
      await until(async () => (await page.getByTestId('purchase-amount').textContent()) === '$59.99', { message: 'the previewed amount' });

      // A slow preview of an earlier choice must not overwrite the newer one's price.
      const route = cloud.routes.find((r) => r.method === 'POST' && r.pattern.join('/') === 'api/user/orders');
      cloud.override('POST', '/api/user/orders', async (request) => {
        if (request.body.plan === '1m') await sleep(1000);
        request.user = cloud.users.get(email);
        return route.handle(request);
      });
      await page.getByRole('radio', { name: /1 Month Plan/ }).click();
      await page.getByRole('radio', { name: /1 Year Plan/ }).click();
      await until(() => orders(cloud, true).filter((r) => r.body.plan === '1m').length === 1, { message: 'the slow preview sent' });
      await sleep(1300);
      assert.equal(await page.getByTestId('purchase-amount').textContent(), '$59.99', 'the newest preview decides');
      cloud.overrides.clear();

      await page.getByRole('button', { name: 'I have a promo code' }).click();
      const field = page.getByLabel('Enter promo code');
      const amount = () => page.getByTestId('purchase-amount').textContent();
      const error = page.getByRole('alert').filter({ hasText: 'Invalid campaign code' });
      // Typing sends one preview once the keys rest, not one per key.
      let sent = orders(cloud, true).length;
      // The field takes the focus as it opens: the keys go straight into it.
      await until(() => field.evaluate((input) => input === document.activeElement), { message: 'the focus in the opened field' });
      await page.keyboard.type('SPRING', { delay: 60 });
      await until(async () => (await amount()) === '$47.99', { message: 'the discounted amount' });
      assert.ok(orders(cloud, true).length - sent <= 2, `${orders(cloud, true).length - sent} previews for six keys`);
      assert.equal(orders(cloud, true).at(-1).body.campaignCode, 'SPRING');
      // A code the cloud refuses: its error, and the price without any code beside it.
      await field.press('X');
      await until(() => isShown(error), { message: 'the promo error under the field' });
      await until(async () => (await amount()) === '$59.99', { message: 'the amount without the refused code' });
      assert.equal(await isShown(page.getByText('20% off')), false, 'no discount of the earlier code');
      await until(() => orders(cloud, true).at(-1).body.campaignCode === undefined, { message: 'the price asked without the code' });
      await until(async () => (await amount()) === '$59.99', { message: 'that price shown' });
      await screenshotWhole(page, h.screenshotPath('purchase-en-US.png'));
      sent = orders(cloud, true).length;
      for (let i = 0; i < 7; i++) await field.press('Backspace', { delay: 30 });
      await until(() => orders(cloud, true).length > sent, { message: 'a preview after the field was emptied' });
      await sleep(800);
      assert.ok(orders(cloud, true).length - sent <= 2, `${orders(cloud, true).length - sent} previews for seven deletions`);
      await field.fill('BAD');
      await until(() => isShown(error), { message: 'the promo error of BAD' });
      await page.getByRole('button', { name: 'Clear' }).click();
      assert.equal(await isShown(error), false);
      await until(() => isShown(page.getByRole('button', { name: 'Pay Now' })), { message: 'the pay button' });
      await until(() => page.getByRole('button', { name: 'Pay Now' }).isEnabled(), { message: 'pay enabled' });

      const pay = page.getByRole('button', { name: 'Pay Now' });
      await pay.evaluate((button) => {
        button.click();
        button.click();
      });
      await until(() => isShown(page.getByRole('dialog', { name: 'Payment Result Confirmation' })), { message: 'the payment dialog' });
      await sleep(300);
      const opened = bridge.commands('plugin:shell|open');
      assert.equal(opened.length, 1, 'the payment page opened once');
      assert.match(opened[0].args.path, /^https:\/\/zelto\.test\/pay\//);
      assert.equal(orders(cloud, false).length, 1, 'one real order');
      assert.deepEqual(Object.keys(orders(cloud, false)[0].body).sort(), ['forMyself', 'plan', 'preview'], 'no empty promo code or member list');

      await page.keyboard.press('Escape');
      assert.ok(await isShown(page.getByRole('dialog')), 'Escape does not close the dialog');
      await page.getByRole('button', { name: 'Payment Successful' }).click();
      await until(() => page.url().endsWith('/pro-histories?type=recharge&from=/purchase'), { message: 'the recharge history' });
      await until(() => isShown(page.getByRole('heading', { name: 'Authorization History' })), { message: 'the history page' });
      await until(() => cloud.log.some((r) => r.path === '/api/user/pro-histories' && r.query === '?page=0&pageSize=10&type=recharge'), {
        message: 'the recharge history request',
      });
    },
    { timeout: 60_000 },
  ],

  [
    'a member added on the purchase screen is selected at once; zh-CN look',
    async (h) => {
      const { page, cloud } = await h.openApp({ path: '/purchase', storage: { 'zelto-language': 'zh-CN' }, setUp: loggedIn('member@example.test') });
      await until(() => isShown(page.getByRole('button', { name: '添加第一个成员' })), { message: 'the add-member button' });
      await page.getByRole('button', { name: '添加第一个成员' }).click();
      await page.getByRole('dialog').getByLabel('成员邮箱').fill('friend@example.test');
      await page.getByRole('dialog').getByRole('button', { name: '添加', exact: true }).click();
      await until(() => isShown(page.getByText('friend@example.test')), { message: 'the new member' });
      await until(() => orders(cloud, true).some((r) => r.body.forUserUUIDs?.length === 1 && r.body.forMyself), { message: 'a preview for both targets' });
      await until(() => isShown(page.getByText('已选择 2 人')), { message: 'two targets selected' });
      await screenshotWhole(page, h.screenshotPath('purchase-zh-CN.png'));
    },
    { timeout: 60_000 },
  ],
];
