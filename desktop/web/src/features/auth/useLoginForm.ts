// The two-step e-mail log-in shared by the dialog and the inline form. The interface never sees a token:
// the service's "login" keeps it.
import { useCallback, useEffect, useRef, useState } from 'react';
import { useTranslation } from 'react-i18next';
import { cloud } from '../../shared/api/cloud';
import { ensureSuccess } from '../../shared/api/errorCodes';
import { J6Api, beginSession, isCancelled } from '../../shared/api/j6Api';
import { normalizeLanguage } from '../../shared/i18n/languages';
import { passesLoginEmailRule } from '../../shared/lib/emailRules';

export const RESEND_SECONDS = 60;
export const INVITE_CODE_MAX = 8;

export interface LoginFormState {
  email: string;
  code: string;
  inviteCode: string;
  step: 'email' | 'code';
  countdown: number;
  busy: boolean;
  error: string;
  activated: boolean;
}

export const initialLoginForm: LoginFormState = {
  email: '',
  code: '',
  inviteCode: '',
  step: 'email',
  countdown: 0,
  busy: false,
  error: '',
  activated: true,
};

export function useLoginForm(opts: { log?: boolean; onLoggedIn?: () => void; initialInviteCode?: string } = {}) {
  const { t, i18n } = useTranslation();
  const [state, setState] = useState<LoginFormState>({ ...initialLoginForm, inviteCode: opts.initialInviteCode ?? '' });
  const patch = useCallback((p: Partial<LoginFormState>) => setState((s) => ({ ...s, ...p })), []);
  const stateRef = useRef(state);
  stateRef.current = state;
  const optsRef = useRef(opts);
  optsRef.current = opts;
  const translate = useCallback((key: string, fallback: string) => t(key, fallback), [t]);
  const language = () => normalizeLanguage(i18n.language || 'zh-CN');

  // One pending 1 s timer while the countdown runs; a new value replaces it.
  useEffect(() => {
    if (state.countdown <= 0) return;
    const timer = setTimeout(() => setState((s) => ({ ...s, countdown: Math.max(0, s.countdown - 1) })), 1000);
    return () => clearTimeout(timer);
  }, [state.countdown]);

  const requestCode = useCallback(
    async (resend = false) => {
      const s = stateRef.current;
      if (s.busy) return;
      if (resend ? s.countdown > 0 : !passesLoginEmailRule(s.email)) return;
      patch({ busy: true, error: '' });
      try {
        const answer = await cloud.sendLoginCode(s.email, language());
        if (isCancelled(answer)) return;
        ensureSuccess(answer.code, answer.message, translate, t('auth:auth.sendCodeFailed'));
        if (answer.data !== undefined && answer.data !== null) {
          const activated = (answer.data as { isActivated?: unknown }).isActivated === true;
          patch({ activated, step: 'code', countdown: RESEND_SECONDS });
          if (optsRef.current.log) console.info('Verification code sent, isActivated: ' + activated);
        }
      } catch (err) {
        const message = err instanceof Error ? err.message : String(err);
        patch({ error: message });
        if (optsRef.current.log) console.error('Failed to send verification code: ' + message);
      } finally {
        patch({ busy: false });
      }
    },
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [patch, translate, t],
  );

  const login = useCallback(async () => {
    const s = stateRef.current;
    if (s.busy || !s.code) return;
    patch({ busy: true, error: '' });
    try {
      const params: Record<string, string> = {
        email: s.email,
        verificationCode: s.code,
        remark: t('startup:startup.newDevice'),
        language: language(),
      };
      const invite = s.inviteCode.trim();
      if (invite) params.inviteCode = invite;
      const answer = await J6Api().exec('login', params);
      ensureSuccess(answer.code, answer.message, translate, t('auth:auth.loginFailed'));
      beginSession();
      if (optsRef.current.log) console.info('Login successful');
      optsRef.current.onLoggedIn?.();
    } catch (err) {
      const message = err instanceof Error ? err.message : String(err);
      patch({ error: message });
      if (optsRef.current.log) console.error('Failed to verify code: ' + message);
    } finally {
      patch({ busy: false });
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [patch, translate, t]);

  return {
    state,
    setEmail: (v: string) => patch({ email: v.trim() }),
    setCode: (v: string) => patch({ code: v.trim() }),
    setInviteCode: (v: string) => patch({ inviteCode: v.toUpperCase().slice(0, INVITE_CODE_MAX) }),
    clearError: () => patch({ error: '' }),
    back: (clearInvite: boolean) => patch({ error: '', step: 'email', code: '', ...(clearInvite ? { inviteCode: '' } : {}) }),
    reset: () => setState({ ...initialLoginForm }),
    requestCode,
    login,
    canSend: !state.busy && passesLoginEmailRule(state.email),
  };
}
