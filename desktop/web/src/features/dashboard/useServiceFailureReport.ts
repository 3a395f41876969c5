// At most one silent log upload per episode of 10 s without a status answer; a new episode can report again.
import { useEffect, useRef } from 'react';
import { j6 } from '../../shared/bridge/shellBridge';
import type { User } from '../../shared/api/types';
import { uploadEmail, uploadServiceLogs } from '../../shared/api/logUpload';

export function useServiceFailureReport(opts: {
  isServiceFailedLongTime: boolean;
  serviceConnected: boolean;
  serviceFailureDuration: number | null;
  isAuthenticated: boolean;
  user: User | null;
}) {
  const reported = useRef(false);
  const latest = useRef(opts);
  latest.current = opts;
  const { isServiceFailedLongTime, serviceConnected } = opts;

  useEffect(() => {
    if (serviceConnected && reported.current) {
      console.info('[Dashboard] Service recovered, resetting alert state');
      reported.current = false;
      return;
    }
    if (!isServiceFailedLongTime || reported.current) return;
    reported.current = true;
    const platform = j6().platform;
    if (!platform.isDesktop) {
      console.debug('[Dashboard] Log upload skipped - not on desktop');
      return;
    }
    const { serviceFailureDuration, isAuthenticated, user } = latest.current;
    uploadServiceLogs({
      ...uploadEmail(isAuthenticated, user),
      reason: 'service_connection_timeout',
      failureDurationMs: serviceFailureDuration ?? 0,
      platform: platform.os,
      version: platform.version,
    }).then(
      () => console.debug('[Dashboard] Service failure reported (silent)'),
      (err) => console.debug('[Dashboard] Log upload skipped:', err),
    );
  }, [isServiceFailedLongTime, serviceConnected]);
}
