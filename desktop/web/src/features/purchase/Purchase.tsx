// The purchase screen: plans, purchase targets, a price preview from the cloud, and payment in the browser.
import { useCallback, useEffect, useRef, useState } from 'react';
import { Alert, AlertTitle, Box, Button, Card, Chip, InputAdornment, TextField, Typography } from '@mui/material';
import ErrorIcon from '@mui/icons-material/Error';
import { useTranslation } from 'react-i18next';
import { useNavigate } from 'react-router';
import { cloud } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';
import { useUser } from '../../shared/api/hooks';
import type { AppConfig, Order, OrderRequest, Plan } from '../../shared/api/types';
import { j6 } from '../../shared/bridge/shellBridge';
import { formatCents } from '../../shared/lib/money';
import { isHttpUrl } from '../../shared/lib/openExternal';
import { useAlertStore } from '../../shared/stores/alertStore';
import { useAuthStore } from '../../shared/stores/authStore';
import { useAccountReset } from '../../shared/ui/AccountScope';
import { NoPlansState } from '../../shared/ui/EmptyState';
import { LoadingState } from '../../shared/ui/LoadingState';
import type { InlineLoginSlot } from '../../shared/ui/slots';
import { PageFrame } from '../../shared/ui/PageFrame';
import { MemberSelection } from './MemberSelection';
import { PaymentResultDialog } from './PaymentResultDialog';
import { PlanList } from './PlanList';
import { defaultPlan } from './plans';

const TAG = '[Purchase]';
/** Typing in the promo field sends one price preview once the keys have rested this long. */
export const PROMO_PREVIEW_PAUSE_MS = 500;
export const RECHARGE_HISTORY = '/pro-histories?type=recharge&from=/purchase';

function Heading({ children }: { children: string }) {
  return (
    <Typography variant="h6" component="h2" sx={{ fontWeight: 600, fontSize: '1.05rem', mb: 1 }}>
      {children}
    </Typography>
  );
}

