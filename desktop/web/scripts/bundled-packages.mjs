// Which npm packages reach the built interface (and so the desktop program that embeds it): the bundler's own
// record of the modules it rendered, written beside dist/ as bundled-packages.json for the package's copyright
// file (packaging/npm-copyright). A package installed with the runtime dependencies but never rendered (a Babel
// plugin, a command-line helper) is not in it.
import { writeFileSync } from 'node:fs';
import { join, relative, sep } from 'node:path';

export const BUNDLED_PACKAGES_FILE = 'bundled-packages.json';

/** "node_modules/a/node_modules/@s/b" for a file of that package (its package-lock.json path), else null. */
export function lockPathOf(root, file) {
  const path = relative(root, file.replace(/^\0/, '').replace(/\?.*$/, '')).split(sep).join('/');
  const parts = path.split('/');
  if (parts[0] !== 'node_modules') return null;
  let end = -1;
  for (let i = 0; i < parts.length - 1; i++) {
    if (parts[i] !== 'node_modules') continue;
    end = i + (parts[i + 1].startsWith('@') ? 2 : 1);
  }
  return end > 0 && end < parts.length ? parts.slice(0, end + 1).join('/') : null;
}

/** Vite plugin: after each production build, the lock paths of the packages with code or files in it. */
export function bundledPackagesPlugin() {
  let root = process.cwd();
  return {
    name: 'zelto-bundled-packages',
    apply: 'build',
    configResolved(config) {
      root = config.root;
    },
    generateBundle(_options, bundle) {
      const found = new Set();
      const note = (file) => {
        const path = lockPathOf(root, file);
        if (path) found.add(path);
      };
      for (const output of Object.values(bundle)) {
        if (output.type === 'chunk') {
          for (const [id, module] of Object.entries(output.modules)) {
            if (module.renderedLength > 0) note(id);
          }
        } else {
          for (const file of output.originalFileNames ?? []) note(file);
        }
      }
      writeFileSync(join(root, BUNDLED_PACKAGES_FILE), JSON.stringify([...found].sort(), null, 1) + '\n');
    },
  };
}
