// The devices logged in to the account: rename, and remove any but this one.
import { useRef, useState, type KeyboardEvent } from 'react';
import {
  Box,
  Button,
  Card,
  Chip,
  CircularProgress,
  Dialog,
  DialogActions,
  DialogContent,
  DialogContentText,
  DialogTitle,
  Divider,
  IconButton,
  InputAdornment,
  List,
  ListItem,
  ListItemText,
  TextField,
  Tooltip,
  Typography,
} from '@mui/material';
import EditOutlinedIcon from '@mui/icons-material/EditOutlined';
import DeleteIcon from '@mui/icons-material/Delete';
import ComputerIcon from '@mui/icons-material/Computer';
import { useTranslation } from 'react-i18next';
import { cloud } from '../../shared/api/cloud';
import { useUser } from '../../shared/api/hooks';
import { isCancelled } from '../../shared/api/j6Api';
import type { Device } from '../../shared/api/types';
import { formatDateTime } from '../../shared/lib/formatDate';
import { notify } from '../../shared/lib/notify';
import { useAccountLoad } from '../../shared/ui/AccountScope';
import { NoDevicesState } from '../../shared/ui/EmptyState';
import { LoadingCard } from '../../shared/ui/LoadingState';
import { PageFrame } from '../../shared/ui/PageFrame';

function RemarkEditor({ device, onDone }: { device: Device; onDone: (changed: boolean) => void }) {
  const { t } = useTranslation();
  const [text, setText] = useState(device.remark ?? '');
  const [saving, setSaving] = useState(false);
  // Enter saves and the field then loses focus, which saves too: one save per editing.
  const done = useRef(false);

  const save = async () => {
    if (done.current) return;
    done.current = true;
    const remark = text.trim();
    if (!remark || remark === (device.remark ?? '')) {
      onDone(false);
      return;
    }
    setSaving(true);
    let changed = false;
    try {
      const answer = await cloud.setDeviceRemark(device.udid, remark);
      if (isCancelled(answer)) return;
      if (answer.code !== 0) throw new Error(answer.message || t('account:devices.updateRemarkFailed'));
      changed = true;
    } catch (err) {
      console.error('[DevicesPage] Failed to update remark:', err);
      notify(t('account:devices.updateRemarkFailed'), 'error');
    } finally {
      setSaving(false);
      onDone(changed);
    }
  };

  const onKeyDown = (e: KeyboardEvent) => {
    if (e.key === 'Enter') void save();
    else if (e.key === 'Escape') {
      done.current = true;
      onDone(false);
    }
  };

  return (
    <TextField
      size="small"
      autoFocus
      value={text}
      disabled={saving}
      onChange={(e) => setText(e.target.value)}
      onBlur={() => void save()}
      onKeyDown={onKeyDown}
      sx={{ minWidth: 120 }}
      slotProps={{
        htmlInput: { autoCapitalize: 'sentences', spellCheck: true, 'aria-label': t('account:devices.clickEditRemark') },
        input: {
          endAdornment: saving ? (
            <InputAdornment position="end">
              <CircularProgress size={16} />
            </InputAdornment>
          ) : undefined,
        },
      }}
    />
  );
}

