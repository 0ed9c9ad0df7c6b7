import { describe, expect, it } from 'vitest';
import { launcherForFile } from '../harness/file-launcher';
import { waitFor } from '../harness/launcher';

// A user who has chosen no game folder yet meets the first-run setup before anything else.
const file = launcherForFile();

describe('a launcher without game files', () => {
  it('opens on the first-run setup inside the bare frame, with the window buttons', async () => {
    const page = file.launcher.page!;
    await waitFor('the first-run setup', () => page.locator('section.setup').isVisible());
    expect(await page.locator('.bare__bar[data-kest-drag-region]').count()).toBe(1);
    // No game folder was found under this empty home: the step asks for one.
    expect(await page.locator('[data-testid="setup-drop"]').isVisible()).toBe(true);
  });
});
