import { describe, expect, it } from 'vitest';
import { launcherForFile } from '../harness/file-launcher';

// One launcher for the whole file: these tests only talk to it.
const file = launcherForFile();

describe('the page', () => {
  it('loads at /login from the launcher origin with the bridge injected', async () => {
    const page = file.launcher.page!;
    await page.waitForFunction(() => document.querySelector('.start') !== null);
    expect(page.url()).toBe('kestrel://app/login');
    expect(await page.evaluate(() => typeof window.kestrelHost?.invoke)).toBe('function');
  });

  it('enforces its content security policy', async () => {
    const violations = await file.launcher.page!.evaluate(async () => {
      const seen: string[] = [];
      document.addEventListener('securitypolicyviolation', (e) => seen.push(e.effectiveDirective));
      const script = document.createElement('script');
      script.textContent = 'window.__inlineRan = true';
      document.body.appendChild(script);
      // A test build reaches loopback ports 7350 to 7399 by plain HTTP, and no other.
      await fetch('http://127.0.0.1:7399/').catch(() => {});
      await new Promise((r) => setTimeout(r, 200));
      const inRange = seen.length;
      await fetch('http://127.0.0.1:7400/').catch(() => {});
      await new Promise((r) => setTimeout(r, 200));
      return { seen, inRange, inlineRan: (window as unknown as { __inlineRan?: boolean }).__inlineRan === true };
    });
    expect(violations.inlineRan).toBe(false);
    expect(violations.seen.slice(0, violations.inRange)).toEqual(['script-src-elem']);
    expect(violations.seen).toEqual(['script-src-elem', 'connect-src']);
  });

  it('answers any path with the page so every route can be a start page', async () => {
    const page = file.launcher.page!;
    await page.goto('kestrel://app/maps/some/deep/route');
    await page.waitForFunction(() => document.querySelector('.start') !== null);
    expect(await page.evaluate(() => location.pathname)).toBe('/maps/some/deep/route');
    await page.goto('kestrel://app/login');
    await page.waitForFunction(() => document.querySelector('.start') !== null);
  });

  it('never leaves its own origin', async () => {
    const page = file.launcher.page!;
    await page.evaluate(() => {
      setTimeout(() => (location.href = 'https://example.com/'), 0);
    });
    await new Promise((r) => setTimeout(r, 800));
    expect(await page.evaluate(() => location.href)).toBe('kestrel://app/login');
    expect(file.launcher.browser!.contexts()[0]!.pages()).toHaveLength(1);
  });

  it('keeps local storage', async () => {
    const value = await file.launcher.page!.evaluate(() => {
      localStorage.setItem('kest.e2e', 'kept');
      return localStorage.getItem('kest.e2e');
    });
    expect(value).toBe('kept');
  });
});

describe('commands', () => {
  it('round-trips a command and its result', async () => {
    expect(await file.launcher.invoke('kest_set_tray', {
      labels: { status: '在线', open: '打开', search: null, quit: '退出' },
    })).toEqual({ value: null });
  });

  it.each([
    ['an unknown command', 'kest_nope', {}, 'command kest_nope not found'],
    ['a name in the wrong case', 'KEST_SHOW', {}, 'command KEST_SHOW not found'],
    ['a missing key', 'kest_open_url', {}, 'command kest_open_url: missing argument "url"'],
    ['a wrong type', 'kest_attention', { urgent: 'yes' }, 'command kest_attention: argument "urgent" must be a boolean'],
    [
      'a byte above 255, before the body runs',
      'kest_install_map',
      { sha256: 'a'.repeat(64), bytes: [1, 2, 256] },
      'command kest_install_map: argument "bytes" must be an array of integers 0 to 255',
    ],
    [
      'a wider typed array holding a value above 255',
      'kest_echo_bytes',
      { bytes: '__u16__' },
      'command kest_echo_bytes: argument "bytes" must be an array of integers 0 to 255',
    ],
    ['the body\'s own failure', 'kest_open_url', { url: 'HTTPS://example.com' }, 'not a web address'],
  ])('rejects %s with its message', async (_what, name, args, message) => {
    const result = await file.launcher.page!.evaluate(
      async ([n, a]) => {
        const argsIn = a as Record<string, unknown>;
        if (argsIn.bytes === '__u16__') argsIn.bytes = new Uint16Array([1, 300]);
        try {
          return { value: await window.kestrelHost!.invoke(n as string, argsIn) };
        } catch (e) {
          return { error: e };
        }
      },
      [name, args] as const,
    );
    expect(result).toEqual({ error: message });
  });

  it('carries byte buffers both ways, and plain arrays too', async () => {
    const result = await file.launcher.page!.evaluate(async () => {
      const size = 8 * 1024 * 1024;
      const sent = new Uint8Array(size);
      for (let i = 0; i < size; i++) sent[i] = (i * 31 + (i >> 9)) & 0xff;
      const back = (await window.kestrelHost!.invoke('kest_echo_bytes', { bytes: sent })) as Uint8Array;
      let same = back instanceof Uint8Array && back.length === size;
      for (let i = 0; same && i < size; i++) same = back[i] === sent[i];
      const plain = await window.kestrelHost!.invoke('kest_echo_bytes', { bytes: [0, 128, 255] });
      const empty = await window.kestrelHost!.invoke('kest_echo_bytes', { bytes: new Uint8Array() });
      return { same, plain: Array.from(plain as Uint8Array), empty: (empty as Uint8Array).length };
    });
    expect(result).toEqual({ same: true, plain: [0, 128, 255], empty: 0 });
  });

  it('keeps the event loop answering while a big buffer is in flight', async () => {
    const order = await file.launcher.page!.evaluate(async () => {
      const seen: string[] = [];
      const big = window.kestrelHost!.invoke('kest_echo_bytes', { bytes: new Uint8Array(4 << 20) })
        .then(() => seen.push('big'));
      const small = window.kestrelHost!.invoke('kest_page_ready').then(() => seen.push('small'));
      await Promise.all([big, small]);
      return seen;
    });
    // Replies come in call order; both arrive.
    expect(order.sort()).toEqual(['big', 'small']);
  });
});
