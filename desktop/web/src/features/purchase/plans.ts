import type { Plan } from '../../shared/api/types';
import { centsText } from '../../shared/lib/money';

/** Shown order: by months, plans with equal months keep the cloud's order. */
export function sortPlans(plans: readonly Plan[]): Plan[] {
  return [...plans].sort((a, b) => a.month - b.month);
}

/** The cloud's first highlighted plan, else its first plan; the shown order plays no part. */
export function defaultPlan(plans: readonly Plan[]): Plan | undefined {
  return plans.find((p) => p.highlight) ?? plans[0];
}

/** Price per month; a plan without a positive month count shows its whole price. */
export function monthlyPriceText(plan: Plan): string {
  return centsText(plan.month > 0 ? plan.price / plan.month : plan.price);
}

export function savingText(plan: Plan): string | null {
  return plan.originPrice > plan.price ? centsText(plan.originPrice - plan.price) : null;
}
