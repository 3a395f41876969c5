// Lint of the web interface. The layers import one way, shared -> features -> app, and a feature sees no
// other feature: what two features need lives in shared/, and the app hands a screen the pieces another
// feature draws (slots). TypeScript's own checks (types, unused names) run in `npm run typecheck`; the
// parser here only reads the syntax, so it follows any TypeScript version the build uses.
import js from '@eslint/js';
import babelParser from '@babel/eslint-parser';
import boundaries from 'eslint-plugin-boundaries';
import reactHooks from 'eslint-plugin-react-hooks';
import globals from 'globals';

export default [
  { ignores: ['dist/', 'node_modules/'] },
  js.configs.recommended,
  // build scripts and the browser test kit run under node; the kit's page callbacks run in the page
  {
    files: ['**/*.{js,mjs}'],
    languageOptions: { globals: { ...globals.node } },
    // `{ dropped: _, ...rest }` is how a field is left out of a copy
    rules: { 'no-unused-vars': ['error', { ignoreRestSiblings: true }] },
  },
  { files: ['testkit/**/*.mjs'], languageOptions: { globals: { ...globals.node, ...globals.browser } } },
  {
    files: ['**/*.{ts,tsx}'],
    languageOptions: {
      parser: babelParser,
      parserOptions: {
        requireConfigFile: false,
        babelOptions: { babelrc: false, configFile: false, presets: ['@babel/preset-typescript'] },
      },
      globals: { ...globals.browser },
    },
    rules: {
      // the compiler reports these, and knows type-only names, overloads and merged declarations
      'no-undef': 'off',
      'no-unused-vars': 'off',
      'no-redeclare': 'off',
    },
  },
  {
    files: ['src/**/*.{ts,tsx}'],
    plugins: { boundaries, 'react-hooks': reactHooks },
    settings: {
      'import/resolver': { node: { extensions: ['.ts', '.tsx', '.js', '.mjs', '.json'] } },
      'boundaries/elements': [
        { type: 'shared', pattern: 'src/shared' },
        { type: 'feature', pattern: 'src/features/*', capture: ['feature'] },
        { type: 'app', pattern: 'src/app' },
        { type: 'test-support', pattern: 'src/test' },
        // main.tsx and the other files at the top: the last match, so only what no folder above takes
        { type: 'entry', pattern: 'src' },
      ],
    },
    rules: {
      'react-hooks/rules-of-hooks': 'error',
      'react-hooks/exhaustive-deps': 'error',
      'boundaries/dependencies': [
        'error',
        {
          default: 'disallow',
          policies: [
            { from: { element: { type: 'shared' } }, allow: { to: { element: { types: ['shared', 'test-support'] } } } },
            {
              from: { element: { type: 'feature' } },
              allow: [
                { to: { element: { types: ['shared', 'test-support'] } } },
                { to: { element: { type: 'feature', captured: { feature: '{{ from.element.captured.feature }}' } } } },
              ],
            },
            { from: { element: { type: 'app' } }, allow: { to: { element: { types: ['shared', 'feature', 'app', 'test-support'] } } } },
            { from: { element: { type: 'test-support' } }, allow: { to: { element: { types: ['shared', 'test-support'] } } } },
            { from: { element: { type: 'entry' } }, allow: { to: { element: { types: ['shared', 'feature', 'app'] } } } },
          ],
        },
      ],
    },
  },
];
