import { useTranslation } from 'react-i18next';
import { phrasesOf } from '../lib/phrases';

/** A label that wraps between phrases only (Japanese), never inside a word. */
export function PhraseText({ text }: { text: string }) {
  const { i18n } = useTranslation();
  const phrases = phrasesOf(text, i18n.language ?? '');
  if (phrases.length < 2) return <>{text}</>;
  return (
    <span>
      {phrases.map((phrase, i) => (
        <span key={i} style={{ whiteSpace: 'nowrap' }}>
          {phrase}
        </span>
      ))}
    </span>
  );
}
