import { create } from 'zustand';

export interface LoginDialogRequest {
  trigger: string;
  redirectPath?: string;
  message?: string;
}

export interface LoginDialogState {
  isOpen: boolean;
  trigger: string;
  redirectPath?: string;
  message?: string;
  open(request: LoginDialogRequest): void;
  close(): void;
}

export const useLoginDialogStore = create<LoginDialogState>()((set) => ({
  isOpen: false,
  trigger: '',
  redirectPath: undefined,
  message: undefined,
  open: ({ trigger, redirectPath, message }) => set({ isOpen: true, trigger, redirectPath, message }),
  close: () => set({ isOpen: false, trigger: '', redirectPath: undefined, message: undefined }),
}));
