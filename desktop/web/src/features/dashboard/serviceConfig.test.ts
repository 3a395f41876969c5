import { describe, expect, it } from 'vitest';
import { ConfigUpdater, mergeConfig, type ServiceConfig } from './serviceConfig';

const base: ServiceConfig = { version: 4, proxy_rule: 'cn_whitelist', j6: { active_tunnel: null }, filter: { enabled: false } };
const tunnel = { id: '1', name: 'a', url: 'j6wss://a.test?addrs=198.51.100.1:443' };

describe('configuration changes', () => {
  it('merges j6 one level deeper and keeps the rest', () => {
    expect(mergeConfig(base, { proxy_rule: 'global' })).toEqual({ ...base, proxy_rule: 'global' });
    expect(mergeConfig({ ...base, j6: { active_tunnel: tunnel, extra: 1 } as never }, { j6: { active_tunnel: null } }).j6).toEqual({
      active_tunnel: null,
      extra: 1,
    });
  });

  it('sends two quick changes one after the other, the second built on the first answer', async () => {
    let config: ServiceConfig | null = base;
    const sent: ServiceConfig[] = [];
    let inFlight = 0;
    const updater = new ConfigUpdater(
      async (record) => {
        inFlight++;
        expect(inFlight).toBe(1);
        sent.push(record);
        await new Promise((r) => setTimeout(r, 5));
        inFlight--;
        return { code: 0, message: 'Config saved', data: record };
      },
      () => config,
      (c) => (config = c),
      () => undefined,
    );
    const [a, b] = await Promise.all([updater.update({ proxy_rule: 'global' }), updater.update({ j6: { active_tunnel: tunnel } })]);
    expect([a, b]).toEqual([true, true]);
    expect(sent[1]).toMatchObject({ proxy_rule: 'global', j6: { active_tunnel: tunnel } });
    expect(config).toMatchObject({ proxy_rule: 'global', j6: { active_tunnel: tunnel } });
  });

  it('keeps the config and reports a refused or failed save; nothing is sent without a config', async () => {
    let config: ServiceConfig | null = base;
    const failures: string[] = [];
    const answers = [{ code: 422, message: 'Invalid rule type: x' }, null];
    const updater = new ConfigUpdater(
      async () => {
        const a = answers.shift();
        if (!a) throw new Error('connection refused');
        return a;
      },
      () => config,
      (c) => (config = c),
      (m) => failures.push(m),
    );
    expect(await updater.update({ proxy_rule: 'x' })).toBe(false);
    expect(await updater.update({ proxy_rule: 'global' })).toBe(false);
    expect(config).toBe(base);
    expect(failures).toEqual(['Invalid rule type: x', 'connection refused']);
    config = null;
    expect(await updater.update({ proxy_rule: 'global' })).toBe(false);
  });
});
