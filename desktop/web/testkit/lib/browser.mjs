// Debian's chromium driven by playwright-core over the built interface, one fresh context per app.
import { mkdirSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';
import { BridgeStandIn } from './bridge-stand-in.mjs';
import { CloudStandIn } from './cloud-stand-in.mjs';
import { ServiceStandIn } from './service-stand-in.mjs';

export const CHROMIUM = process.env.ZELTO_CHROMIUM ?? '/usr/bin/chromium';
const ARGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  // No name resolves, so nothing the browser does on its own can reach a public address.
  '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
];

// playwright gives every launch a fresh temporary user-data-dir of its own.
export function launchBrowser() {
  return chromium.launch({ executablePath: CHROMIUM, args: ARGS, headless: true });
}

export class AppHarness {
  constructor({ browser, appUrl, outDir }) {
    this.browser = browser;
    this.appUrl = appUrl;
    this.outDir = outDir;
    this.open = [];
  }

  // Starts a cloud and a service stand-in (the service's cloud actions go to the cloud), opens the interface
  // at `path` in a window of the given size and answers { page, bridge, service, cloud, console, errors }.
  // storage: local-storage values set before the page's scripts run (once per context).
  async openApp({ width = 400, height = 800, path = '/', colorScheme = 'light', storage = {}, version = '0.3.18', setUp = () => {} } = {}) {
    const cloud = await new CloudStandIn().start();
    const service = await new ServiceStandIn({ cloudUrl: cloud.url }).start();
    const bridge = new BridgeStandIn({ version, hosts: { '127.0.0.1:1777': service.url } });
    await setUp({ cloud, service, bridge });
    const context = await this.browser.newContext({ viewport: { width, height }, colorScheme, locale: 'en-US' });
    // The page may load only from the static server; anything else (a public address above all) is refused.
    const origin = new URL(this.appUrl).origin;
    await context.route('**/*', (route) => (new URL(route.request().url()).origin === origin ? route.continue() : route.abort('blockedbyclient')));
    const page = await context.newPage();
    const app = { page, bridge, service, cloud, context, console: [], errors: [] };
    page.on('console', (m) => app.console.push(`${m.type()}: ${m.text()}`));
    page.on('pageerror', (e) => app.errors.push(String(e)));
    await bridge.install(page);
    await page.addInitScript(
      (values) => {
        if (sessionStorage.getItem('__zeltoTestkitSeeded')) return;
        sessionStorage.setItem('__zeltoTestkitSeeded', '1');
        for (const [key, value] of Object.entries(values)) localStorage.setItem(key, value);
      },
      { 'zelto-language': 'en-US', ...storage },
    );
    this.open.push(app);
    await page.goto(this.appUrl + path);
    return app;
  }

  screenshotPath(name) {
    mkdirSync(this.outDir, { recursive: true });
    return join(this.outDir, name);
  }

  // Closes what openApp opened; on failure the caller prints the pages' console first.
  async closeAll() {
    for (const app of this.open.splice(0)) {
      await app.context.close().catch(() => {});
      await app.service.stop();
      await app.cloud.stop();
    }
  }
}

// Waits until fn() is truthy (polled), or fails with the message.
export async function until(fn, { timeout = 10_000, interval = 100, message = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await fn();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${message}`);
    await new Promise((r) => setTimeout(r, interval));
  }
}
