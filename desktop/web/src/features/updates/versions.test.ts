import { describe, expect, it } from 'vitest';
import { compareVersions, parseVersion } from './versions';
import { upgradeRequired } from './ForceUpgradeDialog';

describe('compareVersions', () => {
  it.each([
    ['1.0.0-beta', '1.0.0', -1],
    ['1.0.0-alpha.2', '1.0.0-alpha.10', -1],
    ['1.0.0-alpha', '1.0.0-alpha.1', -1],
    ['1.0.0+5', '1.0.0', 0],
    ['0.3.18', '0.3.18', 0],
    ['0.3.18', '0.4.0', -1],
    ['0.10.0', '0.9.9', 1],
    ['2.0.0', '1.99.99', 1],
  ])('%s vs %s -> %i', (a, b, expected) => {
    expect(compareVersions(parseVersion(a), parseVersion(b))).toBe(expected);
  });

  it.each(['1.0', '1.0.0.0', 'v1.0.0', '1.0.0-', '1.0.0-a b', ''])('rejects %j', (text) => {
    expect(() => parseVersion(text)).toThrow('Invalid version format: ' + text);
  });
});

describe('forced upgrade decision', () => {
  it.each([
    ['0.3.18', '0.3.18', null],
    ['0.3.18', 'v0.4.0', { current: '0.3.18', minimum: '0.4.0' }],
    ['0.3.18', ' V0.4.0 ', null], // the "v" must stand first
    ['0.3.18', '1.0', null],
    ['0.0.0', '0.1.0', { current: '0.0.0', minimum: '0.1.0' }],
    ['garbage', '0.1.0', null],
  ])('program %j, minimum %j -> %j', (current, minimum, expected) => {
    expect(upgradeRequired(current, minimum)).toEqual(expected);
  });
});
