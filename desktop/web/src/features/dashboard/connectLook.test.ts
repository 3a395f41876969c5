import { describe, expect, it } from 'vitest';
import { buttonVisualStatus, isActive, isControlEnabled, isFixableErrorCode, statusDotState, statusLabelKey, type ConnectInputs } from './connectLook';

const at = (serviceState: string, more: Partial<ConnectInputs> = {}): ConnectInputs => ({ serviceState, hasTarget: true, ...more });

describe('connect control', () => {
  it.each([
    [at('connecting'), 'common:status.connecting', 'transitioning', true, true],
    [at('connected'), 'common:status.connected', 'connected', true, true],
    [at('reconnecting'), 'common:status.reconnecting', 'transitioning', true, true],
    [at('disconnecting'), 'common:status.disconnecting', 'transitioning', false, false],
    [at('disconnected'), 'common:status.disconnected', 'disconnected', true, false],
    [at('disconnected', { hasTarget: false }), 'common:status.disconnected', 'disconnected', false, false],
    [at('disconnected', { hasTarget: false, asksLogin: true }), 'common:status.disconnected', 'disconnected', true, false],
    [at('error'), 'common:status.error', 'disconnected', true, false],
    [at('error', { isRetrying: true }), 'common:status.reconnectingToServer', 'transitioning', true, true],
    [at('error', { isRetrying: true, networkAvailable: false }), 'common:status.waitingForNetwork', 'transitioning', true, true],
    // The service does not answer: neither its last state nor a press that could not reach it.
    [at('unknown'), 'common:status.unknown', 'disconnected', false, false],
  ])('%j: label, look, enabled, switch on', (inputs, label, look, enabled, on) => {
    expect(statusLabelKey(inputs)).toBe(label);
    expect(buttonVisualStatus(inputs, false)).toBe(look);
    expect(isControlEnabled(inputs)).toBe(enabled);
    expect(isActive(inputs)).toBe(on);
  });

  it('shows the stop look under the pointer only while the VPN runs', () => {
    expect(buttonVisualStatus(at('connected'), true)).toBe('stop');
    expect(buttonVisualStatus(at('error', { isRetrying: true }), true)).toBe('stop');
    expect(buttonVisualStatus(at('disconnected'), true)).toBe('disconnected');
    expect(statusDotState(at('error'))).toBe('disabled');
    expect(statusDotState(at('unknown'))).toBe('disabled');
  });

  it.each([
    [99, false],
    [100, true],
    [109, true],
    [110, false],
    [401, false],
    [520, true],
    [529, true],
    [530, false],
    [571, true],
    [580, false],
  ])('code %i fixable: %s', (code, fixable) => expect(isFixableErrorCode(code)).toBe(fixable));
});
