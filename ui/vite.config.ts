import { defineConfig } from 'vitest/config';
import { loadEnv } from 'vite';
import vue from '@vitejs/plugin-vue';
import { fillPolicy } from './csp';

export default defineConfig(({ mode }) => ({
  plugins: [
    vue(),
    {
      name: 'kest-csp',
      // The same variables (environment and .env files) that the page's settings read.
      transformIndexHtml: (html: string) => fillPolicy(html, loadEnv(mode, process.cwd(), 'VITE_KEST_')),
    },
  ],
  // The launcher's webview is Chromium 102.
  build: {
    target: 'chrome102',
    modulePreload: { polyfill: false },
    outDir: 'dist',
    emptyOutDir: true,
  },
  test: {
    environment: 'happy-dom',
    include: ['**/*.test.ts'],
    setupFiles: ['./test-setup.ts'],
    exclude: ['node_modules/**', 'dist/**'],
  },
}));
