// A support ticket. Opening the page uploads the diagnostic logs once with a new feedback id; the ticket
// refers to that id only when the upload's answer lists objects stored under it.
import { useEffect, useRef, useState } from 'react';
import { Alert, Box, Button, Card, CardContent, CircularProgress, TextField, Typography } from '@mui/material';
import CheckCircleIcon from '@mui/icons-material/CheckCircle';
import MailIcon from '@mui/icons-material/Mail';
import SendIcon from '@mui/icons-material/Send';
import InfoOutlinedIcon from '@mui/icons-material/InfoOutlined';
import { useTranslation } from 'react-i18next';
import { useSearchParams } from 'react-router';
import { cloudRequest } from '../../shared/api/cloud';
import { isCancelled } from '../../shared/api/j6Api';
import { useUser } from '../../shared/api/hooks';
import { j6 } from '../../shared/bridge/shellBridge';
import { useAuthStore } from '../../shared/stores/authStore';
import { generateFeedbackId, storedUnder, uploadEmail, uploadServiceLogs } from '../../shared/api/logUpload';
import { SupportColumn } from './SupportColumn';
import { CONTENT_MAX, SUBJECT_MAX, ticketBody, ticketProblem } from './ticketRules';

type UploadStatus = 'idle' | 'uploading' | 'success' | 'error';

export default function SubmitTicket() {
  const { t } = useTranslation();
  const feedbackMode = useSearchParams()[0].get('feedback') === 'true';
  const isAuthenticated = useAuthStore((s) => s.isAuthenticated);
  const { user } = useUser();
  const [subject, setSubject] = useState('');
  const [content, setContent] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [submitResult, setSubmitResult] = useState<{ success: boolean; message: string } | null>(null);
  const upload = useRef<{ status: UploadStatus; feedbackId: string | null; started: boolean }>({ status: 'idle', feedbackId: null, started: false });
  const userRef = useRef({ isAuthenticated, user });
  userRef.current = { isAuthenticated, user };

  useEffect(() => {
    const platform = j6().platform;
    if (!platform.isDesktop || upload.current.started) return;
    upload.current.started = true;
    const feedbackId = upload.current.feedbackId ?? generateFeedbackId();
    upload.current.feedbackId = feedbackId;
    upload.current.status = 'uploading';
    uploadServiceLogs({
      ...uploadEmail(userRef.current.isAuthenticated, userRef.current.user),
      reason: 'user_feedback_report',
      platform: platform.os,
      version: platform.version,
      feedbackId,
    }).then(
      (answer) => {
        if (storedUnder(answer, feedbackId)) {
          upload.current.status = 'success';
          console.debug('[SubmitTicket] Log upload successful, feedbackId:', feedbackId);
        } else {
          upload.current.status = 'error';
          console.debug('[SubmitTicket] Log upload failed:', answer?.error);
        }
      },
      (err) => {
        upload.current.status = 'error';
        console.error('[SubmitTicket] Failed to upload logs:', err);
      },
    );
  }, []);

  const submit = async () => {
    const problem = ticketProblem(subject, content);
    if (problem) {
      setSubmitResult({ success: false, message: t(problem) });
      return;
    }
    setSubmitting(true);
    setSubmitResult(null);
    try {
      const body = ticketBody(subject, content, upload.current.feedbackId, upload.current.status);
      const answer = await cloudRequest('POST', '/api/user/ticket', body);
      if (isCancelled(answer)) return;
      if (answer.code === 0) {
        setSubmitResult({ success: true, message: t('ticket:ticket.submitSuccess') });
        setSubject('');
        setContent('');
      } else {
        setSubmitResult({ success: false, message: answer.message || t('ticket:ticket.submitFailed') });
      }
    } catch (err) {
      console.error('Failed to submit ticket:', err);
      setSubmitResult({ success: false, message: t('ticket:ticket.submitFailed') });
    } finally {
      setSubmitting(false);
    }
  };

  if (submitResult?.success) {
    return (
      <SupportColumn backTo="/faq">
        <Card sx={{ bgcolor: 'success.main', color: 'success.contrastText' }}>
          <CardContent sx={{ display: 'flex', flexDirection: 'column', alignItems: 'center', gap: 1.5, textAlign: 'center' }}>
            <CheckCircleIcon sx={{ fontSize: 64 }} />
            <Typography variant="h6">{t('ticket:ticket.submitSuccessTitle')}</Typography>
            <Box sx={{ display: 'flex', alignItems: 'center', gap: 1 }}>
              <MailIcon />
              <Typography>{t('ticket:ticket.nextStepHint')}</Typography>
            </Box>
            <Typography variant="body2">{t('ticket:ticket.emailReplyHint')}</Typography>
          </CardContent>
        </Card>
      </SupportColumn>
    );
  }

  const blank = !subject.trim() || !content.trim();
  return (
    <SupportColumn backTo="/faq">
      <Card>
        <CardContent sx={{ display: 'flex', flexDirection: 'column', gap: 2 }}>
          <Typography variant="h6" component="h1">
            {feedbackMode ? t('ticket:ticket.feedbackTitle') : t('ticket:ticket.title')}
          </Typography>
          <Typography variant="body2" color="text.secondary">
            {feedbackMode ? t('ticket:ticket.feedbackDescription') : t('ticket:ticket.description')}
          </Typography>
          <TextField
            label={t('ticket:ticket.subjectLabel')}
            placeholder={t('ticket:ticket.subjectPlaceholder')}
            fullWidth
            disabled={submitting}
            value={subject}
            onChange={(e) => setSubject(e.target.value.slice(0, SUBJECT_MAX))}
            helperText={`${subject.length}/${SUBJECT_MAX}`}
            slotProps={{ htmlInput: { maxLength: SUBJECT_MAX } }}
          />
          <TextField
            label={t('ticket:ticket.contentLabel')}
            placeholder={t('ticket:ticket.contentPlaceholder')}
            fullWidth
            multiline
            rows={6}
            disabled={submitting}
            value={content}
            onChange={(e) => setContent(e.target.value.slice(0, CONTENT_MAX))}
            helperText={`${content.length}/${CONTENT_MAX}`}
            slotProps={{ htmlInput: { maxLength: CONTENT_MAX } }}
          />
          <Button
            variant="contained"
            size="large"
            fullWidth
            disabled={submitting || blank}
            startIcon={submitting ? <CircularProgress size={18} color="inherit" /> : <SendIcon />}
            onClick={() => void submit()}
          >
            {submitting ? t('ticket:ticket.submitting') : t('ticket:ticket.submitButton')}
          </Button>
          {submitResult && !submitResult.success && <Alert severity="error">{submitResult.message}</Alert>}
        </CardContent>
      </Card>
      <Card variant="outlined">
        <CardContent sx={{ display: 'flex', gap: 1.5 }}>
          <InfoOutlinedIcon color="info" />
          <Box>
            <Typography sx={{ fontWeight: 600 }}>{t('ticket:ticket.howItWorks')}</Typography>
            <Typography variant="body2" color="text.secondary">
              {t('ticket:ticket.howItWorksDescription')}
            </Typography>
          </Box>
        </CardContent>
      </Card>
    </SupportColumn>
  );
}
