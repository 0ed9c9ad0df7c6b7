// A test launcher points its page at the service port it is handed (KEST_SERVICE_PORT), so e2e
// files can each run their own local service; ports outside the page's loopback ranges, or not a
// plain number, leave the build-time service in place.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, waitFor } from '../harness/launcher';
import { servicePort } from '../harness/ports';
import { LocalService } from '../harness/service';
import { withStore } from '../harness/stores';

let display: Display;
let service: LocalService;
const port = servicePort(1);

beforeAll(async () => {
  display = await startDisplay();
  service = new LocalService({ nodes: [`local=${port}`] });
  await service.start();
});

afterAll(async () => {
  await service?.stop();
  await display?.stop();
});

async function withLauncher<T>(handed: string, body: (l: Launcher) => Promise<T>): Promise<T> {
  const box = new Sandbox({ gameFiles: true });
  const launcher = await Launcher.start(box, display, { env: { KEST_SERVICE_PORT: handed } });
  try {
    await launcher.page!.waitForSelector('.app-main');
    await waitFor('the stores', () => withStore(launcher.page!, 'node', () => true).catch(() => false));
    return await body(launcher);
  } finally {
    await launcher.stop();
    box.remove();
  }
}

describe('the handed service port', () => {
  it('is the one the page signs in and connects at', async () => {
    await withLauncher(String(port), async (l) => {
      const page = l.page!;
      expect(await withStore(page, 'node', (n) => n.baseUrl)).toBe(`http://127.0.0.1:${port}`);
      await withStore(page, 'session', (s) => s.guest());
      await waitFor('the connection', () => withStore(page, 'session', (s) => s.status === 'online'), 30_000);
    });
  });

  it('may be one of the Nakama stacks\' range, where `make nakama-up` listens', async () => {
    await withLauncher('7450', async (l) => {
      expect(await withStore(l.page!, 'node', (n) => n.baseUrl)).toBe('http://127.0.0.1:7450');
    });
  });

  it.each(['7400', '7449', '7360;alert(1)'])('%j leaves the build-time port', async (handed) => {
    await withLauncher(handed, async (l) => {
      expect(await withStore(l.page!, 'node', (n) => n.baseUrl)).toBe('http://127.0.0.1:7350');
    });
  });
});
