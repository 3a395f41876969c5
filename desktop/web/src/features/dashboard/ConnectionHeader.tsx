// The connect control: the large round button (expanded) or a one-line row with a switch (collapsed), the
// error strip of the collapsed form and the bar that switches between the two. It sends nothing itself:
// every press calls onToggle of the connection screen.
import { useRef, useState } from 'react';
import { Box, Button, CircularProgress, Collapse, Divider, Switch, Tooltip, Typography, useTheme } from '@mui/material';
import { alpha } from '@mui/material/styles';
import PlayArrowIcon from '@mui/icons-material/PlayArrow';
import StopIcon from '@mui/icons-material/Stop';
import KeyboardArrowDownIcon from '@mui/icons-material/KeyboardArrowDown';
import KeyboardArrowUpIcon from '@mui/icons-material/KeyboardArrowUp';
import WarningAmberIcon from '@mui/icons-material/WarningAmber';
import ErrorOutlineIcon from '@mui/icons-material/ErrorOutlined';
import BuildIcon from '@mui/icons-material/Build';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { errorMessageKey } from '../../shared/api/errorCodes';
import { brighten, swell, useAmbientLoop } from '../../shared/lib/motion';
import { useLayoutStore } from '../../shared/stores/layoutStore';
import type { ControlError } from '../../shared/stores/vpnStore';
import { countryFlag, countryName } from '../../shared/lib/country';
import type { CloudTunnel } from '../../shared/lib/tunnelUrl';
import {
  buttonBackground,
  buttonShadow,
  buttonVisualStatus,
  glow,
  isActive,
  isControlEnabled,
  isFixableErrorCode,
  isTransitioning,
  statusDotColor,
  statusDotState,
  statusLabelKey,
  type ConnectInputs,
} from './connectLook';

export interface ConnectionHeaderProps {
  serviceState: string;
  selectedTunnel: CloudTunnel | null;
  /** name of the active self-hosted tunnel, which also makes the control usable */
  selfHostedName?: string;
  /** a guest without a node: the control stays usable and its press asks the user to log in */
  asksLogin?: boolean;
  onToggle: () => void;
  error: ControlError | null;
  isRetrying?: boolean;
  networkAvailable?: boolean;
}

const BUTTON_SIZE = 220;

// The glow of a ready or busy control: a brighter shadow that comes and goes and a ring that grows past the
// edge and fades, each a layer of its own behind the button on the interface's shared slow clock.
const GLOW_LOOPS = {
  transitioning: { periodMs: 2000, ring: swell((BUTTON_SIZE + 2 * 30) / BUTTON_SIZE) },
  disconnected: { periodMs: 3000, ring: swell((BUTTON_SIZE + 2 * 20) / BUTTON_SIZE) },
} as const;

const glowLayer = { position: 'absolute', inset: 0, borderRadius: '50%', pointerEvents: 'none', willChange: 'transform, opacity' } as const;

function GlowLoop({ visual, dark }: { visual: keyof typeof GLOW_LOOPS; dark: boolean }) {
  const loop = GLOW_LOOPS[visual];
  const shadowRef = useRef<HTMLDivElement>(null);
  const ringRef = useRef<HTMLDivElement>(null);
  useAmbientLoop(shadowRef, loop.periodMs, brighten);
  useAmbientLoop(ringRef, loop.periodMs, loop.ring);
  return (
    <>
      {/* The shadow the button has at rest (0.3) brightened to 0.5 at the loop's middle. */}
      <Box
        ref={shadowRef}
        aria-hidden
        sx={{ ...glowLayer, inset: '-40px -40px -80px', background: `radial-gradient(closest-side, ${glow(visual, dark, 0.29)} 55%, transparent)` }}
      />
      <Box ref={ringRef} aria-hidden sx={{ ...glowLayer, bgcolor: glow(visual, dark, 0.5) }} />
    </>
  );
}

function inputsOf(p: ConnectionHeaderProps): ConnectInputs {
  return {
    serviceState: p.serviceState,
    isRetrying: p.isRetrying,
    networkAvailable: p.networkAvailable,
    hasTarget: !!p.selectedTunnel || !!p.selfHostedName,
    asksLogin: p.asksLogin,
  };
}

