// The service's configuration record as the connection screen reads and changes it. Changes are queued:
// one set_config at a time, each built on the newest accepted record, so two quick changes never undo
// each other (the service replaces the record whole).
import type { Envelope } from '../../shared/bridge/envelope';
import type { SimpleTunnel } from '../../shared/lib/tunnelUrl';

export interface ServiceConfig {
  version?: number;
  socks5?: { listen_at?: string };
  j6?: { active_tunnel?: SimpleTunnel | null };
  proxy_rule?: string;
  filter?: { enabled?: boolean; allowed_macs?: string[]; default_action?: string };
  [key: string]: unknown;
}

export type ConfigPatch = Partial<Omit<ServiceConfig, 'j6'>> & { j6?: { active_tunnel?: SimpleTunnel | null } };

/** The whole record to send: config overwritten by the patch, with j6 merged one level deeper. */
export function mergeConfig(config: ServiceConfig, patch: ConfigPatch): ServiceConfig {
  const merged: ServiceConfig = { ...config, ...patch };
  if (patch.j6) merged.j6 = { ...(config.j6 ?? {}), ...patch.j6 };
  else merged.j6 = config.j6;
  return merged;
}

export type SendConfig = (record: ServiceConfig) => Promise<Envelope>;

/** Serialises updates; `current` and `accept` read and replace the screen's config. */
export class ConfigUpdater {
  private queue: Promise<unknown> = Promise.resolve();

  constructor(
    private readonly send: SendConfig,
    private readonly current: () => ServiceConfig | null,
    private readonly accept: (config: ServiceConfig) => void,
    private readonly onFailure: (message: string) => void,
  ) {}

  /** Resolves to whether the change was stored. */
  update(patch: ConfigPatch): Promise<boolean> {
    const run = async (): Promise<boolean> => {
      const config = this.current();
      if (!config) return false;
      try {
        const answer = await this.send(mergeConfig(config, patch));
        if (answer.code === 0 && answer.data) {
          this.accept(answer.data as ServiceConfig);
          console.info('[Dashboard] Config updated successfully');
          return true;
        }
        console.error('Failed to update config:', answer.message);
        this.onFailure(answer.message || 'set_config failed');
      } catch (err) {
        console.error('Failed to update config:', err);
        this.onFailure(err instanceof Error ? err.message : String(err));
      }
      return false;
    };
    const next = this.queue.then(run, run);
    this.queue = next;
    return next;
  }
}
