import { describe, expect, it } from 'vitest';
import { englishTexts } from '../../test/i18nForTests';
import { buildInviteText, websiteDomain } from './inviteText';
import { levelLook, upgradeHint } from './retailerLevels';

describe('complete invite text', () => {
  const record = { code: 'ab12cd', config: { purchaseRewardDays: 7 } };

  it('has seven lines, the code in upper case and no "##" marks', async () => {
    const i18n = await englishTexts();
    const text = buildInviteText(i18n.t, record, 'https://zelto.test/i/ab12cd?d=7', false);
    expect(text.split('\n')).toEqual([
      `🎉 Invites you to use Zelto (${websiteDomain()})`,
      '',
      '\u{1F381} Invite Reward Rules:',
      '\u{1F4B3} • Paid Purchase: both parties each get 7 days',
      '',
      '\u{1F4F1} 📱 Download App: https://zelto.test/i/ab12cd?d=7',
      '\u{1F3F7}\u{FE0F} 🎁 Invite Code: AB12CD',
    ]);
  });

  it('a reseller invites with the invitee-reward wording', async () => {
    const i18n = await englishTexts();
    expect(buildInviteText(i18n.t, record, 'L', true).split('\n')[3]).toBe('\u{1F4B3} Invitee Reward 7 days');
  });
});

describe('reseller level and upgrade hint', () => {
  it('level 5 looks like level 1', () => {
    expect(levelLook(5)).toEqual(levelLook(1));
    expect(levelLook(3).color).toBe('#9C27B0');
  });
  it.each([
    [
      { paidUserCount: 7, nextLevelRequirement: 10, needContentProof: true },
      { kind: 'usersNeeded', count: 3 },
    ],
    [{ paidUserCount: 12, nextLevelRequirement: 10, needContentProof: true }, { kind: 'contentProof' }],
    [{ paidUserCount: 12, nextLevelRequirement: 10 }, null],
  ])('%o -> %o', (stats, hint) => {
    expect(upgradeHint(stats)).toEqual(hint);
  });
});
