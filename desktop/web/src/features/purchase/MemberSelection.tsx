// The purchase targets: the user and the team's members, with a dialog that adds a member.
// The selection belongs to the purchase screen; this holds only the member list and the dialog.
import { useEffect, useRef, useState } from 'react';
import {
  Alert,
  Avatar,
  Box,
  Button,
  Card,
  Checkbox,
  Chip,
  Dialog,
  DialogActions,
  DialogContent,
  DialogTitle,
  Divider,
  FormControlLabel,
  Typography,
} from '@mui/material';
import PersonIcon from '@mui/icons-material/Person';
import PersonAddIcon from '@mui/icons-material/PersonAdd';
import { useTranslation } from 'react-i18next';
import { cacheStore } from '../../shared/api/cacheStore';
import { cloud } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';
import type { Member } from '../../shared/api/types';
import { useAuthStore } from '../../shared/stores/authStore';
import { useAlertStore } from '../../shared/stores/alertStore';
import { EmailTextField } from '../../shared/ui/EmailTextField';
import { emailOf, memberExpiry } from '../../shared/lib/memberExpiry';

export const MEMBERS_CACHE_KEY = 'api:user_members';
const membersCache = { key: MEMBERS_CACHE_KEY, ttl: 180, revalidate: true, allowExpired: true };

export interface MemberSelectionProps {
  selectedForMyself: boolean;
  selectedMemberUUIDs: string[];
  onSelectionChange: (forMyself: boolean, memberUUIDs: string[]) => void;
}

function ExpiryText({ member }: { member: Member }) {
  const { t } = useTranslation();
  const state = memberExpiry(member);
  const text = state.kind === 'until' ? state.date : t(`purchase:memberSelection.${state.kind}`);
  return <>{`${t('purchase:memberSelection.expiresAt')}: ${text}`}</>;
}

