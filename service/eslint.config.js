import js from '@eslint/js';
import tseslint from 'typescript-eslint';

// The page's rules (ui/eslint.config.js) without the Vue part.
export default tseslint.config(
  { ignores: ['dist/**', 'node_modules/**'] },
  js.configs.recommended,
  ...tseslint.configs.recommended,
  {
    rules: {
      '@typescript-eslint/no-unused-vars': ['error', { argsIgnorePattern: '^_', varsIgnorePattern: '^_', caughtErrorsIgnorePattern: '^_' }],
    },
  },
  {
    // The server module is one ES5 script whose top-level names are shared across its files,
    // as Nakama's JavaScript runtime loads it.
    files: ['src/module/**/*.ts'],
    rules: {
      'no-var': 'off',
      'no-redeclare': 'off',
      // tsc's noUnusedLocals checks the locals; top-level names are used across files.
      '@typescript-eslint/no-unused-vars': 'off',
    },
  },
  {
    // nginx's njs scripts of the Nakama deployment: njs's own globals.
    files: ['deploy/**/*.js'],
    languageOptions: { globals: { Buffer: 'readonly', ngx: 'readonly' } },
  },
);
