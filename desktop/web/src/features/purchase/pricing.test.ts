import { describe, expect, it } from 'vitest';
import type { Plan } from '../../shared/api/types';
import { centsText, formatCents } from '../../shared/lib/money';
import { defaultPlan, monthlyPriceText, savingText, sortPlans } from './plans';

const plan = (pid: string, month: number, highlight = false, price = 1000, originPrice = 1000): Plan => ({ pid, month, price, originPrice, highlight });

describe('money from integer cents', () => {
  it.each([
    [0, '$0.00'],
    [5, '$0.05'],
    [999, '$9.99'],
    [100000, '$1000.00'],
    [123456789, '$1234567.89'],
    [Number.NaN, '$0.00'],
    [undefined, '$0.00'],
  ])('%s cents read %s', (cents, text) => {
    expect(formatCents(cents as number)).toBe(text);
  });

  it('the monthly price is price / month / 100 with two decimals; the saving only when the list price is higher', () => {
    expect(monthlyPriceText(plan('1y', 12, false, 5999, 15588))).toBe('5.00');
    expect(monthlyPriceText(plan('3m', 3, false, 2599))).toBe('8.66');
    expect(monthlyPriceText(plan('forever', 0, false, 9900))).toBe('99.00');
    expect(savingText(plan('1y', 12, false, 5999, 15588))).toBe('95.89');
    expect(savingText(plan('1m', 1, false, 999, 999))).toBeNull();
    expect(centsText(1)).toBe('0.01');
  });
});

describe('plan order and default plan', () => {
  const cloudOrder = [plan('1y', 12), plan('1m', 1), plan('3m', 3, true), plan('1m-b', 1), plan('6m', 6, true)];

  it('shows plans by months, equal months in the cloud order', () => {
    expect(sortPlans(cloudOrder).map((p) => p.pid)).toEqual(['1m', '1m-b', '3m', '6m', '1y']);
    expect(cloudOrder[0].pid).toBe('1y');
  });

  it.each([
    ['the cloud first highlighted plan', cloudOrder, '3m'],
    ['the cloud first plan without a highlight', [plan('1y', 12), plan('1m', 1)], '1y'],
    ['nothing without plans', [], undefined],
  ])('default: %s', (_, plans, pid) => {
    expect(defaultPlan(plans as Plan[])?.pid).toBe(pid);
  });
});
