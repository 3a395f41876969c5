// The invitation tab: the latest invite code with counters, QR code, remark and share buttons.
import { useCallback, useEffect, useState, type MouseEvent } from 'react';
import { Alert, Box, Button, Card, CircularProgress, Divider, IconButton, TextField, Tooltip, Typography } from '@mui/material';
import QrCode2Icon from '@mui/icons-material/QrCode2';
import ContentCopyIcon from '@mui/icons-material/ContentCopy';
import OpenInNewIcon from '@mui/icons-material/OpenInNew';
import AddIcon from '@mui/icons-material/Add';
import EditIcon from '@mui/icons-material/Edit';
import SaveIcon from '@mui/icons-material/Save';
import CloseIcon from '@mui/icons-material/Close';
import QRCode from 'qrcode';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { cloud } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';
import { useUser } from '../../shared/api/hooks';
import type { InviteCode } from '../../shared/api/types';
import { j6 } from '../../shared/bridge/shellBridge';
import { useAlertStore } from '../../shared/stores/alertStore';
import { useAccountLoad } from '../../shared/ui/AccountScope';
import { PhraseText } from '../../shared/ui/PhraseText';
import { InviteRewardCard } from './InviteRewardCard';
import { RetailerStatsCard } from './RetailerStatsCard';
import { ShareExpirationPicker } from './ShareExpirationPicker';
import { useInviteActions, isMobileEnvironment } from './useInviteActions';
import { useShareLink } from './useShareLink';

type QrState = { kind: 'idle' } | { kind: 'making' } | { kind: 'ready'; image: string } | { kind: 'error'; text: string };

function QrBox({ state, retry }: { state: QrState; retry: () => void }) {
  const { t } = useTranslation();
  return (
    <Box
      sx={{
        width: 140,
        height: 140,
        bgcolor: '#fff',
        borderRadius: 2,
        display: 'flex',
        flexDirection: 'column',
        alignItems: 'center',
        justifyContent: 'center',
        mx: 'auto',
        textAlign: 'center',
        p: 0.5,
      }}
    >
      {state.kind === 'ready' && <img src={state.image} alt="QR Code" width={132} height={132} />}
      {state.kind === 'idle' && <QrCode2Icon sx={{ fontSize: 64, color: 'grey.400' }} />}
      {state.kind === 'making' && (
        <>
          <CircularProgress size={24} />
          <Typography variant="caption" sx={{ color: 'grey.700', mt: 1 }}>
            {t('invite:invite.generatingQR')}
          </Typography>
        </>
      )}
      {state.kind === 'error' && (
        <>
          <QrCode2Icon color="error" />
          <Typography variant="caption" color="error">
            {state.text}
          </Typography>
          <Button size="small" onClick={retry}>
            {t('common:common.retry')}
          </Button>
        </>
      )}
    </Box>
  );
}

function Counter({ label, value }: { label: string; value: number }) {
  const { t } = useTranslation();
  return (
    <Box sx={{ flex: 1, textAlign: 'center', p: 1, borderRadius: 2, bgcolor: 'action.hover' }}>
      <Typography variant="caption" color="text.secondary">
        {label}
      </Typography>
      <Typography sx={{ fontWeight: 700 }}>{t('invite:invite.peopleCount', { count: value })}</Typography>
    </Box>
  );
}

