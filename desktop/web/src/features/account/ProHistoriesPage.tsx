// Paged history of membership days gained: purchases, rewards and others.
import { useState } from 'react';
import { Box, Card, Chip, Divider, IconButton, Pagination, Tooltip, Typography } from '@mui/material';
import ContentCopyIcon from '@mui/icons-material/ContentCopy';
import { useTranslation } from 'react-i18next';
import { useSearchParams } from 'react-router';
import { cloud } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';
import type { Pagination as Paging, ProHistoryEntry } from '../../shared/api/types';
import { formatDateTime } from '../../shared/lib/formatDate';
import { formatCents } from '../../shared/lib/money';
import { useAlertStore } from '../../shared/stores/alertStore';
import { useAccountLoad } from '../../shared/ui/AccountScope';
import { NoHistoryState } from '../../shared/ui/EmptyState';
import { LoadingState } from '../../shared/ui/LoadingState';
import { PageFrame } from '../../shared/ui/PageFrame';

const PAGE_SIZE = 10;

/** The back button's route from the query: only a path inside the interface, else the account screen. */
export function backTarget(from: string | null): string {
  return from && from.startsWith('/') && !from.startsWith('//') ? from : '/account';
}

function TypeChip({ type }: { type: string }) {
  const { t } = useTranslation();
  if (type === 'recharge') return <Chip size="small" color="primary" label={t('account:proHistory.recharge')} />;
  if (type === 'reward') return <Chip size="small" color="info" label={t('account:proHistory.reward')} />;
  if (type === 'invite_purchase_reward') return <Chip size="small" color="info" label={t('account:proHistory.inviteReward')} />;
  // A type this interface has no name for yet: never the cloud's identifier itself.
  return <Chip size="small" color="info" label={t('account:proHistory.otherType')} />;
}

function OrderBox({ order }: { order: NonNullable<ProHistoryEntry['order']> & { uuid: string } }) {
  const { t } = useTranslation();
  const showAlert = useAlertStore((s) => s.showAlert);
  const copy = async () => {
    try {
      await navigator.clipboard.writeText(order.uuid);
      showAlert(t('account:proHistory.orderNumberCopied'), 'success');
    } catch {
      showAlert(t('account:proHistory.copyFailed'), 'error');
    }
  };
  return (
    <Box sx={{ mt: 1, p: 1.5, borderRadius: 1, bgcolor: 'action.hover', display: 'flex', flexDirection: 'column', gap: 0.5 }}>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, minWidth: 0 }}>
        <Typography variant="body2" sx={{ fontFamily: 'monospace', overflow: 'hidden', textOverflow: 'ellipsis', whiteSpace: 'nowrap', flex: 1 }}>
          {order.uuid}
        </Typography>
        <Tooltip title={t('account:proHistory.copyOrderNumber')}>
          <IconButton size="small" aria-label={t('account:proHistory.copyOrderNumber')} onClick={() => void copy()}>
            <ContentCopyIcon fontSize="inherit" />
          </IconButton>
        </Tooltip>
        {order.isPaid ? (
          <Chip size="small" color="success" label={t('account:proHistory.paid')} />
        ) : (
          <Chip size="small" color="warning" label={t('account:proHistory.unpaid')} />
        )}
      </Box>
      {order.title && <Typography variant="body2">{order.title}</Typography>}
      <Typography variant="body2" color="error" sx={{ fontWeight: 700 }}>
        {formatCents(order.payAmount)}
      </Typography>
      <Typography variant="caption" color="text.secondary">
        {t('account:proHistory.payTime')}
        {t('common:common.colon')}
        {order.payAt ? formatDateTime(order.payAt) : '-'}
      </Typography>
      {order.campaign && (
        <Chip
          size="small"
          variant="outlined"
          sx={{ alignSelf: 'flex-start' }}
          label={`${order.campaign.description ?? ''} ${t('account:proHistory.discount')}${t('common:common.colon')}-${formatCents(order.campaignReduceAmount)}`}
        />
      )}
    </Box>
  );
}

function Entry({ entry }: { entry: ProHistoryEntry }) {
  const { t } = useTranslation();
  const order = entry.order;
  return (
    <Box sx={{ p: 2 }} data-testid="history-entry">
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
        <TypeChip type={entry.type} />
        <Chip size="small" variant="outlined" color="success" sx={{ ml: 'auto' }} label={t('account:proHistory.daysGained', { count: entry.days })} />
      </Box>
      {entry.reason && (
        <Typography variant="body2" sx={{ mt: 1, display: '-webkit-box', WebkitLineClamp: 2, WebkitBoxOrient: 'vertical', overflow: 'hidden' }}>
          {entry.reason}
        </Typography>
      )}
      <Typography variant="caption" color="text.secondary">
        {formatDateTime(entry.createdAt)}
      </Typography>
      {order && order.uuid && <OrderBox order={{ ...order, uuid: order.uuid }} />}
    </Box>
  );
}

export default function ProHistoriesPage() {
  const { t } = useTranslation();
  const [params] = useSearchParams();
  const type = params.get('type') ?? undefined;
  const from = backTarget(params.get('from'));
  const showAlert = useAlertStore((s) => s.showAlert);
  const [entries, setEntries] = useState<ProHistoryEntry[]>([]);
  const [paging, setPaging] = useState<Paging>({ page: 0, pageSize: PAGE_SIZE, total: 0 });
  const [loading, setLoading] = useState(true);

  const load = async (page: number) => {
    setLoading(true);
    try {
      const answer = await cloud.proHistories(page, paging.pageSize, type);
      // The answer of an ended session: the page stays as it is.
      if (isCancelled(answer)) return;
      console.debug('pro history code: ', answer.code, answer.data);
      if (answer.code === 0) {
        setEntries(answer.data?.items ?? []);
        if (answer.data?.pagination) setPaging(answer.data.pagination);
      } else {
        showAlert(answer.message || t('account:proHistory.fetchFailed'), 'error');
      }
    } catch (err) {
      console.error('[ProHistoriesPage]', err);
      showAlert(t('account:proHistory.fetchFailedNetwork'), 'error');
    }
    setLoading(false);
  };

  useAccountLoad(() => void load(0), [type]);

  const pages = paging.pageSize > 0 ? Math.ceil(paging.total / paging.pageSize) : 0;
  let body;
  if (loading && entries.length === 0) {
    body = (
      <Card>
        <LoadingState message={t('account:proHistory.loading')} />
      </Card>
    );
  } else if (entries.length === 0) {
    body = (
      <Card>
        <NoHistoryState />
      </Card>
    );
  } else {
    body = (
      <Card>
        {entries.map((entry, i) => (
          <Box key={`${paging.page}-${i}`}>
            {i > 0 && <Divider />}
            <Entry entry={entry} />
          </Box>
        ))}
      </Card>
    );
  }

  return (
    <PageFrame title={t('account:proHistory.title')} backTo={from}>
      {body}
      {pages > 1 && (
        <Box sx={{ display: 'flex', justifyContent: 'center', mt: 2 }}>
          <Pagination count={pages} page={paging.page + 1} disabled={loading} showFirstButton showLastButton onChange={(_, k) => void load(k - 1)} />
        </Box>
      )}
    </PageFrame>
  );
}
