// The complete invite text that is shared or copied. "##" emphasis marks belong to the screen's drawing
// of catalogue texts and are taken out here, so they never reach a chat.
import type { TFunction } from 'i18next';
import type { InviteCode } from '../../shared/api/types';
import { WEBSITE_BASE_URL } from '../../shared/api/localAppConfig';

const CREDIT_CARD = '\u{1F4B3}';
const GIFT = '\u{1F381}';
const PHONE = '\u{1F4F1}';
const LABEL = '\u{1F3F7}\u{FE0F}';

export const stripMarks = (text: string) => text.split('##').join('');

export function websiteDomain(base = WEBSITE_BASE_URL): string {
  try {
    return new URL(base).host;
  } catch {
    return base;
  }
}

export function inviteTitle(t: TFunction): string {
  return t('invite:invite.inviteYouToUse', { domain: websiteDomain() });
}

export function buildInviteText(t: TFunction, record: InviteCode, link: string, isRetailer: boolean): string {
  const text = (key: string) => stripMarks(t(key));
  const rewardWording = isRetailer ? text('invite:invite.inviteeReward') : text('invite:invite.paidPurchase');
  const days = record.config?.purchaseRewardDays ?? 0;
  const rewardLine = `${CREDIT_CARD} ${rewardWording} ${days} ${text('invite:invite.days')}`;
  return [
    stripMarks(inviteTitle(t)),
    '',
    `${GIFT} ${text('invite:invite.rewardRules')}:`,
    rewardLine,
    '',
    `${PHONE} ${text('invite:invite.downloadApp')}: ${link}`,
    `${LABEL} ${text('invite:invite.inviteCodeLabel')}: ${record.code.toUpperCase()}`,
  ].join('\n');
}
