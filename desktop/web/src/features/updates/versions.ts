// Semantic versions as the forced-upgrade check compares them.
export interface Version {
  major: number;
  minor: number;
  patch: number;
  prerelease?: string;
  build?: string;
}

const VERSION_RE = /^(\d+)\.(\d+)\.(\d+)(?:-([0-9A-Za-z.-]+))?(?:\+([0-9A-Za-z.-]+))?$/;

export function parseVersion(text: string): Version {
  const m = VERSION_RE.exec(text);
  if (!m) throw new Error('Invalid version format: ' + text);
  return { major: Number(m[1]), minor: Number(m[2]), patch: Number(m[3]), prerelease: m[4], build: m[5] };
}

function comparePrerelease(a: string, b: string): number {
  const pa = a.split('.');
  const pb = b.split('.');
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const x = pa[i] ?? '';
    const y = pb[i] ?? '';
    const nx = /^\d+/.exec(x);
    const ny = /^\d+/.exec(y);
    if (nx && ny) {
      const d = Number(nx[0]) - Number(ny[0]);
      if (d !== 0) return Math.sign(d);
      continue;
    }
    const c = x.localeCompare(y);
    if (c !== 0) return Math.sign(c);
  }
  return 0;
}

export function compareVersions(a: Version, b: Version): number {
  for (const k of ['major', 'minor', 'patch'] as const) {
    if (a[k] !== b[k]) return a[k] < b[k] ? -1 : 1;
  }
  if (a.prerelease && b.prerelease) return comparePrerelease(a.prerelease, b.prerelease);
  if (a.prerelease) return -1;
  if (b.prerelease) return 1;
  return 0;
}

/** Strips one leading "v"/"V" and surrounding blanks. */
export function cleanVersion(text: string): string {
  return text.replace(/^[vV]/, '').trim();
}
