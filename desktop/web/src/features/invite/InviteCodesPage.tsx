// Every invite code of the user, with counters, remark and share buttons.
import { useState, type MouseEvent } from 'react';
import { Box, Button, Card, Dialog, DialogActions, DialogContent, DialogTitle, IconButton, TextField, Tooltip, Typography } from '@mui/material';
import ShoppingCartIcon from '@mui/icons-material/ShoppingCart';
import DownloadIcon from '@mui/icons-material/Download';
import LinkIcon from '@mui/icons-material/Link';
import EditIcon from '@mui/icons-material/Edit';
import ShareIcon from '@mui/icons-material/Share';
import { useTranslation } from 'react-i18next';
import { cloud } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';
import type { InviteCode } from '../../shared/api/types';
import { formatDateTime } from '../../shared/lib/formatDate';
import { useAlertStore } from '../../shared/stores/alertStore';
import { useAccountLoad } from '../../shared/ui/AccountScope';
import { NoInviteCodesState } from '../../shared/ui/EmptyState';
import { LoadingState } from '../../shared/ui/LoadingState';
import { PageFrame } from '../../shared/ui/PageFrame';
import { ShareExpirationPicker } from './ShareExpirationPicker';
import { useInviteActions } from './useInviteActions';

export default function InviteCodesPage() {
  const { t } = useTranslation();
  const showAlert = useAlertStore((s) => s.showAlert);
  const actions = useInviteActions();
  const [codes, setCodes] = useState<InviteCode[]>([]);
  const [loading, setLoading] = useState(true);
  const [picker, setPicker] = useState<{ anchor: HTMLElement; code: InviteCode; action: 'share' | 'link' } | null>(null);
  const [editing, setEditing] = useState<{ code: string; text: string } | null>(null);

  useAccountLoad(() => {
    let alive = true;
    (async () => {
      setLoading(true);
      console.log(t('invite:invite.loading'));
      try {
        const answer = await cloud.inviteCodes();
        // The answer of an ended session: the page stays as it is.
        if (isCancelled(answer) || !alive) return;
        if (answer.code === 0 && answer.data) {
          const items = answer.data.items ?? [];
          console.log(`${t('invite:inviteCodeList.successGetInviteCodes')}: ${items.length}`);
          for (const c of items) console.log(c.code, c.registerCount, c.purchaseCount, c.purchaseReward);
          setCodes(items);
        } else {
          console.warn('[InviteCodesPage]', answer.code, answer.message);
          showAlert(answer.message || t('invite:invite.getInviteCodesFailed'), 'error');
        }
      } catch {
        if (!alive) return;
        showAlert(t('invite:invite.retry'), 'error');
      }
      setLoading(false);
    })();
    return () => {
      alive = false;
    };
  });

  const open = (code: InviteCode, action: 'share' | 'link') => (e: MouseEvent<HTMLElement>) => setPicker({ anchor: e.currentTarget, code, action });

  const chose = (days: number) => {
    if (!picker) return;
    if (picker.action === 'share') void actions.shareInviteCodeWithExpiration(picker.code, days);
    else void actions.copyShareLinkWithExpiration(picker.code.code, days);
  };

  const saveRemark = async () => {
    if (!editing) return;
    if (await actions.updateRemark(editing.code, editing.text)) {
      setCodes((list) => list.map((c) => (c.code === editing.code ? { ...c, remark: editing.text } : c)));
      setEditing(null);
    }
  };

  let body;
  if (loading) {
    body = (
      <Card sx={{ minHeight: 400 }}>
        <LoadingState message={t('invite:invite.loading')} />
      </Card>
    );
  } else if (codes.length === 0) {
    body = (
      <Card sx={{ minHeight: 400 }}>
        <NoInviteCodesState />
      </Card>
    );
  } else {
    body = (
      <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
        {codes.map((c) => {
          const bought = c.purchaseCount ?? 0;
          const registered = c.registerCount ?? 0;
          return (
            <Card key={c.code} sx={{ p: 2, display: 'flex', flexDirection: 'column', gap: 0.5 }} data-testid="invite-code-card">
              <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
                <Typography sx={{ fontFamily: 'monospace', fontWeight: 700, flex: 1 }} color="primary">
                  {c.code.toUpperCase()}
                </Typography>
                <ShoppingCartIcon fontSize="small" color={bought > 0 ? 'success' : 'disabled'} />
                <Typography variant="body2" color={bought > 0 ? 'success.main' : 'text.secondary'}>
                  {t('invite:invite.peopleCount', { count: bought })}
                </Typography>
                <Typography variant="body2" color="text.secondary">
                  /
                </Typography>
                <DownloadIcon fontSize="small" color={registered > 0 ? 'primary' : 'disabled'} />
                <Typography variant="body2" color={registered > 0 ? 'primary.main' : 'text.secondary'}>
                  {t('invite:invite.peopleCount', { count: registered })}
                </Typography>
              </Box>
              {c.remark && (
                <Typography variant="body2" sx={{ fontStyle: 'italic' }}>
                  {c.remark}
                </Typography>
              )}
              {c.createdAt !== undefined && (
                <Typography variant="caption" color="text.secondary">
                  {formatDateTime(c.createdAt)}
                </Typography>
              )}
              <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
                <Button size="small" variant="outlined" startIcon={<ShareIcon />} disabled={actions.shareLinkLoading} onClick={open(c, 'share')}>
                  {t('invite:inviteCodeList.share')}
                </Button>
                <Tooltip title={t('invite:inviteCodeList.copyLink')}>
                  <span>
                    <IconButton size="small" aria-label={t('invite:inviteCodeList.copyLink')} disabled={actions.shareLinkLoading} onClick={open(c, 'link')}>
                      <LinkIcon fontSize="small" />
                    </IconButton>
                  </span>
                </Tooltip>
                <Tooltip title={t('invite:inviteCodeList.editRemark')}>
                  <IconButton
                    size="small"
                    aria-label={t('invite:inviteCodeList.editRemark')}
                    onClick={() => setEditing({ code: c.code, text: c.remark ?? '' })}
                  >
                    <EditIcon fontSize="small" />
                  </IconButton>
                </Tooltip>
              </Box>
            </Card>
          );
        })}
      </Box>
    );
  }

  return (
    <PageFrame title={t('invite:inviteCodeList.title')} backTo="/invite">
      {body}
      <ShareExpirationPicker anchorEl={picker?.anchor ?? null} open={!!picker} onClose={() => setPicker(null)} onSelect={chose} />
      <Dialog open={!!editing} onClose={() => setEditing(null)} maxWidth="xs" fullWidth>
        <DialogTitle>{t('invite:invite.editRemark')}</DialogTitle>
        <DialogContent>
          <TextField
            autoFocus
            fullWidth
            margin="dense"
            label={t('invite:invite.remark')}
            placeholder={t('invite:invite.remarkPlaceholder')}
            value={editing?.text ?? ''}
            onChange={(e) => setEditing((cur) => (cur ? { ...cur, text: e.target.value } : cur))}
          />
        </DialogContent>
        <DialogActions>
          <Button onClick={() => setEditing(null)}>{t('common:common.cancel')}</Button>
          <Button variant="contained" onClick={() => void saveRemark()}>
            {t('common:common.save')}
          </Button>
        </DialogActions>
      </Dialog>
    </PageFrame>
  );
}
