// What a screen shows of an account lives for one account generation (Auth store): a log-in, a log-out or a
// change of the log-in state starts the next one, and nothing of the previous account may show in it.
import { Fragment, useEffect, useRef, useState, type DependencyList, type ReactNode } from 'react';
import { useAuthStore } from '../stores/authStore';

export function useAccountGeneration(): number {
  return useAuthStore((s) => s.accountGeneration);
}

/**
 * Its children are mounted afresh in the very render in which the account changes: the state they held of
 * the previous account is gone from the first frame on, answers still on their way reach no screen, and
 * the loads they make when they mount run again for the next account.
 */
export function AccountScope({ children }: { children: ReactNode }) {
  return <Fragment key={useAccountGeneration()}>{children}</Fragment>;
}

/**
 * Runs `load` for a logged-in user: when the screen mounts, whenever an account logs in and whenever `deps`
 * change; a clean-up it returns runs before the next load and at unmount. A guest has nothing to load, and
 * a request of a guest would speak for no one.
 */
export function useAccountLoad(load: () => void | (() => void), deps: DependencyList = []) {
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const generation = useAccountGeneration();
  const latest = useRef(load);
  latest.current = load;
  useEffect(() => {
    if (isAuthenticated) return latest.current();
    // The caller's deps stand for what `load` reads; the newest `load` is called.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [isAuthenticated, generation, ...deps]);
}

/**
 * Calls `reset` during the render in which the account changes, so that a screen that stays mounted across
 * accounts commits no frame with the previous account's state; `reset` sets that state back.
 */
export function useAccountReset(reset: () => void) {
  const generation = useAccountGeneration();
  const [seen, setSeen] = useState(generation);
  if (seen !== generation) {
    setSeen(generation);
    reset();
  }
}
