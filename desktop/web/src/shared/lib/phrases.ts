// Japanese has no spaces, and a line may otherwise break between any two characters, also inside a word
// ("招待コー / ド"). Phrases are what a line may break between: a word with the particles and endings that follow
// it, compounds of one script kept whole.
const HIRAGANA = /^[\u3041-\u309f\u30fc]+$/u;
const KANJI = /^[\u3400-\u9fff\u3005]+$/u;
const KATAKANA = /^[\u30a0-\u30ff\u31f0-\u31ff]+$/u;
const PREFIXES = new Set(['お', 'ご']);

const sameScript = (a: string, b: string) => (KANJI.test(a) && KANJI.test(b)) || (KATAKANA.test(a) && KATAKANA.test(b));

/** The text cut into phrases (joined again, they give the text back); texts in other languages stay whole. */
export function phrasesOf(text: string, language: string): string[] {
  if (!language.toLowerCase().startsWith('ja') || typeof Intl.Segmenter !== 'function') return [text];
  const phrases: string[] = [];
  let previous = '';
  for (const { segment, isWordLike } of new Intl.Segmenter('ja', { granularity: 'word' }).segment(text)) {
    const joins =
      phrases.length > 0 &&
      !/^\s/u.test(segment) &&
      !/\s$/u.test(previous) &&
      (!isWordLike || PREFIXES.has(previous) || (HIRAGANA.test(segment) && !PREFIXES.has(segment)) || sameScript(previous, segment));
    if (joins) phrases[phrases.length - 1] += segment;
    else phrases.push(segment);
    previous = segment;
  }
  return phrases;
}
