import { describe, expect, it } from 'vitest';
import { externalLinkFrom, originOf } from './discoverMessages';

describe('messages from the discovery page', () => {
  const site = originOf('https://www.zelto.example/discovery');
  it.each([
    ['https://www.zelto.example', { type: 'external-link', url: 'https://example.org/a' }, 'https://example.org/a'],
    ['https://zelto.example', { type: 'external-link', url: 'https://example.org/a' }, null],
    ['zelto://localhost', { type: 'external-link', url: 'https://example.org/a' }, null],
    ['https://www.zelto.example', { type: 'other', url: 'https://example.org/a' }, null],
    ['https://www.zelto.example', { type: 'external-link' }, null],
    ['https://www.zelto.example', { type: 'external-link', url: 'file:///etc/passwd' }, null],
    ['https://www.zelto.example', 'external-link', null],
  ])('from %s %j -> %s', (origin, data, expected) => expect(externalLinkFrom({ origin, data }, site)).toBe(expected));
});
