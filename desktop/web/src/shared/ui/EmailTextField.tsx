// An e-mail input that lower-cases and removes blanks as the user types, and marks invalid addresses.
// Callers decide by their own checks whether to send.
import { forwardRef, useState, type FocusEvent } from 'react';
import { TextField, type TextFieldProps } from '@mui/material';
import { useTranslation } from 'react-i18next';
import { isValidEmail, normalizeEmailInput } from '../lib/emailRules';

export type EmailTextFieldProps = Omit<TextFieldProps, 'value' | 'onChange'> & {
  value: string;
  onChange: (value: string) => void;
  inputProps?: Record<string, unknown>;
};

export const EmailTextField = forwardRef<HTMLDivElement, EmailTextFieldProps>(function EmailTextField(
  { value, onChange, helperText, onBlur, inputProps, ...rest },
  ref,
) {
  const { t } = useTranslation();
  const [invalid, setInvalid] = useState(false);
  return (
    <TextField
      {...rest}
      ref={ref}
      value={value}
      error={invalid}
      helperText={invalid ? t('auth:auth.pleaseEnterValidEmail') : helperText}
      onChange={(e) => {
        const next = normalizeEmailInput(e.target.value);
        setInvalid(next !== '' && !isValidEmail(next));
        onChange(next);
      }}
      onBlur={(e: FocusEvent<HTMLInputElement | HTMLTextAreaElement>) => {
        const next = e.target.value.trim();
        onChange(next);
        if (next !== '' && !isValidEmail(next)) setInvalid(true);
        onBlur?.(e);
      }}
      slotProps={{
        htmlInput: { type: 'email', maxLength: 100, autoCapitalize: 'none', autoCorrect: 'off', autoComplete: 'email', spellCheck: false, ...inputProps },
      }}
    />
  );
});
