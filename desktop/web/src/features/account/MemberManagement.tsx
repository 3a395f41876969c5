// The team's payment members: list, add by e-mail, remove.
import { useState } from 'react';
import {
  Alert,
  Box,
  Button,
  Card,
  Chip,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  Divider,
  IconButton,
  List,
  ListItem,
  ListItemIcon,
  ListItemText,
  Tooltip,
  Typography,
} from '@mui/material';
import RefreshIcon from '@mui/icons-material/Refresh';
import AddIcon from '@mui/icons-material/Add';
import EmailIcon from '@mui/icons-material/Email';
import PersonOutlineIcon from '@mui/icons-material/PersonOutlineOutlined';
import DeleteIcon from '@mui/icons-material/Delete';
import { useTranslation } from 'react-i18next';
import type { TFunction } from 'i18next';
import { cloud } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';
import type { Member } from '../../shared/api/types';
import { formatDateTime } from '../../shared/lib/formatDate';
import { notify } from '../../shared/lib/notify';
import { useAccountLoad } from '../../shared/ui/AccountScope';
import { LoadingState } from '../../shared/ui/LoadingState';
import { passesLoginEmailRule as isValidMemberEmail } from '../../shared/lib/emailRules';
import { EmailTextField } from '../../shared/ui/EmailTextField';
import { PageFrame } from '../../shared/ui/PageFrame';
import { emailOf } from '../../shared/lib/memberExpiry';
import { memberStatus } from './accountRules';

const TAG = '[MemberManagement]';

export function memberStatusLabel(t: TFunction, expiredAt: number | undefined, nowSeconds?: number) {
  const status = memberStatus(expiredAt, nowSeconds);
  const text = {
    notActivated: () => t('account:memberManagement.notActivated'),
    expired: () => t('account:memberManagement.expired'),
    daysLeft: () => `${status.kind === 'daysLeft' ? status.days : ''}${t('invite:invite.days')}${t('account:memberManagement.expired')}`,
    valid: () => t('account:memberManagement.valid'),
  }[status.kind]();
  return { text, color: status.color };
}

function MemberRow({ member, onRemove }: { member: Member; onRemove: () => void }) {
  const { t } = useTranslation();
  const status = memberStatusLabel(t, member.expiredAt);
  return (
    <ListItem
      data-testid="member-row"
      secondaryAction={
        <Tooltip title={t('account:memberManagement.removeMember')}>
          <IconButton edge="end" color="error" aria-label={t('account:memberManagement.removeMember')} onClick={onRemove}>
            <DeleteIcon />
          </IconButton>
        </Tooltip>
      }
    >
      <ListItemIcon>
        <EmailIcon />
      </ListItemIcon>
      <ListItemText
        disableTypography
        primary={
          <Box sx={{ minWidth: 0 }}>
            <Typography noWrap sx={{ fontWeight: 600 }}>
              {emailOf(member.loginIdentifies) ?? t('account:memberManagement.noEmail')}
            </Typography>
            <Chip size="small" variant="outlined" color={status.color} label={status.text} sx={{ mt: 0.5 }} />
          </Box>
        }
        secondary={
          <Box sx={{ mt: 0.5 }}>
            <Typography variant="body2" color="text.secondary">
              {member.expiredAt ? formatDateTime(member.expiredAt) : t('account:memberManagement.notActivated')}
            </Typography>
            <Typography variant="caption" color="text.secondary">
              UUID: {member.uuid.slice(0, 6)}...
            </Typography>
          </Box>
        }
      />
    </ListItem>
  );
}