export default function DevicesPage() {
  const { t } = useTranslation();
  const { user } = useUser();
  const [devices, setDevices] = useState<Device[]>([]);
  const [loading, setLoading] = useState(true);
  const [editing, setEditing] = useState<string | null>(null);
  const [toDelete, setToDelete] = useState<Device | null>(null);
  const currentUdid = user?.device?.udid;

  const load = async () => {
    setLoading(true);
    console.debug(t('account:devices.loadDeviceListStart'));
    try {
      const answer = await cloud.devices();
      // The answer of an ended session: the page stays as it is (the next account's page loads anew).
      if (isCancelled(answer)) return;
      if (answer.code !== 0 || !answer.data) throw new Error(answer.message || t('account:devices.loadDeviceListFailed'));
      setDevices(answer.data.items ?? []);
      console.log(t('account:devices.loadDeviceListSuccess'));
    } catch (err) {
      console.error('[DevicesPage]', err);
      notify(t('account:devices.loadDeviceListFailed'), 'error');
    }
    setLoading(false);
  };

  useAccountLoad(() => void load());

  const renamed = async (changed: boolean) => {
    setEditing(null);
    if (!changed) return;
    await load();
    notify(t('account:devices.updateRemarkSuccess'), 'success');
  };

  const name = (d: Device) => d.remark || t('account:devices.unnamedDevice');

  const remove = async (device: Device) => {
    setToDelete(null);
    // This device's own log-in is not removed from here.
    if (device.udid === currentUdid) return;
    console.debug(t('account:devices.deleteDeviceStart'));
    try {
      const answer = await cloud.deleteDevice(device.udid);
      if (isCancelled(answer)) return;
      if (answer.code !== 0) throw new Error(answer.message || t('account:devices.deleteDeviceFailed'));
      await load();
      console.log(t('account:devices.deleteDeviceSuccess'));
      notify(t('account:devices.deleteDeviceSuccess'), 'success');
    } catch (err) {
      console.error('[DevicesPage]', err);
      notify(t('account:devices.deleteDeviceFailed'), 'error');
    }
  };

  let body;
  if (loading && devices.length === 0) body = <LoadingCard message={t('account:devices.loading')} />;
  else if (devices.length === 0)
    body = (
      <Card>
        <NoDevicesState />
      </Card>
    );
  else {
    body = (
      <Card>
        <List disablePadding>
          {devices.map((device, i) => {
            const current = device.udid === currentUdid;
            return (
              <Box key={device.udid}>
                {i > 0 && <Divider />}
                <ListItem
                  data-testid="device-row"
                  secondaryAction={
                    current ? undefined : (
                      <IconButton edge="end" aria-label={t('common:common.delete')} onClick={() => setToDelete(device)}>
                        <DeleteIcon />
                      </IconButton>
                    )
                  }
                >
                  <ListItemText
                    disableTypography
                    primary={
                      editing === device.udid ? (
                        <RemarkEditor device={device} onDone={(changed) => void renamed(changed)} />
                      ) : (
                        <Tooltip describeChild title={t('account:devices.clickEditRemark')}>
                          <Box
                            component="button"
                            onClick={() => setEditing(device.udid)}
                            sx={{ all: 'unset', cursor: 'pointer', display: 'inline-flex', alignItems: 'center', gap: 0.5, fontWeight: 600 }}
                          >
                            {name(device)}
                            <EditOutlinedIcon sx={{ fontSize: 16 }} color="action" />
                          </Box>
                        </Tooltip>
                      )
                    }
                    secondary={
                      <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, flexWrap: 'wrap', mt: 0.5 }}>
                        <Typography variant="body2" color="text.secondary">
                          {t('account:devices.lastLoginAt', { date: formatDateTime(device.tokenLastUsedAt) })}
                        </Typography>
                        {current && <Chip size="small" variant="outlined" color="primary" icon={<ComputerIcon />} label={t('account:devices.currentDevice')} />}
                      </Box>
                    }
                  />
                </ListItem>
              </Box>
            );
          })}
        </List>
      </Card>
    );
  }

  return (
    <PageFrame title={t('account:devices.title')} backTo="/account">
      {body}
      <Dialog open={!!toDelete} onClose={() => setToDelete(null)}>
        <DialogTitle>{t('account:devices.confirmDelete')}</DialogTitle>
        <DialogContent>
          <DialogContentText>{toDelete ? t('account:devices.deleteConfirmMessage', { deviceName: name(toDelete) }) : ''}</DialogContentText>
        </DialogContent>
        <DialogActions>
          <Button onClick={() => setToDelete(null)}>{t('common:common.cancel')}</Button>
          <Button color="error" variant="contained" onClick={() => toDelete && void remove(toDelete)}>
            {t('common:common.delete')}
          </Button>
        </DialogActions>
      </Dialog>
    </PageFrame>
  );
}
