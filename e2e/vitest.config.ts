import { defineConfig } from 'vitest/config';

// Each file drives real launchers under its own Xvfb and talks to services on its worker's own
// ports (harness/ports.ts), so two files may run side by side; generous time-outs.
export default defineConfig({
  test: {
    include: ['tests/**/*.test.ts'],
    fileParallelism: true,
    maxWorkers: 2,
    pool: 'forks',
    testTimeout: 90_000,
    hookTimeout: 60_000,
  },
});