export default function MemberManagement() {
  const { t } = useTranslation();
  const [members, setMembers] = useState<Member[]>([]);
  const [loading, setLoading] = useState(true);
  const [failed, setFailed] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [email, setEmail] = useState('');
  const [adding, setAdding] = useState(false);

  const load = async (quiet = false) => {
    if (!quiet) {
      setLoading(true);
      setFailed(false);
    }
    try {
      const answer = await cloud.members();
      // The answer of an ended session: the page stays as it is.
      if (isCancelled(answer)) return;
      if (answer.code === 0 && answer.data) {
        setMembers(answer.data.items ?? []);
        setFailed(false);
      } else {
        console.error(`${TAG} API returned error:`, answer.code, answer.message);
        if (!quiet) notify(answer.message || t('account:memberManagement.getMembersFailed'), 'error');
        setFailed(true);
      }
    } catch (err) {
      console.error(`${TAG} Failed to fetch members:`, err);
      setFailed(true);
      if (!quiet) notify(t('account:memberManagement.getMembersFailedRetry'), 'error');
      setMembers([]);
    }
    setLoading(false);
  };

  useAccountLoad(() => void load());

  const closeDialog = () => {
    if (adding) return;
    setDialogOpen(false);
    setEmail('');
  };

  const add = async () => {
    if (adding) return;
    const address = email.trim();
    if (!address) return notify(t('account:memberManagement.emailRequired'), 'warning');
    if (!isValidMemberEmail(address)) return notify(t('account:memberManagement.invalidEmail'), 'warning');
    setAdding(true);
    try {
      const answer = await cloud.addMember(address);
      if (isCancelled(answer)) return;
      if (answer.code === 0) {
        const member = answer.data;
        if (member && member.uuid) setMembers((list) => [...list, member]);
        else await load(true);
        notify(t('account:memberManagement.addMemberSuccess'), 'success');
        setDialogOpen(false);
        setEmail('');
      } else if (answer.code === 422) {
        console.warn(`${TAG} Invalid argument:`, answer.message);
        notify(answer.message || t('account:memberManagement.emailAlreadyInUse'), 'error');
      } else {
        console.error(`${TAG} Add member failed:`, answer.code, answer.message);
        notify(answer.message || t('account:memberManagement.addMemberFailed'), 'error');
      }
    } catch (err) {
      console.error(`${TAG} Exception adding member:`, err);
      notify(t('account:memberManagement.addMemberFailedRetry'), 'error');
    } finally {
      setAdding(false);
    }
  };

  const remove = async (member: Member) => {
    try {
      const answer = await cloud.removeMember(member.uuid);
      if (isCancelled(answer)) return;
      if (answer.code === 0) {
        setMembers((list) => list.filter((m) => m.uuid !== member.uuid));
        notify(t('account:memberManagement.removeMemberSuccess'), 'success');
      } else {
        console.error(`${TAG} Remove member failed:`, answer.code, answer.message);
        notify(answer.message || t('account:memberManagement.removeMemberFailed'), 'error');
      }
    } catch (err) {
      console.error(`${TAG} Exception removing member:`, err);
      notify(t('account:memberManagement.removeMemberFailedRetry'), 'error');
    }
  };

  let body;
  if (loading) {
    body = (
      <Card>
        <LoadingState message={t('account:memberManagement.loading')} />
      </Card>
    );
  } else if (failed) {
    body = (
      <Alert
        severity="error"
        action={
          <Button variant="contained" size="small" startIcon={<RefreshIcon />} onClick={() => void load()}>
            {t('common:common.retry')}
          </Button>
        }
      >
        {t('account:memberManagement.getMembersFailedRetry')}
      </Alert>
    );
  } else if (members.length === 0) {
    body = (
      <Card sx={{ p: 3, display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 1, textAlign: 'center' }}>
        <PersonOutlineIcon sx={{ fontSize: 48, color: 'text.disabled' }} />
        <Typography variant="h6" sx={{ fontWeight: 600 }}>
          {t('account:memberManagement.noMembers')}
        </Typography>
        <Typography variant="body2" color="text.secondary">
          {t('account:memberManagement.noMembersDesc')}
        </Typography>
        <Button variant="contained" startIcon={<AddIcon />} onClick={() => setDialogOpen(true)}>
          {t('account:memberManagement.addFirstMember')}
        </Button>
      </Card>
    );
  } else {
    body = (
      <Card>
        <List disablePadding>
          {members.map((member, i) => (
            <Box key={member.uuid}>
              {i > 0 && <Divider />}
              <MemberRow member={member} onRemove={() => void remove(member)} />
            </Box>
          ))}
        </List>
      </Card>
    );
  }

  return (
    <PageFrame title={t('account:memberManagement.title')} backTo="/account">
      <Box sx={{ display: 'flex', justifyContent: 'flex-end', gap: 1, mt: -1, mb: 1 }}>
        <IconButton aria-label={t('common:common.refresh')} disabled={loading} onClick={() => void load()}>
          <RefreshIcon />
        </IconButton>
        <IconButton color="primary" aria-label={t('account:memberManagement.addMember')} disabled={loading} onClick={() => setDialogOpen(true)}>
          <AddIcon />
        </IconButton>
      </Box>
      <Alert severity="info" sx={{ mb: 2 }}>
        {t('account:memberManagement.description')}
      </Alert>
      {body}
      <Dialog open={dialogOpen} onClose={closeDialog} maxWidth="xs" fullWidth>
        <DialogTitle>{t('account:memberManagement.addMemberDialog')}</DialogTitle>
        <DialogContent>
          <EmailTextField
            autoFocus
            fullWidth
            margin="dense"
            disabled={adding}
            label={t('account:memberManagement.emailLabel')}
            placeholder={t('account:memberManagement.emailPlaceholder')}
            helperText={t('account:memberManagement.emailHelp')}
            value={email}
            onChange={setEmail}
            onKeyDown={(e) => {
              if (e.key === 'Enter' && !adding) void add();
            }}
          />
        </DialogContent>
        <DialogActions>
          <Button disabled={adding} onClick={closeDialog}>
            {t('common:common.cancel')}
          </Button>
          <Button variant="contained" disabled={adding || !email.trim()} onClick={() => void add()}>
            {adding ? t('common:common.adding') : t('common:common.add')}
          </Button>
        </DialogActions>
      </Dialog>
    </PageFrame>
  );
}
