import { describe, expect, it } from 'vitest';
import { generateFeedbackId, storedUnder, uploadEmail } from '../../shared/api/logUpload';
import { fixNetworkMessageKey, formatSpeed, speedResultRows } from './speedTestView';
import { ticketBody, ticketProblem } from './ticketRules';

describe('ticket', () => {
  const s = (n: number) => 'x'.repeat(n);
  it.each([
    [s(200), s(5000), null],
    [s(201), s(10), 'ticket:ticket.validation.subjectTooLong'],
    [s(10), s(5001), 'ticket:ticket.validation.contentTooLong'],
    ['   ', s(10), 'ticket:ticket.validation.subjectRequired'],
    [s(10), ' \n ', 'ticket:ticket.validation.contentRequired'],
    ['', s(5001), 'ticket:ticket.validation.subjectRequired'],
  ])('subject %#: length table', (subject, content, problem) => expect(ticketProblem(subject, content)).toBe(problem));

  it('carries the feedback id only after a successful upload', () => {
    expect(ticketBody(' a ', ' b ', 'id', 'success')).toEqual({ subject: 'a', content: 'b', feedbackId: 'id' });
    for (const status of ['idle', 'uploading', 'error']) expect(ticketBody('a', 'b', 'id', status)).toEqual({ subject: 'a', content: 'b' });
  });
});

describe('log upload answer', () => {
  const id = '3f2a9c1e-7b4d-4e8a-9c0d-1e2f3a4b5c6d';
  const file = (key: string) => ({ log_type: 'service', s3_key: key, original_size: 10, compressed_size: 5 });
  it.each([
    ['objects under the id', { success: true, uploaded_files: [file(`service-logs/2026/12/15/service-101010-${id}.log.gz`)] }, true],
    ['objects of another request', { success: true, uploaded_files: [file('service-logs/2026/12/15/service-101010-1a2b3c4d.log.gz')] }, false],
    ['an id that only starts the same', { success: true, uploaded_files: [file(`service-logs/2026/12/15/service-101010-${id}0.log.gz`)] }, false],
    ['nothing stored', { success: false, uploaded_files: [], error: 'All uploads failed: x' }, false],
    ['no file list', { success: true }, false],
    ['no answer', undefined, false],
  ])('names uploaded objects: %s', (_name, answer, expected) => expect(storedUnder(answer, id)).toBe(expected));
});

describe('log upload parameters', () => {
  it('makes version-4 ids', () => {
    for (let i = 0; i < 20; i++) expect(generateFeedbackId()).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
  });
  it('sends a guest as null and leaves a user out until the record loaded', () => {
    expect(uploadEmail(false, null)).toEqual({ email: null });
    expect(uploadEmail(true, null)).toEqual({});
    expect(uploadEmail(true, { expiredAt: 0, loginIdentifies: [{ type: 'email', value: 'u@example.test' }] })).toEqual({ email: 'u@example.test' });
  });
});

describe('troubleshooting texts', () => {
  it.each([
    [0, 'success'],
    [400, 'unsupported'],
    [520, 'error'],
    [523, 'error'],
    [-1, 'error'],
  ])('fix_network code %s -> %s', (code, key) => expect(fixNetworkMessageKey(code)).toBe(`dashboard:troubleshooting.fixNetwork.${key}`));

  it('shows absent or zero values as the result card does', () => {
    expect(formatSpeed(undefined)).toBe('0.00');
    expect(formatSpeed(12.345)).toBe('12.35');
    expect(speedResultRows({ success: true, download_mbps: 0, duration_ms: 0 })).toEqual({
      download: '0.00',
      upload: '0.00',
      latency: '<1 ms',
      jitter: '<1 ms',
      duration: '0',
      server: 'N/A',
    });
    expect(speedResultRows({ success: false })).toMatchObject({ latency: 'N/A', jitter: 'N/A' });
    expect(speedResultRows({ success: true, latency_ms: 12, jitter_ms: 3, duration_ms: 15320, server_name: 'Test' })).toMatchObject({
      latency: '12 ms',
      jitter: '3 ms',
      duration: '15.32',
      server: 'Test',
    });
  });
});
