import { defineConfig } from 'vitest/config';

// Each test drives a real launcher under its own Xvfb: one file at a time, generous time-outs.
export default defineConfig({
  test: {
    include: ['tests/**/*.test.ts'],
    fileParallelism: false,
    pool: 'forks',
    testTimeout: 90_000,
    hookTimeout: 60_000,
  },
});
