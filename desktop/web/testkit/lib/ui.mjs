// Reading the interface the way a user sees it: texts and roles, not component internals.
import { until } from './browser.mjs';

// The bottom navigation bar: the element holding the item labelled "Dashboard" and its siblings.
export function bottomBar(page) {
  return page.evaluate(() => {
    const candidates = [...document.querySelectorAll('button, a, [role="button"], [role="tab"]')]
      .filter((e) => e.textContent.trim() === 'Dashboard' && e.offsetParent !== null);
    for (const item of candidates) {
      const bar = item.parentElement;
      const labels = [...bar.children].map((c) => c.textContent.trim());
      if (!labels.includes('Account')) continue;
      const rect = bar.getBoundingClientRect();
      return {
        labels,
        selected: [...bar.children].filter((c) => c.classList.contains('Mui-selected') || c.getAttribute('aria-current') === 'page' || c.getAttribute('aria-selected') === 'true').map((c) => c.textContent.trim()),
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
