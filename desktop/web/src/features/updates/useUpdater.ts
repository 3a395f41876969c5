import { useCallback, useEffect, useState } from 'react';
import { invoke, listen } from '../../shared/bridge/native';

const TAG = '[useUpdater]';

export interface UpdateInfo {
  current_version: string;
  new_version: string;
  release_notes?: string;
}

function errorText(err: unknown): string {
  return err instanceof Error ? err.message : String(err);
}

export const updaterCommands = {
  getStatus: () => invoke<UpdateInfo | null>('get_update_status'),
  checkNow: () => invoke<string>('check_update_now'),
  applyNow: () => invoke<unknown>('apply_update_now'),
};

export function useUpdater() {
  const [updateReady, setUpdateReady] = useState(false);
  const [updateInfo, setUpdateInfo] = useState<UpdateInfo | null>(null);
  const [checking, setChecking] = useState(false);
  const [error, setError] = useState<string | null>(null);

  useEffect(() => {
    let unlisten: (() => Promise<void>) | null = null;
    let unmounted = false;
    listen('update-ready', (payload) => {
      console.log(`${TAG} Update ready:`, payload);
      setUpdateReady(true);
      setUpdateInfo(payload as UpdateInfo);
    })
      .then((stop) => {
        if (unmounted) void stop().catch(() => undefined);
        else unlisten = stop;
      })
      .catch((err) => console.error(`${TAG} Failed to setup listener:`, err));
    updaterCommands
      .getStatus()
      .then((info) => {
        if (info && !unmounted) {
          setUpdateReady(true);
          setUpdateInfo(info);
        }
      })
      .catch((err) => console.error(`${TAG} Failed to get update status:`, err));
    return () => {
      unmounted = true;
      if (unlisten) void unlisten().catch(() => undefined);
    };
  }, []);

  const applyUpdateNow = useCallback(async () => {
    console.log(`${TAG} Applying update now...`);
    try {
      await updaterCommands.applyNow();
    } catch (err) {
      console.error(`${TAG} Failed to apply update:`, err);
      setError(errorText(err));
    }
  }, []);

  const checkUpdateManual = useCallback(async () => {
    setChecking(true);
    setError(null);
    console.log(`${TAG} Manual update check...`);
    try {
      const result = await updaterCommands.checkNow();
      console.log(`${TAG} Check result:`, result);
      setChecking(false);
      return result;
    } catch (err) {
      console.error(`${TAG} Manual check failed:`, err);
      setChecking(false);
      setError(errorText(err));
      throw err;
    }
  }, []);

  const dismissUpdate = useCallback(() => setUpdateReady(false), []);

  return {
    updateReady,
    updateInfo,
    checking,
    error,
    applyUpdateNow,
    checkUpdateManual,
    dismissUpdate,
    isUpdateReady: updateReady,
    isChecking: checking,
  };
}