export function MemberSelection({ selectedForMyself, selectedMemberUUIDs, onSelectionChange }: MemberSelectionProps) {
  const { t } = useTranslation();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const showAlert = useAlertStore((s) => s.showAlert);
  const [members, setMembers] = useState<Member[]>([]);
  const [loading, setLoading] = useState(false);
  const [dialogOpen, setDialogOpen] = useState(false);
  const [email, setEmail] = useState('');
  const [adding, setAdding] = useState(false);
  // The latest selection, for answers that arrive after it changed.
  const selection = useRef({ selectedForMyself, selectedMemberUUIDs, onSelectionChange });
  selection.current = { selectedForMyself, selectedMemberUUIDs, onSelectionChange };

  useEffect(() => {
    if (!isAuthenticated) return;
    let alive = true;
    (async () => {
      setLoading(true);
      try {
        const answer = await cloud.members({ cache: membersCache });
        if (isCancelled(answer)) return;
        if (!alive) return;
        if (answer.code === 0 && answer.data) {
          const list = answer.data.items ?? [];
          setMembers(list);
          const { selectedForMyself: self, onSelectionChange: report } = selection.current;
          report(
            self,
            list.map((m) => m.uuid),
          );
        } else {
          showAlert(answer.message || t('purchase:memberSelection.getMembersFailed'), 'error');
        }
      } catch (err) {
        console.error('Failed to fetch members: ', err);
        showAlert(t('purchase:memberSelection.getMembersFailedRetry'), 'error');
      } finally {
        if (alive) setLoading(false);
      }
    })();
    return () => {
      alive = false;
    };
  }, [isAuthenticated]); // eslint-disable-line react-hooks/exhaustive-deps

  const toggleMember = (uuid: string, checked: boolean) => {
    const current = selection.current.selectedMemberUUIDs;
    const next = checked ? (current.includes(uuid) ? current : [...current, uuid]) : current.filter((id) => id !== uuid);
    onSelectionChange(selectedForMyself, next);
  };

  const addMember = async () => {
    const address = email.trim();
    if (!address || adding) return;
    setAdding(true);
    try {
      const answer = await cloud.addMember(address);
      if (isCancelled(answer)) return;
      if (answer.code === 0 && answer.data) {
        const member = answer.data;
        cacheStore.delete(MEMBERS_CACHE_KEY);
        setMembers((list) => [...list, member]);
        const { selectedForMyself: self, selectedMemberUUIDs: ids, onSelectionChange: report } = selection.current;
        report(self, ids.includes(member.uuid) ? ids : [...ids, member.uuid]);
        setEmail('');
        setDialogOpen(false);
        showAlert(t('purchase:memberSelection.addMemberSuccess'), 'success');
      } else if (answer.code === 422) {
        showAlert(answer.message || t('purchase:memberSelection.emailAlreadyInUse'), 'error');
      } else {
        showAlert(answer.message || t('purchase:memberSelection.addMemberFailed'), 'error');
      }
    } catch (err) {
      console.error('Failed to add member: ', err);
      showAlert(t('purchase:memberSelection.addMemberFailedRetry'), 'error');
    } finally {
      setAdding(false);
    }
  };

  const count = (selectedForMyself ? 1 : 0) + selectedMemberUUIDs.length;
  return (
    <Box>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, mb: 1 }}>
        <Typography variant="h6" component="h2" sx={{ fontWeight: 600, fontSize: '1.05rem' }}>
          {t('purchase:memberSelection.selectPaymentTarget')}
        </Typography>
        {count > 0 && <Chip size="small" color="primary" label={t('purchase:memberSelection.selectedCount', { count })} />}
      </Box>
      <Card variant="outlined" sx={{ p: 1.5 }}>
        {loading ? (
          <Typography color="text.secondary" sx={{ p: 1 }}>
            {t('purchase:memberSelection.loading')}
          </Typography>
        ) : (
          <Box sx={{ display: 'flex', flexDirection: 'column', gap: 1 }}>
            <FormControlLabel
              sx={{ mx: 0, gap: 1 }}
              control={<Checkbox checked={selectedForMyself} onChange={(e) => onSelectionChange(e.target.checked, selectedMemberUUIDs)} />}
              label={
                <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5 }}>
                  <Avatar sx={{ width: 32, height: 32, bgcolor: 'primary.main' }}>
                    <PersonIcon fontSize="small" />
                  </Avatar>
                  <Box>
                    <Typography sx={{ fontWeight: 600 }}>{t('purchase:memberSelection.myself')}</Typography>
                    <Typography variant="body2" color="text.secondary">
                      {t('purchase:memberSelection.chargeForMyself')}
                    </Typography>
                  </Box>
                </Box>
              }
            />
            {members.length > 0 && <Divider />}
            {members.map((member) => (
              <FormControlLabel
                key={member.uuid}
                sx={{ mx: 0, gap: 1, minWidth: 0, '& .MuiFormControlLabel-label': { minWidth: 0 } }}
                control={<Checkbox checked={selectedMemberUUIDs.includes(member.uuid)} onChange={(e) => toggleMember(member.uuid, e.target.checked)} />}
                label={
                  <Box sx={{ minWidth: 0 }}>
                    <Typography noWrap>{emailOf(member.loginIdentifies) ?? t('purchase:memberSelection.noEmail')}</Typography>
                    <Typography variant="body2" color="text.secondary">
                      <ExpiryText member={member} />
                    </Typography>
                  </Box>
                }
              />
            ))}
            <Button variant="outlined" startIcon={<PersonAddIcon />} onClick={() => setDialogOpen(true)}>
              {members.length === 0 ? t('purchase:memberSelection.addFirstMember') : t('purchase:memberSelection.addAnotherMember')}
            </Button>
            {count === 0 && <Alert severity="warning">{t('purchase:memberSelection.selectAtLeastOne')}</Alert>}
          </Box>
        )}
      </Card>
      <Dialog open={dialogOpen} onClose={() => setDialogOpen(false)} maxWidth="sm" fullWidth>
        <DialogTitle>{t('purchase:memberSelection.addMember')}</DialogTitle>
        <DialogContent sx={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
          <EmailTextField
            autoFocus
            fullWidth
            margin="dense"
            label={t('purchase:memberSelection.memberEmail')}
            placeholder={t('purchase:memberSelection.memberEmailPlaceholder')}
            value={email}
            onChange={setEmail}
          />
          <Typography variant="body2" color="text.secondary">
            {t('purchase:memberSelection.addMemberHint')}
          </Typography>
        </DialogContent>
        <DialogActions>
          <Button onClick={() => setDialogOpen(false)}>{t('purchase:memberSelection.cancel')}</Button>
          <Button variant="contained" disabled={adding || !email.trim()} onClick={() => void addMember()}>
            {adding ? t('purchase:memberSelection.adding') : t('purchase:memberSelection.add')}
          </Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}
