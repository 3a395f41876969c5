// The plan cards, sorted by months; clicking a card selects its plan.
import { memo, useMemo } from 'react';
import { Box, Card, Chip, Typography } from '@mui/material';
import CheckIcon from '@mui/icons-material/Check';
import RadioButtonUncheckedIcon from '@mui/icons-material/RadioButtonUnchecked';
import { useTranslation } from 'react-i18next';
import type { Plan } from '../../shared/api/types';
import { formatCents } from '../../shared/lib/money';
import { monthlyPriceText, savingText, sortPlans } from './plans';

export function HotBadge({ text }: { text: string }) {
  return (
    <Box
      sx={{
        position: 'absolute',
        top: -8,
        left: 8,
        transform: 'rotate(-8deg)',
        pointerEvents: 'none',
        zIndex: 1,
        bgcolor: 'warning.main',
        color: '#fff',
        fontWeight: 700,
        fontSize: 12,
        lineHeight: '18px',
        px: 1,
        borderRadius: 1,
      }}
    >
      {text}
    </Box>
  );
}

function PlanCard({ plan, selected, onSelect }: { plan: Plan; selected: boolean; onSelect: (pid: string) => void }) {
  const { t } = useTranslation();
  const saving = savingText(plan);
  return (
    <Card
      variant="outlined"
      role="radio"
      aria-checked={selected}
      data-pid={plan.pid}
      onClick={() => onSelect(plan.pid)}
      sx={(theme) => ({
        position: 'relative',
        overflow: 'visible',
        cursor: 'pointer',
        p: 2,
        display: 'flex',
        alignItems: 'center',
        gap: 1.5,
        borderWidth: selected ? 2 : 1,
        borderColor: selected ? theme.palette.primary.main : theme.palette.divider,
        bgcolor: selected ? (theme.palette.mode === 'dark' ? 'rgba(66, 165, 245, 0.15)' : 'rgba(33, 150, 243, 0.1)') : 'background.paper',
      })}
    >
      {plan.highlight && <HotBadge text={t('purchase:purchase.hotPlan')} />}
      <Box
        sx={{
          width: 48,
          height: 48,
          borderRadius: '50%',
          flexShrink: 0,
          display: 'flex',
          alignItems: 'center',
          justifyContent: 'center',
          bgcolor: selected ? 'primary.main' : 'transparent',
          color: selected ? '#fff' : 'text.disabled',
        }}
      >
        {selected ? <CheckIcon /> : <RadioButtonUncheckedIcon />}
      </Box>
      <Box sx={{ flex: 1, minWidth: 0 }}>
        <Typography sx={{ fontWeight: 600 }}>{t(`purchase:plan.pid.${plan.pid}`, plan.pid)}</Typography>
        <Typography variant="body2" color="text.secondary">
          ${monthlyPriceText(plan)}/{t('purchase:purchase.month')}
        </Typography>
      </Box>
      <Box sx={{ textAlign: 'right' }}>
        <Typography variant="caption" color="text.secondary">
          {t('purchase:purchase.totalPrice')}
        </Typography>
        <Typography sx={{ fontWeight: 700 }} color="primary">
          {formatCents(plan.price)}
        </Typography>
        <Typography variant="caption" color="text.disabled" sx={{ textDecoration: 'line-through', display: 'block' }}>
          {formatCents(plan.originPrice)}
        </Typography>
        {saving && <Chip size="small" color="success" label={t('purchase:purchase.saveAmount', { amount: saving })} />}
      </Box>
    </Card>
  );
}

export interface PlanListProps {
  plans: Plan[];
  selectedPlan: string;
  onSelect: (pid: string) => void;
}

export const PlanList = memo(function PlanList({ plans, selectedPlan, onSelect }: PlanListProps) {
  const sorted = useMemo(() => sortPlans(plans), [plans]);
  return (
    <Box role="radiogroup" sx={{ display: 'flex', flexDirection: 'column', gap: 1.5, pt: 1 }}>
      {sorted.map((plan) => (
        <PlanCard key={plan.pid} plan={plan} selected={plan.pid === selectedPlan} onSelect={onSelect} />
      ))}
    </Box>
  );
});
