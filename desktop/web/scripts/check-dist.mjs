// Checks the shape of the build output the desktop program embeds: the page, the main script, the
// lazily loaded screen chunks and one chunk per locale file.
import { readdirSync, readFileSync, existsSync } from 'node:fs';
import { join } from 'node:path';
import { languages, namespaces } from './gen-locales.mjs';

const dist = process.argv[2] ?? 'dist';
const fail = (msg) => {
  console.error('check-dist: ' + msg);
  process.exit(1);
};
for (const f of ['index.html', 'favicon.png', 'icon-192x192.png', 'icon-512x512.png']) {
  if (!existsSync(join(dist, f))) fail(`missing ${f}`);
}
const assets = readdirSync(join(dist, 'assets'));
const main = assets.filter((f) => /^index-[\w-]+\.js$/.test(f));
if (main.length !== 1) fail(`expected one main script, found ${main.join(', ') || 'none'}`);
const html = readFileSync(join(dist, 'index.html'), 'utf8');
if (!html.includes(`<script type="module" crossorigin src="/assets/${main[0]}"></script>`)) fail('index.html does not load the main script');
for (const screen of ['Dashboard', 'Account', 'InviteHub', 'Discover']) {
  if (!assets.some((f) => new RegExp(`^${screen}-[\\w-]+\\.js$`).test(f))) fail(`no lazy chunk for ${screen}`);
}
const localeChunks = assets.filter((f) => namespaces.some((ns) => new RegExp(`^${ns}-[\\w-]+\\.js$`).test(f)));
const expected = languages.length * namespaces.length;
if (localeChunks.length !== expected) fail(`expected ${expected} locale chunks, found ${localeChunks.length}`);
console.log(`check-dist: index.html, ${main[0]}, 4 screen chunks, ${localeChunks.length} locale chunks`);
