import { describe, expect, it } from 'vitest';
import { activeTunnelAnonymity, activeTunnelDomain, buildTunnelUrl, chosenNode, parseTunnelUrl, selfHostedDomain, toSimpleTunnel } from './tunnelUrl';

describe('tunnel URLs', () => {
  const roundTrips: Array<[string, string[], boolean, string | undefined]> = [
    ['node.example.test', ['198.51.100.1:443'], false, undefined],
    ['Node.Example.TEST', ['198.51.100.1:443', '203.0.113.9:8443'], true, undefined],
    ['self.example.test', ['192.0.2.7:443'], false, 'tok@en:with/odd chars%'],
    ['self.example.test', [], true, 'plain'],
    ['bare.example.test', [], false, undefined],
  ];
  it.each(roundTrips)('build then parse gives back %s %j anonymity=%s token=%s', (domain, addrs, anonymity, token) => {
    const url = buildTunnelUrl(domain, addrs, anonymity, token ? { token } : undefined);
    const parsed = parseTunnelUrl(url);
    expect(parsed.domain).toBe(domain.toLowerCase());
    expect(parsed.addrs).toEqual(addrs);
    expect(parsed.anonymity).toBe(anonymity);
    expect(parsed.auth).toEqual(token ? { token } : undefined);
  });

  it('writes the forms the service reads', () => {
    expect(buildTunnelUrl('a.test')).toBe('j6wss://a.test');
    expect(buildTunnelUrl('a.test', ['198.51.100.1:443'], true)).toBe('j6wss://a.test?addrs=198.51.100.1:443&anonymity=1');
    expect(buildTunnelUrl('a.test', [], false, { token: 'x@y:z/w' })).toBe('j6wss://x%40y%3Az%2Fw@a.test');
    expect(buildTunnelUrl('a.test', [], false, { token: '' })).toBe('j6wss://a.test');
  });

  const reads: Array<[string, Partial<ReturnType<typeof parseTunnelUrl>>]> = [
    ['j6wss://a.test?addrs=a,,b,', { domain: 'a.test', addrs: ['a', 'b'], anonymity: false }],
    ['j6ws://A.Test:8443?anonymity=true', { domain: 'a.test', addrs: [], anonymity: false }],
    ['j6wss://a.test', { domain: 'a.test', addrs: [], anonymity: false }],
    ['j6wss://user:secret@a.test?anonymity=1', { domain: 'a.test', anonymity: true, auth: { token: 'user' } }],
    ['j6wss://%E0%A4%A@a.test?addrs=x:1', { domain: '', addrs: [], anonymity: false }],
    ['not a url', { domain: '', addrs: [], anonymity: false }],
  ];
  it.each(reads)('reads %s', (url, expected) => {
    const parsed = parseTunnelUrl(url);
    expect(parsed).toMatchObject(expected);
    if (!expected.auth) expect(parsed.auth).toBeUndefined();
  });

  it('turns a cloud node into the stored tunnel with its own address and no user part', () => {
    const node = { id: 7, name: '', domain: 'JP1.nodes.test', port: 8443, node: { ipv4: '198.51.100.11', country: 'JP' } };
    const tunnel = toSimpleTunnel({ tunnel: node, anonymity: true });
    expect(tunnel).toEqual({ id: '7', name: 'JP1.nodes.test', url: 'j6wss://JP1.nodes.test?addrs=198.51.100.11:8443&anonymity=1' });
    expect(activeTunnelDomain(tunnel)).toBe('jp1.nodes.test');
    expect(activeTunnelAnonymity(tunnel)).toBe(true);
    expect(activeTunnelDomain(null)).toBe('');
    expect(activeTunnelAnonymity({ id: '', name: '', url: '' })).toBe(false);
  });
});

describe('the node a stored tunnel names', () => {
  const listed = [
    { id: 's1', name: 'Home', url: 'j6wss://tok@home.example.test?addrs=192.0.2.7:443' },
    { id: 's2', name: 'Twin', url: 'j6wss://home.example.test' },
    { id: 's3', name: 'Office', url: 'j6wss://office.example.test' },
  ];
  it.each([
    ['the same text', { id: 's1', name: 'Home', url: listed[0].url }, 's1'],
    ['with anonymity switched on', { id: 's1', name: 'Home', url: 'j6wss://tok@home.example.test?addrs=192.0.2.7:443&anonymity=1' }, 's1'],
    ['another row of that domain by its id', { id: 's2', name: 'Twin', url: 'j6wss://HOME.example.test?anonymity=1' }, 's2'],
    ['a stored copy of another id: the first row shown as chosen', { id: 'gone', name: 'x', url: 'j6wss://home.example.test' }, 's1'],
    ['a domain no row has', { id: 's3', name: 'Office', url: 'j6wss://elsewhere.example.test' }, undefined],
    ['nothing stored', null, undefined],
  ] as const)('%s', (_, active, id) => expect(chosenNode(listed, selfHostedDomain, active)?.id).toBe(id));
});

// The same texts are read back by the service's own parser in its tests (URLsTheInterfaceWrites).
describe('URLs the service reads', () => {
  it.each([
    [['jp1.nodes.zelto.test', ['198.51.100.11:443']], 'j6wss://jp1.nodes.zelto.test?addrs=198.51.100.11:443'],
    [['a.test', ['198.51.100.1:443', '203.0.113.9:8443'], true], 'j6wss://a.test?addrs=198.51.100.1:443,203.0.113.9:8443&anonymity=1'],
    [['a.test', ['192.0.2.7:443'], false, { token: 'x@y:z/w' }], 'j6wss://x%40y%3Az%2Fw@a.test?addrs=192.0.2.7:443'],
    [['a.test', ['192.0.2.7'], false, { token: "a!b'c(d)e*~%" }], "j6wss://a!b'c(d)e*~%25@a.test?addrs=192.0.2.7"],
  ] as const)('%j -> %s', (args, url) => {
    const [domain, addrs, anonymity, auth] = args as unknown as [string, string[], boolean?, { token: string }?];
    expect(buildTunnelUrl(domain, addrs, anonymity, auth)).toBe(url);
    expect(parseTunnelUrl(url).auth?.token).toBe(auth?.token);
  });
});
