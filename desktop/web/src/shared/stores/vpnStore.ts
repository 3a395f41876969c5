// Interface-wide state of the service connection, fed by the status poller.
import { create } from 'zustand';

export type ServiceState = 'disconnected' | 'connecting' | 'connected' | 'reconnecting' | 'disconnecting' | 'error';

export interface ControlError {
  code: number;
  message: string;
}

/** The service's status record (only the fields the interface reads are typed). */
export interface ControlStatus {
  state: ServiceState | string;
  error?: ControlError | null;
  retrying?: boolean;
  networkAvailable?: boolean;
  serviceVersion?: string;
  [field: string]: unknown;
}

export interface VPNState {
  status: ControlStatus | null;
  localState: string | null;
  serviceConnected: boolean;
  serviceFailedSince: number | null;
  setStatus(status: ControlStatus | null): void;
  setOptimisticState(state: string | null): void;
  setServiceFailed(failed: boolean): void;
}

const TAG = '[VPNStore]';
export const OPTIMISTIC_TIMEOUT_MS = 5000;

let optimisticTimer: ReturnType<typeof setTimeout> | null = null;

export function cancelOptimisticTimer() {
  if (optimisticTimer) clearTimeout(optimisticTimer);
  optimisticTimer = null;
}

export const useVPNStore = create<VPNState>()((set, get) => ({
  status: null,
  localState: null,
  serviceConnected: true,
  serviceFailedSince: null,
  // Every poll answers a new record; one that says what the shown one says keeps the shown one, so an idle
  // window does not draw its screens again every two seconds.
  setStatus: (status) => {
    if (JSON.stringify(status) !== JSON.stringify(get().status)) set({ status });
  },
  setOptimisticState: (state) => {
    cancelOptimisticTimer();
    if (!state) {
      set({ localState: null });
      return;
    }
    set({ localState: state });
    optimisticTimer = setTimeout(() => {
      optimisticTimer = null;
      console.warn(`${TAG} 乐观状态超时，清除`);
      set({ localState: null });
    }, OPTIMISTIC_TIMEOUT_MS);
  },
  setServiceFailed: (failed) => {
    const { serviceConnected, serviceFailedSince } = get();
    if (failed && serviceConnected) set({ serviceConnected: false, serviceFailedSince: Date.now() });
    else if (!failed && (!serviceConnected || serviceFailedSince !== null)) set({ serviceConnected: true, serviceFailedSince: null });
  },
}));

/** Optimistic states and the service states that end them. */
export const optimisticRelease: Record<string, readonly string[]> = {
  connecting: ['connecting', 'connected', 'error', 'reconnecting'],
  disconnecting: ['disconnecting', 'disconnected', 'error'],
  reconnecting: ['reconnecting', 'connecting', 'connected', 'error'],
};

export function releasesOptimistic(localState: string, serviceState: string): boolean {
  return optimisticRelease[localState]?.includes(serviceState) ?? false;
}