function targetCaption(p: ConnectionHeaderProps): string | null {
  if (p.selectedTunnel) return p.selectedTunnel.name || countryName(p.selectedTunnel.node?.country);
  return p.selfHostedName ?? null;
}

function ConnectionButton(p: ConnectionHeaderProps) {
  const { t } = useTranslation();
  const dark = useTheme().palette.mode === 'dark';
  const [hovered, setHovered] = useState(false);
  const inputs = inputsOf(p);
  const enabled = isControlEnabled(inputs);
  const visual = buttonVisualStatus(inputs, hovered);
  const stopLook = visual === 'stop';
  const label = stopLook ? t('common:status.clickToStop') : t(statusLabelKey(inputs));
  const transitioning = isTransitioning(inputs);
  const caption = targetCaption(p);
  const shown = enabled ? visual : 'disabled';
  const strong = glow(transitioning ? 'transitioning' : visual, dark, 0.5);
  let icon = <PlayArrowIcon sx={{ fontSize: 50 }} />;
  if (stopLook) icon = <StopIcon sx={{ fontSize: 50 }} />;
  else if (transitioning) icon = <CircularProgress size={50} sx={{ color: 'white' }} />;
  else if (p.serviceState === 'connected') icon = <StopIcon sx={{ fontSize: 50 }} />;

  return (
    <Box sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center', p: 2 }}>
      <Tooltip disableInteractive title={label} placement="top">
        <Box component="span" sx={{ position: 'relative', display: 'inline-block', width: BUTTON_SIZE, height: BUTTON_SIZE }}>
          {enabled && (visual === 'transitioning' || visual === 'disconnected') && <GlowLoop key={visual} visual={visual} dark={dark} />}
          <Box
            component="button"
            type="button"
            data-testid="connect-button"
            data-visual={shown}
            aria-label={label}
            disabled={!enabled}
            onClick={p.onToggle}
            onMouseEnter={() => setHovered(true)}
            onMouseLeave={() => setHovered(false)}
            sx={{
              width: BUTTON_SIZE,
              height: BUTTON_SIZE,
              borderRadius: '50%',
              border: 'none',
              color: 'white',
              cursor: enabled ? 'pointer' : 'not-allowed',
              background: buttonBackground(shown, dark),
              boxShadow: buttonShadow(shown, dark),
              display: 'flex',
              flexDirection: 'column',
              alignItems: 'center',
              justifyContent: 'center',
              gap: 1,
              position: 'relative',
              overflow: 'hidden',
              transition: 'all 0.5s cubic-bezier(0.4, 0, 0.2, 1)',
              '&::after': {
                content: '""',
                position: 'absolute',
                inset: 0,
                background: 'linear-gradient(135deg, rgba(255,255,255,0.25) 0%, rgba(255,255,255,0) 60%)',
                opacity: 0,
                transition: 'opacity 0.3s',
              },
              '&:hover:not(:disabled)': { transform: 'scale(1.05)', boxShadow: `0 25px 80px ${strong}` },
              '&:hover:not(:disabled)::after': { opacity: 1 },
              '&:active:not(:disabled)': { transform: 'scale(0.98)' },
            }}
          >
            {icon}
            <Typography sx={{ fontWeight: 700, color: 'white' }}>{label}</Typography>
            {caption && (
              <Typography variant="caption" sx={{ color: 'rgba(255,255,255,0.9)', display: 'flex', alignItems: 'center', gap: 0.5 }}>
                {p.selectedTunnel && countryFlag(p.selectedTunnel.node?.country)} {caption}
              </Typography>
            )}
          </Box>
        </Box>
      </Tooltip>
      {p.serviceState === 'disconnected' && !inputs.hasTarget && (
        <Typography variant="body2" color="text.secondary" align="center" sx={{ mt: 2, maxWidth: 280 }}>
          {t('dashboard:dashboard.selectServerHint')}
        </Typography>
      )}
    </Box>
  );
}

