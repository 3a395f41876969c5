// The folding footer of the connection screen: routing rule and anonymity, with a help dialog.
import { useState } from 'react';
import { Box, Button, Chip, Collapse, Dialog, DialogActions, DialogContent, DialogTitle, IconButton, Switch, Tooltip, Typography } from '@mui/material';
import SettingsIcon from '@mui/icons-material/Settings';
import ExpandMoreIcon from '@mui/icons-material/ExpandMore';
import InfoOutlinedIcon from '@mui/icons-material/InfoOutlined';
import PublicIcon from '@mui/icons-material/Public';
import BoltIcon from '@mui/icons-material/Bolt';
import { useTranslation } from 'react-i18next';
import { getLocalAppConfig } from '../../shared/api/localAppConfig';
import { HighlightedText } from '../../shared/ui/LazyHighlightedText';
import { useDashboardSettingsStore } from './dashboardSettingsStore';

export const RULES = [
  { type: 'global', icon: <PublicIcon /> },
  { type: 'cn_whitelist', icon: <BoltIcon /> },
] as const;

export interface AdvancedSettingsProps {
  rule: string;
  onRule: (type: string) => void;
  anonymity: boolean;
  anonymityDisabled: boolean;
  onAnonymity: (flag: boolean) => void;
  isServiceRunning: boolean;
}

export function AdvancedSettings({ rule, onRule, anonymity, anonymityDisabled, onAnonymity, isServiceRunning }: AdvancedSettingsProps) {
  const { t } = useTranslation();
  const { advancedSettingsExpanded, toggleAdvancedSettings } = useDashboardSettingsStore();
  const [helpOpen, setHelpOpen] = useState(false);
  const proxyRule = getLocalAppConfig().features.proxyRule;
  const experimental = <Chip size="small" color="warning" label={t('common:common.experimental')} sx={{ height: 18, fontSize: 11 }} />;
  return (
    <Box sx={{ borderTop: 1, borderColor: 'divider' }}>
      <Button
        fullWidth
        startIcon={<SettingsIcon />}
        endIcon={<ExpandMoreIcon sx={{ transition: 'transform 0.3s', transform: advancedSettingsExpanded ? 'rotate(180deg)' : 'none' }} />}
        onClick={toggleAdvancedSettings}
        aria-expanded={advancedSettingsExpanded}
      >
        {t('dashboard:dashboard.advancedSettings')}
      </Button>
      <Collapse in={advancedSettingsExpanded}>
        <Box sx={{ maxHeight: '40vh', overflowY: 'auto', px: 2, pb: 2, display: 'flex', flexDirection: 'column', gap: 1.5 }}>
          {isServiceRunning && (
            <Typography variant="caption" color="warning.main">
              {t('dashboard:dashboard.disconnectToModify')}
            </Typography>
          )}
          {proxyRule.visible && (
            <>
              <Typography variant="subtitle2">{t('dashboard:dashboard.proxyRules')}</Typography>
              <Box sx={{ display: 'flex', gap: 1 }}>
                {RULES.map(({ type, icon }) => (
                  <Tooltip disableInteractive key={type} title={t(`dashboard:dashboard.ruleDescription.${type}`)}>
                    <Box sx={{ flex: 1 }}>
                      <Button
                        fullWidth
                        variant={rule === type ? 'contained' : 'outlined'}
                        aria-pressed={rule === type}
                        disabled={isServiceRunning}
                        onClick={() => onRule(type)}
                        startIcon={icon}
                        sx={{ '&.Mui-disabled': { opacity: 0.6 } }}
                      >
                        {t(`dashboard:dashboard.rule.${type}`)}
                      </Button>
                    </Box>
                  </Tooltip>
                ))}
              </Box>
            </>
          )}
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 0.5 }}>
            <Typography variant="subtitle2">{t('dashboard:dashboard.j6Options')}</Typography>
            <Tooltip disableInteractive title={t('dashboard:dashboard.advancedOptionsInfo')}>
              <IconButton size="small" aria-label={t('dashboard:dashboard.advancedOptionsInfo')} onClick={() => setHelpOpen(true)}>
                <InfoOutlinedIcon fontSize="small" />
              </IconButton>
            </Tooltip>
          </Box>
          <Box sx={{ display: 'flex', alignItems: 'flex-start', gap: 1 }}>
            <Box sx={{ flex: 1 }}>
              <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
                <Typography>{t('dashboard:dashboard.enableAnonymity')}</Typography>
                {experimental}
              </Box>
              <Typography variant="caption" color="text.secondary" component="div">
                <HighlightedText text={t('dashboard:dashboard.anonymityDescription')} />
              </Typography>
            </Box>
            <Switch
              checked={anonymity}
              disabled={anonymityDisabled}
              onChange={(e) => onAnonymity(e.target.checked)}
              slotProps={{ input: { 'aria-label': t('dashboard:dashboard.enableAnonymity') } }}
            />
          </Box>
        </Box>
      </Collapse>
      <Dialog open={helpOpen} onClose={() => setHelpOpen(false)} maxWidth="sm" fullWidth>
        <DialogTitle>{t('dashboard:dashboard.advancedOptionsHelp')}</DialogTitle>
        <DialogContent>
          <Box sx={{ display: 'flex', alignItems: 'center', gap: 1, mb: 1 }}>
            <Typography color="warning.main" sx={{ fontWeight: 600 }}>
              {t('dashboard:dashboard.enableAnonymity')}
            </Typography>
            {experimental}
          </Box>
          <Typography variant="body2" component="div" sx={{ lineHeight: 1.8 }}>
            <HighlightedText text={t('dashboard:dashboard.anonymityDescription')} />
          </Typography>
        </DialogContent>
        <DialogActions>
          <Button onClick={() => setHelpOpen(false)}>{t('common:common.ok')}</Button>
        </DialogActions>
      </Dialog>
    </Box>
  );
}
