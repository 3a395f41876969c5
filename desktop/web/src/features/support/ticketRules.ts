export const SUBJECT_MAX = 200;
export const CONTENT_MAX = 5000;

/** The catalogue key of the first check a ticket fails, or null when it may be sent. */
export function ticketProblem(subject: string, content: string): string | null {
  if (!subject.trim()) return 'ticket:ticket.validation.subjectRequired';
  if (!content.trim()) return 'ticket:ticket.validation.contentRequired';
  if (subject.length > SUBJECT_MAX) return 'ticket:ticket.validation.subjectTooLong';
  if (content.length > CONTENT_MAX) return 'ticket:ticket.validation.contentTooLong';
  return null;
}

/** The ticket's body: the feedback id goes only with a log upload that succeeded. */
export function ticketBody(subject: string, content: string, feedbackId: string | null, uploadStatus: string) {
  const body: { subject: string; content: string; feedbackId?: string } = { subject: subject.trim(), content: content.trim() };
  if (feedbackId && uploadStatus === 'success') body.feedbackId = feedbackId;
  return body;
}
