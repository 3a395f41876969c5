// Asks the service for its status every 2000 ms and applies the answers with the smoothing rules:
// optimistic states end when the service catches up, a drop from "connected" to a reconnect is held
// for 3000 ms, and a service of another version is asked once per run to restart.
import { j6 } from '../bridge/shellBridge';
import { cancelOptimisticTimer, releasesOptimistic, useVPNStore, type ControlStatus } from './vpnStore';

const TAG = '[VPNStore]';
export const POLL_INTERVAL_MS = 2000;
export const HOLD_MS = 3000;

let holdTimer: ReturnType<typeof setTimeout> | null = null;
let heldState: string | null = null;
let upgradeRequested = false;

function cancelHold() {
  if (holdTimer) clearTimeout(holdTimer);
  holdTimer = null;
  heldState = null;
}

function isUnknownVersion(v: string) {
  return !v || v === 'dev' || v === '0.0.0';
}

function checkVersion(record: ControlStatus) {
  if (upgradeRequested) return;
  const serviceVersion = typeof record.serviceVersion === 'string' ? record.serviceVersion : '';
  const bridge = j6();
  if (!serviceVersion || !bridge.platform.isDesktop) return;
  const appVersion = bridge.platform.version;
  // An unread program version says nothing about the service; never restart it for that.
  if (isUnknownVersion(appVersion) || serviceVersion === 'dev' || serviceVersion === appVersion) return;
  console.warn(`${TAG} Service 版本不匹配，触发升级重启`, `app=${appVersion}, service=${serviceVersion}`);
  upgradeRequested = true;
  bridge.core
    .exec('upgrade_service')
    .then((answer) => console.info(`${TAG} upgrade_service 响应:`, answer))
    .catch((err) => console.info(`${TAG} upgrade_service 响应:`, err));
}

export function applyStatus(record: ControlStatus) {
  checkVersion(record);
  const store = useVPNStore.getState();
  const next = record.state;
  const shown = store.status?.state ?? 'disconnected';
  if (shown === 'connected' && (next === 'connecting' || next === 'reconnecting')) {
    // The hold starts once; later reconnect reports do not restart it, so a stuck reconnect shows.
    if (holdTimer) return;
    heldState = next;
    holdTimer = setTimeout(() => {
      holdTimer = null;
      if (heldState !== null) {
        heldState = null;
        useVPNStore.getState().setStatus(record);
      }
    }, HOLD_MS);
    return;
  }
  cancelHold();
  store.setStatus(record);
  const { localState } = useVPNStore.getState();
  if (localState && releasesOptimistic(localState, next)) {
    cancelOptimisticTimer();
    useVPNStore.setState({ localState: null });
  }
}

async function pollOnce() {
  const { setServiceFailed } = useVPNStore.getState();
  try {
    const answer = await j6().core.getStatus();
    if (answer.code === 0 && answer.data) {
      applyStatus(answer.data as ControlStatus);
      setServiceFailed(false);
    } else {
      console.warn(`${TAG} 服务返回错误:`, answer.code, answer.message);
      setServiceFailed(true);
    }
  } catch (err) {
    console.error(`${TAG} 轮询异常:`, err);
    setServiceFailed(true);
  }
}

export function startStatusPolling(): () => void {
  console.info(`${TAG} 启动状态轮询`);
  let inFlight = false;
  let stopped = false;
  // A poll still waiting for its answer (bounded by the request time-out) skips the next tick,
  // so a hung service never collects a pile of open requests.
  const tick = () => {
    if (inFlight || stopped) return;
    inFlight = true;
    void pollOnce().finally(() => {
      inFlight = false;
    });
  };
  tick();
  const interval = setInterval(tick, POLL_INTERVAL_MS);
  return () => {
    stopped = true;
    clearInterval(interval);
    cancelOptimisticTimer();
    cancelHold();
    upgradeRequested = false;
    useVPNStore.setState({ serviceConnected: true, serviceFailedSince: null });
  };
}