function RemarkLine({
  code,
  onSaved,
  updateRemark,
}: {
  code: InviteCode;
  onSaved: (remark: string) => void;
  updateRemark: (code: string, remark: string) => Promise<boolean>;
}) {
  const { t } = useTranslation();
  const [editing, setEditing] = useState(false);
  const [text, setText] = useState('');
  const save = async () => {
    if (await updateRemark(code.code, text)) {
      onSaved(text);
      setEditing(false);
    }
  };
  if (editing) {
    return (
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 0.5 }}>
        <TextField
          size="small"
          fullWidth
          autoFocus
          value={text}
          placeholder={t('invite:invite.addRemark')}
          onChange={(e) => setText(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter') void save();
            if (e.key === 'Escape') setEditing(false);
          }}
        />
        <IconButton size="small" color="primary" aria-label={t('common:common.save')} onClick={() => void save()}>
          <SaveIcon fontSize="small" />
        </IconButton>
        <IconButton size="small" aria-label={t('common:common.close')} onClick={() => setEditing(false)}>
          <CloseIcon fontSize="small" />
        </IconButton>
      </Box>
    );
  }
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', justifyContent: 'center', gap: 0.5 }}>
      <Typography variant="body2" color="text.secondary">
        {t('invite:invite.remark')}
        {t('common:common.colon')}
        {code.remark || t('invite:invite.noRemark')}
      </Typography>
      <IconButton
        size="small"
        aria-label={t('invite:invite.editRemark')}
        onClick={() => {
          setText(code.remark ?? '');
          setEditing(true);
        }}
      >
        <EditIcon sx={{ fontSize: 16 }} />
      </IconButton>
    </Box>
  );
}