export default function Purchase({ InlineLogin }: InlineLoginSlot) {
  const { t, i18n } = useTranslation();
  const navigate = useNavigate();
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const showAlert = useAlertStore((s) => s.showAlert);
  const { user, isMembership, fetchUser } = useUser();

  const [selectedPlan, setSelectedPlan] = useState('');
  const [plans, setPlans] = useState<Plan[]>([]);
  const [plansLoading, setPlansLoading] = useState(true);
  const defaultChosen = useRef(false);
  const [order, setOrder] = useState<Order | null>(null);
  const [previewBusy, setPreviewBusy] = useState(false);
  const [ordering, setOrdering] = useState(false);
  const orderingRef = useRef(false);
  // Each order request takes the next number; only the newest one's answer is applied.
  const requestSeq = useRef(0);
  const previewsRunning = useRef(0);
  const [promoOpen, setPromoOpen] = useState(false);
  const [promoCode, setPromoCode] = useState('');
  // The code the price previews use: the field's text once typing has paused.
  const [previewCode, setPreviewCode] = useState('');
  const [promoError, setPromoError] = useState('');
  const [forMyself, setForMyself] = useState(true);
  const [memberTargets, setMemberTargets] = useState<string[]>([]);
  const [appConfig, setAppConfig] = useState<AppConfig | null>(null);
  const [paymentDialog, setPaymentDialog] = useState(false);

  // The targets, the price for them and the payment under way are the account's; the plan chosen is not.
  useAccountReset(() => {
    setForMyself(true);
    setMemberTargets([]);
    setOrder(null);
    setPromoError('');
    setPaymentDialog(false);
  });

  useEffect(() => {
    let alive = true;
    (async () => {
      setPlansLoading(true);
      try {
        const answer = await cloud.plans();
        if (isCancelled(answer)) return;
        if (!alive) return;
        if (answer.code === 0 && answer.data) {
          const list = answer.data.items ?? [];
          setPlans(list);
          if (!defaultChosen.current && list.length > 0) {
            defaultChosen.current = true;
            setSelectedPlan(defaultPlan(list)?.pid ?? '');
          }
        } else {
          showAlert(answer.message || t('purchase:purchase.getPlansListFailed'), 'error');
        }
      } catch (err) {
        console.error(TAG, '获取套餐失败:', err);
        if (alive) showAlert(t('purchase:purchase.operationFailed'), 'error');
      } finally {
        if (alive) setPlansLoading(false);
      }
    })();
    return () => {
      alive = false;
    };
  }, [isAuthenticated, i18n.language]); // eslint-disable-line react-hooks/exhaustive-deps

  useEffect(() => {
    let alive = true;
    cloud
      .appConfig({ cache: { key: 'api:app_config', ttl: 600, revalidate: true, allowExpired: true } })
      .then((answer) => {
        if (alive && answer.code === 0 && answer.data) setAppConfig(answer.data);
        else if (answer.code !== 0) console.warn(TAG, '获取应用配置失败:', answer.message);
      })
      .catch((err) => console.warn(TAG, '获取应用配置失败:', err));
    return () => {
      alive = false;
    };
  }, []);

  const targetCount = (forMyself ? 1 : 0) + memberTargets.length;

  useEffect(() => {
    if (promoCode === previewCode) return;
    const timer = setTimeout(() => setPreviewCode(promoCode), PROMO_PREVIEW_PAUSE_MS);
    return () => clearTimeout(timer);
  }, [promoCode, previewCode]);

  // code: the promo code the order carries (previews: the rested one; payment: the field's text).
  const createOrder = async (preview: boolean, code: string) => {
    if (!preview) {
      // Pay can never order twice: a second press while the order runs does nothing.
      if (orderingRef.current) return;
      orderingRef.current = true;
      setOrdering(true);
    } else {
      previewsRunning.current += 1;
      setPreviewBusy(true);
    }
    const seq = ++requestSeq.current;
    const body: OrderRequest = { preview, plan: selectedPlan, forMyself };
    if (code) body.campaignCode = code;
    if (memberTargets.length > 0) body.forUserUUIDs = memberTargets;
    try {
      const answer = await cloud.createOrder(body);
      if (isCancelled(answer)) return;
      const newest = seq === requestSeq.current;
      if (answer.code === 0 && answer.data) {
        if (newest || !preview) {
          setOrder(answer.data.order);
          if (code) setPromoError('');
        }
        if (!preview) {
          const payUrl = answer.data.payUrl;
          if (payUrl && isHttpUrl(payUrl)) {
            setPaymentDialog(true);
            void j6()
              .platform.openExternal(payUrl)
              .catch((err) => console.error(TAG, '打开支付页面失败:', err));
          } else if (payUrl) {
            console.error(TAG, '支付地址不是 http(s) 地址，未打开:', payUrl);
          }
        }
      } else if (answer.code === 400001) {
        if (newest || !preview) setPromoError(answer.message || t('purchase:purchase.invalidCampaignCode'));
        // The refused code's discount is gone: the price shown is the one without a code.
        if (newest && preview && code) {
          setOrder(null);
          void createOrder(true, '');
        }
      } else if (!preview) {
        setPromoError('');
        setOrder(null);
        showAlert(answer.message || t('purchase:purchase.createOrderFailed'), 'error');
      }
    } catch (err) {
      console.error(TAG, '创建订单失败:', err);
      if (!preview) {
        setPromoError('');
        setOrder(null);
        showAlert(t('purchase:purchase.operationFailed'), 'error');
      }
    } finally {
      if (!preview) {
        orderingRef.current = false;
        setOrdering(false);
      } else {
        previewsRunning.current -= 1;
        setPreviewBusy(previewsRunning.current > 0);
      }
    }
  };

  useEffect(() => {
    if (!selectedPlan || plansLoading || targetCount === 0) return;
    void createOrder(true, previewCode);
  }, [selectedPlan, previewCode, forMyself, memberTargets, isAuthenticated, i18n.language, plansLoading]); // eslint-disable-line react-hooks/exhaustive-deps

  const onSelectPlan = useCallback((pid: string) => setSelectedPlan(pid), []);
  const onSelection = useCallback((self: boolean, uuids: string[]) => {
    setForMyself(self);
    setMemberTargets(uuids);
  }, []);

  const confirmPayment = () => {
    setPaymentDialog(false);
    fetchUser(true).catch((err) => console.error(TAG, t('purchase:purchase.refreshUserProfileFailed'), err));
    navigate(RECHARGE_HISTORY);
  };

  const plan = plans.find((p) => p.pid === selectedPlan);
  // A user whose authorisation ran out renews; one who never had any makes a first purchase.
  const lapsed = isAuthenticated && !!user && user.expiredAt > 0;
  const reward = user?.inviteCode && appConfig?.inviteReward ? appConfig.inviteReward : null;
  const busy = previewBusy || ordering;
  const payDisabled = plansLoading || plans.length === 0 || !selectedPlan || busy || !isAuthenticated || targetCount === 0;
  const payLabel =
    plansLoading || busy
      ? t('purchase:purchase.loadingPlans')
      : plans.length === 0
        ? t('purchase:purchase.noPlans')
        : !isAuthenticated || targetCount === 0
          ? t('purchase:purchase.selectTarget')
          : t('purchase:purchase.payNow');
  const amount = order?.payAmount ?? plan?.price ?? 0;
  const authorization =
    targetCount === 1
      ? t('purchase:purchase.proAuthorization', { months: plan?.month ?? 0 })
      : t('purchase:purchase.proAuthorizationMultiple', { months: plan?.month ?? 0, count: targetCount });

  return (
    <PageFrame title={t('purchase:purchase.title')}>
      <Box sx={{ display: 'flex', flexDirection: 'column', gap: '20px', pb: 2 }}>
        {!isMembership &&
          (lapsed ? (
            <Alert severity="error">
              <AlertTitle>{t('purchase:purchase.authorizationExpired')}</AlertTitle>
              {t('purchase:purchase.selectPlanToRenew')}
            </Alert>
          ) : (
            <Alert severity="warning">
              <AlertTitle>{t('purchase:purchase.completeFirstPurchase')}</AlertTitle>
              {t('purchase:purchase.currentlyInTrial')}
            </Alert>
          ))}

        {isAuthenticated ? (
          <MemberSelection selectedForMyself={forMyself} selectedMemberUUIDs={memberTargets} onSelectionChange={onSelection} />
        ) : (
          <Box>
            <Heading>{t('purchase:purchase.bindEmailAndSelectTarget')}</Heading>
            <Card variant="outlined" sx={{ p: 2 }}>
              <InlineLogin onLoginSuccess={() => console.log(TAG, 'Login success, refreshing user info')} />
            </Card>
          </Box>
        )}

        {reward && (
          <Alert severity="success" icon={false}>
            {t('purchase:purchase.friendReferralBonus', { days: reward.inviterPurchaseRewardDays ?? 0 })}
          </Alert>
        )}

        <Box>
          <Heading>{t('purchase:purchase.selectPlan')}</Heading>
          {plansLoading ? (
            <Card>
              <LoadingState message={t('purchase:purchase.loading')} minHeight={200} />
            </Card>
          ) : plans.length === 0 ? (
            <Card>
              <NoPlansState />
            </Card>
          ) : (
            <PlanList plans={plans} selectedPlan={selectedPlan} onSelect={onSelectPlan} />
          )}
        </Box>

        {!plansLoading && plans.length > 0 && (
          <Card variant="outlined" sx={{ p: 2, display: 'flex', gap: 2 }} data-testid="purchase-summary">
            <Box sx={{ flex: 1, minWidth: 0, display: 'flex', flexDirection: 'column', gap: 0.75, alignItems: 'flex-start' }}>
              <Typography sx={{ fontWeight: 600 }}>{t('purchase:purchase.total')}</Typography>
              <Typography variant="body2" color="text.secondary">
                {authorization}
              </Typography>
              {reward && (
                <Chip
                  size="small"
                  color="success"
                  variant="outlined"
                  label={t('purchase:purchase.friendReferralGift', { days: reward.purchaseRewardDays ?? 0 })}
                />
              )}
              {order?.campaign?.description && (
                <Typography variant="body2" color="success.main">
                  {order.campaign.description}
                </Typography>
              )}
              {!promoOpen && !promoCode && (
                <Button size="small" sx={{ px: 0 }} onClick={() => setPromoOpen(true)}>
                  {t('purchase:purchase.havePromoCode')}
                </Button>
              )}
              {promoOpen && (
                <Box sx={{ width: '100%' }}>
                  <TextField
                    size="small"
                    fullWidth
                    autoFocus
                    value={promoCode}
                    error={!!promoError}
                    placeholder={t('purchase:purchase.campaignCodePlaceholder')}
                    onChange={(e) => {
                      setPromoCode(e.target.value);
                      setPromoError('');
                    }}
                    slotProps={{
                      htmlInput: {
                        autoCapitalize: 'characters',
                        autoCorrect: 'off',
                        autoComplete: 'off',
                        spellCheck: false,
                        'aria-label': t('purchase:purchase.campaignCodePlaceholder'),
                      },
                      input: {
                        endAdornment: promoCode ? (
                          <InputAdornment position="end">
                            <Button
                              size="small"
                              onClick={() => {
                                setPromoCode('');
                                setPreviewCode('');
                                setPromoError('');
                                setPromoOpen(false);
                              }}
                            >
                              {t('purchase:purchase.clear')}
                            </Button>
                          </InputAdornment>
                        ) : undefined,
                      },
                    }}
                  />
                  {promoError && (
                    <Box role="alert" sx={{ display: 'flex', alignItems: 'center', gap: 0.5, mt: 0.5, color: 'error.main' }}>
                      <ErrorIcon fontSize="small" />
                      <Typography variant="body2">{promoError}</Typography>
                    </Box>
                  )}
                </Box>
              )}
            </Box>
            <Box sx={{ textAlign: 'right', flexShrink: 0 }}>
              {order && order.originAmount !== undefined && order.originAmount > order.payAmount && (
                <Typography variant="body2" color="text.disabled" sx={{ textDecoration: 'line-through' }}>
                  {formatCents(order.originAmount)}
                </Typography>
              )}
              <Typography variant="h5" color="primary" sx={{ fontWeight: 700 }} data-testid="purchase-amount">
                {formatCents(amount)}
              </Typography>
              <Typography variant="caption" color="text.secondary">
                {t('purchase:purchase.includingTax')}
              </Typography>
            </Box>
          </Card>
        )}

        <Button variant="contained" size="large" fullWidth disabled={payDisabled} onClick={() => void createOrder(false, promoCode)}>
          {payLabel}
        </Button>

        <PaymentResultDialog open={paymentDialog} order={order} onSuccess={confirmPayment} onFail={confirmPayment} />
      </Box>
    </PageFrame>
  );
}
