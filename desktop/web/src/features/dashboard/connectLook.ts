// What the connect control shows for a service state: label, enabling, look and the error strip's rules.
import type { CloudTunnel } from '../../shared/lib/tunnelUrl';

export type VisualStatus = 'connected' | 'transitioning' | 'disconnected' | 'stop' | 'disabled';

export interface ConnectInputs {
  serviceState: string;
  isRetrying?: boolean;
  networkAvailable?: boolean;
  /** the lists show a node as chosen */
  hasTarget: boolean;
  /** without a target the press opens the log-in dialog (a guest) */
  asksLogin?: boolean;
}

export function isRetryingError(i: ConnectInputs): boolean {
  return i.serviceState === 'error' && !!i.isRetrying;
}

export function isTransitioning(i: ConnectInputs): boolean {
  return ['connecting', 'reconnecting', 'disconnecting'].includes(i.serviceState) || isRetryingError(i);
}

/** Whether the switch is "on": the service runs or is on its way up. */
export function isActive(i: ConnectInputs): boolean {
  return ['connected', 'connecting', 'reconnecting'].includes(i.serviceState) || isRetryingError(i);
}

export function statusLabelKey(i: ConnectInputs): string {
  switch (i.serviceState) {
    case 'connecting':
    case 'connected':
    case 'reconnecting':
    case 'disconnecting':
      return `common:status.${i.serviceState}`;
    case 'unknown':
      return 'common:status.unknown';
    case 'error':
      if (!i.isRetrying) return 'common:status.error';
      return i.networkAvailable === false ? 'common:status.waitingForNetwork' : 'common:status.reconnectingToServer';
    default:
      return 'common:status.disconnected';
  }
}

export function isControlEnabled(i: ConnectInputs): boolean {
  // Nothing to start or stop while the service does not answer (its state is unknown).
  if (i.serviceState === 'disconnecting' || i.serviceState === 'unknown') return false;
  if (i.serviceState === 'disconnected' && !i.hasTarget && !i.asksLogin) return false;
  return true;
}

export function buttonVisualStatus(i: ConnectInputs, hovered: boolean): VisualStatus {
  if (hovered && isActive(i)) return 'stop';
  if (isTransitioning(i)) return 'transitioning';
  if (i.serviceState === 'connected') return 'connected';
  return 'disconnected';
}

export function statusDotState(i: ConnectInputs): VisualStatus {
  switch (i.serviceState) {
    case 'connected':
      return 'connected';
    case 'connecting':
    case 'reconnecting':
    case 'disconnecting':
      return 'transitioning';
    case 'error':
      return i.isRetrying ? 'transitioning' : 'disabled';
    case 'unknown':
      return 'disabled';
    default:
      return 'disconnected';
  }
}

export function isFixableErrorCode(code: number): boolean {
  return (code >= 100 && code <= 109) || (code >= 520 && code <= 529) || (code >= 570 && code <= 579);
}

const GRADIENTS: Record<VisualStatus, [string, string, string, string]> = {
  connected: ['#4CAF50', '#388E3C', '#66bb6a', '#4caf50'],
  transitioning: ['#FF9800', '#F57C00', '#ffa726', '#ff9800'],
  disconnected: ['#2196F3', '#1565C0', '#42a5f5', '#2196f3'],
  stop: ['#f44336', '#d32f2f', '#ef5350', '#f44336'],
  disabled: ['#BDBDBD', '#9E9E9E', '#757575', '#616161'],
};

const GLOWS: Partial<Record<VisualStatus, [string, string]>> = {
  connected: ['76, 175, 80', '102, 187, 106'],
  transitioning: ['255, 152, 0', '255, 167, 38'],
  disconnected: ['33, 150, 243', '66, 165, 245'],
  stop: ['244, 67, 54', '239, 83, 80'],
};

export function buttonBackground(status: VisualStatus, dark: boolean): string {
  const g = GRADIENTS[status] ?? GRADIENTS.disconnected;
  return `linear-gradient(135deg, ${dark ? g[2] : g[0]} 0%, ${dark ? g[3] : g[1]} 100%)`;
}

export function glow(status: VisualStatus, dark: boolean, alpha: number): string {
  const rgb = (GLOWS[status] ?? GLOWS.disconnected!)[dark ? 1 : 0];
  return `rgba(${rgb}, ${alpha})`;
}

export function buttonShadow(status: VisualStatus, dark: boolean): string {
  if (status === 'disabled') return `0 10px 30px rgba(0, 0, 0, ${dark ? 0.3 : 0.2})`;
  if (!GLOWS[status]) return 'none';
  return `0 20px 60px ${glow(status, dark, 0.3)}, 0 0 0 0 ${glow(status, dark, 0.5)}`;
}

export function statusDotColor(status: VisualStatus, dark: boolean): string | undefined {
  if (status === 'connected') return dark ? '#66bb6a' : '#4caf50';
  if (status === 'transitioning') return dark ? '#ffa726' : '#ff9800';
  if (status === 'disconnected' || status === 'disabled') return dark ? '#757575' : '#BDBDBD';
  return undefined;
}

/** What the control names as its target: a cloud node's name or country; a self-hosted tunnel's name. */
export interface ConnectTarget {
  cloud?: CloudTunnel;
  selfHostedName?: string;
}
