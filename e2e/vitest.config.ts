import { defineConfig } from 'vitest/config';

// Each file drives real launchers under its own Xvfb and talks to services on its worker's own
// ports (harness/ports.ts), so two files may run side by side; generous time-outs.
// KEST_E2E_TARGET=nakama runs the files whose service is the target's (harness/service.ts,
// gameService) against a Nakama stack of their own instead of the Node service, one file at a
// time: two stacks and four launchers at once overload two cores.
const onNakama = process.env.KEST_E2E_TARGET === 'nakama';
const nakamaFiles = ['tests/room.test.ts', 'tests/room-text-result.test.ts', 'tests/ranked-pair.test.ts', 'tests/play.test.ts', 'tests/game-files.test.ts'];

export default defineConfig({
  test: {
    include: onNakama ? nakamaFiles : ['tests/**/*.test.ts'],
    fileParallelism: true,
    maxWorkers: onNakama ? 1 : 2,
    pool: 'forks',
    testTimeout: 90_000,
    hookTimeout: 60_000,
  },
});
