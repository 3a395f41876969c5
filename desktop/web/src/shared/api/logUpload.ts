// The desktop program's log upload (bundles the service's logs for support).
import { invoke } from '../bridge/native';
import type { User } from './types';

export interface UploadLogParams {
  email?: string | null;
  reason: string;
  failureDurationMs?: number;
  platform: string;
  version: string;
  feedbackId?: string;
}

export interface UploadedFile {
  log_type: string;
  s3_key: string;
  original_size: number;
  compressed_size: number;
}

export interface UploadResult {
  success: boolean;
  uploaded_files?: UploadedFile[];
  error?: string | null;
}

export function uploadServiceLogs(params: UploadLogParams): Promise<UploadResult> {
  return invoke<UploadResult>('upload_service_log_command', { params: params as unknown as Record<string, unknown> });
}

/** Whether the answer lists an object stored under the feedback id (keys end in "-<id>.log.gz"). */
export function storedUnder(answer: UploadResult | undefined, feedbackId: string): boolean {
  return !!answer?.success && (answer.uploaded_files ?? []).some((file) => file.s3_key.endsWith(`-${feedbackId}.log.gz`));
}

/** The e-mail that goes with an upload: a guest's is null; a user's is left out until the record loaded. */
export function uploadEmail(isAuthenticated: boolean, user: User | null): { email?: string | null } {
  if (!isAuthenticated) return { email: null };
  const value = user?.loginIdentifies?.[0]?.value;
  return value === undefined ? {} : { email: value };
}

/** A random UUID version 4 as text. */
export function generateFeedbackId(random: () => number = Math.random): string {
  return 'xxxxxxxx-xxxx-4xxx-yxxx-xxxxxxxxxxxx'.replace(/[xy]/g, (c) => {
    const r = Math.floor(random() * 16);
    return (c === 'x' ? r : (r & 0x3) | 0x8).toString(16);
  });
}