function ConnectionRow(p: ConnectionHeaderProps) {
  const { t } = useTranslation();
  const dark = useTheme().palette.mode === 'dark';
  const inputs = inputsOf(p);
  const caption = targetCaption(p);
  return (
    <Box sx={{ display: 'flex', alignItems: 'center', gap: 1.5, minHeight: 48, px: 2, borderBottom: 1, borderColor: 'divider' }}>
      {p.selectedTunnel && countryFlag(p.selectedTunnel.node?.country) ? (
        <Box sx={{ width: 24, overflow: 'hidden', display: 'flex' }}>{countryFlag(p.selectedTunnel.node?.country)}</Box>
      ) : (
        <Box
          sx={{
            width: 24,
            height: 24,
            borderRadius: '50%',
            bgcolor: 'action.disabledBackground',
            display: 'flex',
            alignItems: 'center',
            justifyContent: 'center',
            fontSize: 12,
          }}
        >
          ?
        </Box>
      )}
      <Typography noWrap sx={{ flex: 1, minWidth: 0 }} color={caption ? 'text.primary' : 'text.secondary'}>
        {caption ?? t('dashboard:dashboard.selectServerHint')}
      </Typography>
      <Box sx={{ display: 'flex', alignItems: 'center', gap: 0.75 }}>
        {isTransitioning(inputs) ? (
          <CircularProgress size={12} />
        ) : (
          <Box sx={{ width: 8, height: 8, borderRadius: '50%', bgcolor: statusDotColor(statusDotState(inputs), dark) ?? 'text.secondary' }} />
        )}
        <Typography variant="body2" color="text.secondary" data-testid="connect-row-label">
          {t(statusLabelKey(inputs))}
        </Typography>
      </Box>
      <Switch
        checked={isActive(inputs)}
        disabled={!isControlEnabled(inputs)}
        onChange={p.onToggle}
        slotProps={{ input: { 'aria-label': t(statusLabelKey(inputs)) } }}
        sx={{ '& .Mui-checked': { color: '#4caf50' }, '& .Mui-checked + .MuiSwitch-track': { backgroundColor: '#4caf50' } }}
      />
    </Box>
  );
}

function ErrorStrip({ error }: { error: ControlError }) {
  const { t } = useTranslation();
  const theme = useTheme();
  const navigate = useNavigate();
  const fixable = isFixableErrorCode(error.code);
  const text = t('common:' + errorMessageKey(error.code), { defaultValue: error.message || t('common:status.error') });
  return (
    <Box
      sx={{
        display: 'flex',
        alignItems: 'center',
        gap: 1,
        px: 2,
        py: 0.5,
        bgcolor: alpha(theme.palette.warning.main, theme.palette.mode === 'dark' ? 0.15 : 0.1),
        borderBottom: `1px solid ${alpha(theme.palette.warning.main, 0.3)}`,
      }}
    >
      {fixable ? <WarningAmberIcon sx={{ fontSize: 16, color: 'warning.main' }} /> : <ErrorOutlineIcon sx={{ fontSize: 16, color: 'error.main' }} />}
      <Typography variant="caption" noWrap sx={{ flex: 1, minWidth: 0 }}>
        {text}
      </Typography>
      {fixable && (
        <Button size="small" startIcon={<BuildIcon />} onClick={() => navigate('/faq')}>
          {t('dashboard:troubleshooting.fixNetwork.button')}
        </Button>
      )}
    </Box>
  );
}

export function ConnectionHeader(props: ConnectionHeaderProps) {
  const collapsed = useLayoutStore((s) => s.connectionButtonCollapsed);
  const toggleCollapsed = useLayoutStore((s) => s.toggleConnectionButtonCollapsed);
  return (
    <Box sx={{ display: 'flex', flexDirection: 'column' }}>
      <Collapse in={collapsed} timeout={300}>
        <ConnectionRow {...props} />
      </Collapse>
      <Collapse in={collapsed && !!props.error} timeout={200}>
        {props.error && <ErrorStrip error={props.error} />}
      </Collapse>
      <Collapse in={!collapsed} timeout={300}>
        <ConnectionButton {...props} />
      </Collapse>
      <Box
        role="button"
        aria-expanded={!collapsed}
        data-testid="connect-collapse-bar"
        onClick={toggleCollapsed}
        sx={{ height: 20, display: 'flex', alignItems: 'center', justifyContent: 'center', cursor: 'pointer', '&:hover': { bgcolor: 'action.hover' } }}
      >
        {collapsed ? <KeyboardArrowDownIcon fontSize="small" /> : <KeyboardArrowUpIcon fontSize="small" />}
      </Box>
      {!collapsed && <Divider />}
    </Box>
  );
}
