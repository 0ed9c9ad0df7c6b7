import { defineConfig } from 'vitest/config';
import vue from '@vitejs/plugin-vue';

export default defineConfig({
  plugins: [vue()],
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
});
