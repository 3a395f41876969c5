import { useEffect, useState } from 'react';
import { useVPNStore, type ControlError, type ControlStatus } from './vpnStore';

export const SERVICE_FAILED_LONG_MS = 10_000;
/** The state shown while the service does not answer. */
export const UNKNOWN_STATE = 'unknown';

export interface VPNStatusView {
  serviceState: string;
  error: ControlError | null;
  isConnected: boolean;
  isDisconnected: boolean;
  isConnecting: boolean;
  isReconnecting: boolean;
  isDisconnecting: boolean;
  isError: boolean;
  isRetrying: boolean;
  networkAvailable: boolean;
  isTransitioning: boolean;
  isServiceRunning: boolean;
  serviceConnected: boolean;
  serviceFailureDuration: number | null;
  isServiceFailedLongTime: boolean;
  setOptimisticState(state: string | null): void;
}

export function computeVPNStatus(
  status: ControlStatus | null,
  localState: string | null,
  serviceConnected: boolean,
  serviceFailedSince: number | null,
  setOptimisticState: (state: string | null) => void,
  now: number,
): VPNStatusView {
  // Without an answer from the service its last record is stale: the state is unknown until it answers again.
  const serviceState = serviceConnected ? localState || status?.state || 'disconnected' : UNKNOWN_STATE;
  const serviceFailureDuration = serviceFailedSince === null ? null : now - serviceFailedSince;
  return {
    serviceState,
    error: status?.error ?? null,
    isConnected: serviceState === 'connected',
    isDisconnected: serviceState === 'disconnected',
    isConnecting: serviceState === 'connecting',
    isReconnecting: serviceState === 'reconnecting',
    isDisconnecting: serviceState === 'disconnecting',
    isError: serviceState === 'error',
    isRetrying: serviceState === 'error' && status?.retrying === true,
    networkAvailable: status ? status.networkAvailable !== false : true,
    isTransitioning: ['connecting', 'reconnecting', 'disconnecting'].includes(serviceState),
    isServiceRunning: ['connected', 'connecting', 'reconnecting', 'error'].includes(serviceState),
    serviceConnected,
    serviceFailureDuration,
    isServiceFailedLongTime: serviceFailureDuration !== null && serviceFailureDuration >= SERVICE_FAILED_LONG_MS,
    setOptimisticState,
  };
}

export function useVPNStatus(): VPNStatusView {
  const status = useVPNStore((s) => s.status);
  const localState = useVPNStore((s) => s.localState);
  const serviceConnected = useVPNStore((s) => s.serviceConnected);
  const serviceFailedSince = useVPNStore((s) => s.serviceFailedSince);
  const setOptimisticState = useVPNStore((s) => s.setOptimisticState);
  const [now, setNow] = useState(() => Date.now());
  // What the time changes while the service is away is one thing: the failure becoming long. One timer for
  // that moment rather than a tick every second, which would draw the screens again all through an outage.
  useEffect(() => {
    setNow(Date.now());
    if (serviceFailedSince === null) return;
    const left = serviceFailedSince + SERVICE_FAILED_LONG_MS - Date.now();
    if (left <= 0) return;
    const timer = setTimeout(() => setNow(Date.now()), left);
    return () => clearTimeout(timer);
  }, [serviceFailedSince, status, localState]);
  return computeVPNStatus(status, localState, serviceConnected, serviceFailedSince, setOptimisticState, now);
}
