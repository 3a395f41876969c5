import assert from 'node:assert/strict';
import { until } from '../lib/browser.mjs';
import { frameReady, isShown, loggedIn, sleep } from '../lib/ui.mjs';

const FEEDBACK_ID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

async function sendTicket(page) {
  await page.getByLabel('Issue Title').fill('Cannot connect');
  await page.getByLabel('Issue Description').fill('The button spins forever.');
  await page.getByRole('button', { name: 'Submit Ticket' }).click();
  await until(() => isShown(page.getByText('Ticket Submitted Successfully!')), { message: 'the success card' });
}

export default [
  [
    'the ticket page uploads the logs on open; the ticket carries the feedback id only when objects were stored under it',
    async (h) => {
      const email = 'member@example.test';
      const stored = (id) => ({
        success: true,
        error: null,
        uploaded_files: [{ log_type: 'service', s3_key: `service-logs/2026/12/15/service-101010-${id}.log.gz`, original_size: 10, compressed_size: 5 }],
      });
      const answers = [
        [{ success: false, uploaded_files: [], error: 'bucket unreachable' }, false],
        [stored('1a2b3c4d'), false], // the answer of another request: its objects carry another id
        [(params) => stored(params.feedbackId), true],
      ];
      for (const [uploadResult, carriesId] of answers) {
        const { page, bridge, cloud } = await h.openApp({
          path: '/submit-ticket',
          setUp: (kit) => {
            loggedIn(email)(kit);
            kit.bridge.uploadResult = uploadResult;
          },
        });
        await frameReady(page);
        const upload = await until(() => bridge.commands('upload_service_log_command')[0], { message: 'the upload on open' });
        assert.equal(upload.args.params.reason, 'user_feedback_report');
        assert.match(upload.args.params.feedbackId, FEEDBACK_ID);
        if (carriesId) await page.screenshot({ path: h.screenshotPath('ticket.png') });
        await sendTicket(page);
        const ticket = cloud.users.get(email).tickets.at(-1);
        assert.equal(ticket.feedbackId, carriesId ? upload.args.params.feedbackId : null);
        assert.equal(bridge.commands('upload_service_log_command').length, 1, 'one upload per opening');
        await page.context().close();
      }
    },
    { timeout: 60_000 },
  ],

  [
    'fix_network answering 520 shows its error, which clears after 5 s',
    async (h) => {
      const { page, service } = await h.openApp({ path: '/faq' });
      service.answer('/core', 'fix_network', { code: 520, message: 'Failed to open network settings', data: null });
      await frameReady(page);
      await page.getByRole('button', { name: 'One-Click Network Fix' }).click();
      const error = page.getByText('Network fix failed, please try again later');
      await until(() => isShown(error), { message: 'the repair error' });
      assert.equal(service.requests('/core', 'fix_network').length, 1);
      await until(async () => !(await isShown(error)), { timeout: 8000, message: 'the error to clear' });
    },
    { timeout: 30_000 },
  ],

  [
    'the speed test shows its stages and then the result',
    async (h) => {
      const { page, service } = await h.openApp({ path: '/faq' });
      const stages = [
        { stage: 'finding_server', message: 'Finding best server', percentage: 0 },
        { stage: 'download_test', message: 'Testing download speed', percentage: 40, current_speed: 88.5 },
        { stage: 'upload_test', message: 'Testing upload speed', percentage: 70 },
      ];
      let polls = 0;
      service.answer('/core', 'get_speedtest_status', () => {
        const i = Math.floor(polls++ / 2);
        if (i < stages.length) return { code: 0, message: 'Speedtest status', data: { status: 'running', forced_direct: true, progress: stages[i] } };
        return {
          code: 0,
          message: 'Speedtest status',
          data: {
            status: 'completed',
            forced_direct: true,
            progress: { stage: 'complete', message: 'Done', percentage: 100 },
            result: {
              success: true,
              server_name: 'Test Server 1',
              server_id: '7',
              latency_ms: 12,
              jitter_ms: 3,
              download_mbps: 93.4,
              upload_mbps: 41.256,
              duration_ms: 15320,
            },
          },
        };
      });
      await frameReady(page);
      await page.getByRole('button', { name: 'Start Test' }).click();
      assert.deepEqual(service.requests('/core', 'speedtest')[0].params, { force_direct: true });
      await until(() => isShown(page.getByText('Testing download speed')), { message: 'the download stage' });
      assert.ok(await isShown(page.getByText('40% · Current Speed: 88.50 Mbps')));
      await page.screenshot({ path: h.screenshotPath('speedtest-running.png') });
      await until(() => isShown(page.getByText('Test Complete')), { timeout: 10_000, message: 'the result card' });
      for (const text of ['93.40 Mbps', '41.26 Mbps', '12 ms', '3 ms', '15.32 seconds', 'Test Server: Test Server 1']) {
        assert.ok(await isShown(page.getByText(text, { exact: true })), text);
      }
      const after = polls;
      await sleep(1200);
      assert.equal(polls, after, 'polling stops at the final status');
      await page.screenshot({ path: h.screenshotPath('speedtest-result.png') });
    },
    { timeout: 30_000 },
  ],
];
