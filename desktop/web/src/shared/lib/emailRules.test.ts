import { describe, expect, it } from 'vitest';
import { getCookie, isValidEmail, normalizeEmailInput, passesLoginEmailRule } from './emailRules';

describe('e-mail rules', () => {
  it.each([
    ['user@example.test', true],
    ['  User.Name@Example.TEST ', true],
    ['a@b.c', true],
    ['a@b', false],
    ['a b@c.d', false],
    ['a@@c.d', false],
    ['@c.d', false],
    ['', false],
    ['   ', false],
  ])('log-in rule: %j -> %s', (address, ok) => expect(passesLoginEmailRule(address)).toBe(ok));

  it.each([
    [' A B@Example.COM ', 'ab@example.com'],
    ['x\t y@z.io', 'xy@z.io'],
  ])('normalises %j to %j', (typed, normalised) => expect(normalizeEmailInput(typed)).toBe(normalised));

  it.each([
    ['first.last+tag@mail-host.example.org', true],
    ['USER@EXAMPLE.COM', true],
    ['user@example.c', false],
    ['user@exa_mple.com', false],
    ['us er@example.com', false],
    ['user@example.123', false],
  ])('strict rule: %j -> %s', (value, ok) => expect(isValidEmail(value)).toBe(ok));

  it('reads a cookie without decoding it', () => {
    document.cookie = 'other=1';
    document.cookie = 'zelto_invite_code=AB%20CD';
    expect(getCookie('zelto_invite_code')).toBe('AB%20CD');
    expect(getCookie('zelto_invite')).toBeNull();
  });
});