export default function InviteHub() {
  const { t } = useTranslation();
  const navigate = useNavigate();
  const showAlert = useAlertStore((s) => s.showAlert);
  const { user } = useUser();
  const isRetailer = !!user?.isRetailer;
  const [code, setCode] = useState<InviteCode | null>(null);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState('');
  const [qr, setQr] = useState<QrState>({ kind: 'idle' });
  const qrLink = useShareLink();
  const actions = useInviteActions();
  const [picker, setPicker] = useState<{ anchor: HTMLElement; action: 'share' | 'link' } | null>(null);

  const loadCode = useCallback(async () => {
    setLoading(true);
    setError('');
    try {
      const answer = await cloud.latestInviteCode();
      // The answer of an ended session: the screen stays as it is (the next account's loads anew).
      if (isCancelled(answer)) return;
      if (answer.code === 0 && answer.data) setCode(answer.data);
      else {
        setError(t('invite:invite.loadInviteCodeFailed'));
        console.error('[InviteHub] Failed to load invite code:', answer.message);
      }
    } catch {
      setError(t('invite:invite.loadInviteCodeFailedShort'));
    }
    setLoading(false);
  }, [t]);

  useAccountLoad(() => void loadCode(), [loadCode]);

  const makeQr = useCallback(async () => {
    if (!code) return;
    setQr({ kind: 'making' });
    const { link, cancelled } = await qrLink.getShareLink(code.code);
    if (cancelled) return;
    if (!link) {
      console.error('Failed to get share link for QR code');
      return setQr({ kind: 'error', text: t('invite:invite.getShareLinkFailed') });
    }
    try {
      const image = await QRCode.toDataURL(link, { width: 300, margin: 1, color: { dark: '#1976d2', light: '#ffffff' } });
      setQr({ kind: 'ready', image });
    } catch (err) {
      console.error('QR Code generation failed:', err);
      setQr({ kind: 'error', text: t('invite:invite.qrCodeGenerationFailed') });
    }
  }, [code]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    void makeQr();
  }, [makeQr]);

  const copyCode = async () => {
    if (!code) return;
    try {
      await j6().platform.writeClipboard(code.code.toUpperCase());
      showAlert(t('invite:invite.inviteCodeCopied'), 'success');
    } catch {
      showAlert(t('invite:invite.copyFailed'), 'error');
    }
  };

  const newCode = async () => {
    try {
      const answer = await cloud.createInviteCode();
      if (isCancelled(answer)) return;
      if (answer.code === 0 && answer.data) {
        setCode(answer.data);
        showAlert(t('invite:invite.newInviteCodeGenerated'), 'success');
      } else showAlert(answer.message || t('invite:invite.generateInviteCodeFailed'), 'error');
    } catch {
      showAlert(t('invite:invite.generateInviteCodeFailedRetry'), 'error');
    }
  };

  const openPicker = (action: 'share' | 'link') => (e: MouseEvent<HTMLElement>) => {
    if (!code) return showAlert(t('invite:invite.dataLoadingWait'), 'warning');
    setPicker({ anchor: e.currentTarget, action });
  };

  const chose = (days: number) => {
    if (!code || !picker) return;
    if (picker.action === 'share') void actions.shareInviteCodeWithExpiration(code, days);
    else void actions.copyShareLinkWithExpiration(code.code, days);
  };

  const linkBusy = qrLink.loading;
  let content;
  if (loading) {
    content = (
      <Box sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 1, py: 4 }}>
        <CircularProgress size={28} />
        <Typography color="text.secondary">{t('invite:invite.loadingInviteCode')}</Typography>
      </Box>
    );
  } else if (error) {
    content = (
      <Alert
        severity="error"
        action={
          <Button variant="outlined" size="small" onClick={() => void loadCode()}>
            {t('common:common.retry')}
          </Button>
        }
      >
        {error}
      </Alert>
    );
  } else if (code) {
    content = (
      <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1.5 }}>
        <Box sx={{ display: 'flex', gap: 1 }}>
          <Counter label={t('invite:invite.registered')} value={code.registerCount ?? 0} />
          <Counter label={t('invite:invite.purchased')} value={code.purchaseCount ?? 0} />
        </Box>
        <Divider />
        {!isMobileEnvironment() && <QrBox state={qr} retry={() => void makeQr()} />}
        <Tooltip describeChild title={t('invite:invite.clickToCopy')}>
          <Box
            component="button"
            onClick={() => void copyCode()}
            data-testid="invite-code"
            sx={{
              all: 'unset',
              cursor: 'pointer',
              alignSelf: 'center',
              px: 2,
              py: 1,
              borderRadius: 2,
              border: 2,
              borderColor: 'primary.main',
              fontFamily: 'monospace',
              fontWeight: 800,
              letterSpacing: 3,
              fontSize: '1.4rem',
              color: 'primary.main',
            }}
          >
            {code.code.toUpperCase()}
          </Box>
        </Tooltip>
        <RemarkLine code={code} updateRemark={actions.updateRemark} onSaved={(remark) => setCode({ ...code, remark })} />
        <Button
          fullWidth
          variant="contained"
          disabled={linkBusy}
          startIcon={linkBusy ? <CircularProgress size={16} /> : <ContentCopyIcon />}
          onClick={openPicker('share')}
        >
          <PhraseText text={linkBusy ? t('common:common.loading') : t('invite:invite.generateComplete')} />
        </Button>
        <Box sx={{ display: 'flex', gap: 1 }}>
          <Button
            sx={{ flex: 1 }}
            variant="outlined"
            disabled={linkBusy}
            startIcon={linkBusy ? <CircularProgress size={16} /> : <OpenInNewIcon />}
            onClick={openPicker('link')}
          >
            <PhraseText text={t('invite:invite.generateLink')} />
          </Button>
          <Tooltip describeChild title={t('invite:invite.generateNewCodeTip')}>
            <Button sx={{ flex: 1 }} variant="outlined" startIcon={<AddIcon />} onClick={() => void newCode()}>
              <PhraseText text={t('invite:invite.generateNewCode')} />
            </Button>
          </Tooltip>
        </Box>
      </Box>
    );
  }

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', gap: 2, pb: 2 }}>
      <Card sx={{ p: 2 }}>
        <Box sx={{ display: 'flex', alignItems: 'center', mb: 1.5 }}>
          <Typography variant="h6" component="h1" sx={{ fontWeight: 700, flex: 1 }}>
            {isRetailer ? t('invite:invite.retailerTitle') : t('invite:invite.inviteFriends')}
          </Typography>
          <Button size="small" onClick={() => navigate('/invite-codes')}>
            {t('invite:invite.viewAll')}
          </Button>
        </Box>
        {content}
      </Card>
      {isRetailer ? (
        <RetailerStatsCard isRetailer />
      ) : (
        <>
          <InviteRewardCard code={code} loading={loading} />
          <RetailerStatsCard isRetailer={false} />
        </>
      )}
      <ShareExpirationPicker anchorEl={picker?.anchor ?? null} open={!!picker} onClose={() => setPicker(null)} onSelect={chose} />
    </Box>
  );
}
