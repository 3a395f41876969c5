// Reading the interface the way a user sees it: texts and roles, not component internals.
import { until } from './browser.mjs';

// The bottom navigation bar: the element holding the item labelled "Dashboard" and its siblings.
export function bottomBar(page) {
  return page.evaluate(() => {
    const candidates = [...document.querySelectorAll('button, a, [role="button"], [role="tab"]')].filter(
      (e) => e.textContent.trim() === 'Dashboard' && e.offsetParent !== null,
    );
    for (const item of candidates) {
      const bar = item.parentElement;
      const labels = [...bar.children].map((c) => c.textContent.trim());
      if (!labels.includes('Account')) continue;
      const rect = bar.getBoundingClientRect();
      return {
        labels,
        selected: [...bar.children]
          .filter((c) => c.classList.contains('Mui-selected') || c.getAttribute('aria-current') === 'page' || c.getAttribute('aria-selected') === 'true')
          .map((c) => c.textContent.trim()),
        height: bar.offsetHeight,
        bottom: rect.bottom,
        windowHeight: window.innerHeight,
        background: getComputedStyle(bar).backgroundColor,
      };
    }
    return null;
  });
}

// Waits until the frame has rendered past the log-in check (the bottom bar is there).
export function frameReady(page, timeout = 20_000) {
  return until(() => bottomBar(page), { timeout, message: 'the bottom navigation bar' });
}

export async function isShown(locator) {
  return (await locator.count()) > 0 && (await locator.first().isVisible());
}

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

// Logs in through the dialog the way a user does (e-mail, "Send Code", the code, "Verify and Login").
export async function logInThroughDialog(page, email = 'new.user@example.test', code = '123456') {
  const dialog = page.getByRole('dialog');
  await dialog.getByLabel('Email Address').fill(email);
  await dialog.getByRole('button', { name: 'Send Code' }).click();
  await dialog.getByLabel('Verification Code').fill(code);
  await dialog.getByRole('button', { name: 'Verify and Login' }).click();
  await until(async () => (await dialog.count()) === 0, { message: 'the log-in dialog to close' });
}

// A user who is already logged in when the page starts (the service holds a token of this device).
export function loggedIn(email = 'member@example.test') {
  return ({ cloud, service }) => {
    service.token = cloud.issueToken(email, service.udid);
  };
}

// A screenshot of the whole screen: the window grows to the height of the scrolled content for the shot.
export async function screenshotWhole(page, path) {
  const size = page.viewportSize();
  const extra = await page.evaluate(() => {
    let most = 0;
    for (const el of document.querySelectorAll('main *')) {
      if (el.clientHeight > 0 && el.scrollHeight > el.clientHeight + 1 && getComputedStyle(el).overflowY === 'auto') {
        most = Math.max(most, el.scrollHeight - el.clientHeight);
        el.scrollTop = 0;
      }
    }
    return most;
  });
  await page.setViewportSize({ width: size.width, height: Math.min(size.height + Math.ceil(extra * 1.1), 4000) });
  await sleep(200);
  await page.screenshot({ path });
  await page.setViewportSize(size);
}
