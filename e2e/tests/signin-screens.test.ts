// The sign-in screens as a person meets them: both languages, the default and the smallest window,
// by keyboard alone. With KEST_SHOTS set to a folder, every screen is also saved there as a PNG.
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import type { Page } from 'playwright-core';
import { startDisplay, type Display } from '../harness/display';
import { Launcher, Sandbox, resizeMainWindow } from '../harness/launcher';
import { LocalService } from '../harness/service';

const SIZES = [
  [1280, 800],
  [1120, 700],
] as const;
const LOCALES = ['zh-CN', 'en'] as const;
const shots = process.env.KEST_SHOTS;

let display: Display;
let box: Sandbox;
let service: LocalService;
let launcher: Launcher;
let page: Page;

beforeAll(async () => {
  display = await startDisplay({ wm: true });
  box = new Sandbox({ gameFiles: true });
  service = new LocalService({ db: path.join(box.root, 'service.sqlite') });
  await service.start();
  launcher = await Launcher.start(box, display);
  page = launcher.page!;
  await page.waitForSelector('.app-main');
});

afterAll(async () => {
  await launcher?.stop();
  await service?.stop();
  box?.remove();
  await display?.stop();
});

async function show(locale: string, url: string): Promise<void> {
  await page.evaluate((l) => localStorage.setItem('kest.locale', l), locale);
  await page.goto(`kestrel://app${url}`);
  await page.waitForSelector('form, .sent');
  // The viewport follows the window a moment after the X server resized it.
  await page.waitForFunction(() => document.fonts.status === 'loaded');
}

async function shoot(name: string): Promise<void> {
  if (shots) await page.screenshot({ path: path.join(shots, `${name}.png`) });
}

/** How far the page content reaches past the window, and whether the last button is cut off. */
function overflow() {
  return page.evaluate(() => {
    const main = document.querySelector('.app-main')!;
    const buttons = [...document.querySelectorAll('.app-main button, .app-main a.btn')];
    const last = buttons[buttons.length - 1]?.getBoundingClientRect();
    return {
      scroll: main.scrollHeight - main.clientHeight,
      lastCut: last ? last.bottom > window.innerHeight : false,
    };
  });
}

describe('every sign-in screen fits the window in both languages', () => {
  for (const [width, height] of SIZES) {
    it(`at ${width}×${height}`, async () => {
      await resizeMainWindow(display, width, height);
      await page.waitForFunction(([w, h]) => window.innerWidth === w && window.innerHeight <= h, [width, height]);
      for (const locale of LOCALES) {
        const tag = `${width}x${height}-${locale}`;
        await show(locale, '/login?next=/rooms/r1.local');
        await shoot(`login-invite-${tag}`);
        expect({ screen: 'invite', ...(await overflow()) }).toEqual({ screen: 'invite', scroll: 0, lastCut: false });

        await show(locale, '/register');
        await page.locator('#auth-password').fill('short');
        await page.locator('form button[type=submit]').click();
        await page.waitForSelector('.field__error');
        await shoot(`register-errors-${tag}`);
        expect({ screen: 'register', ...(await overflow()) }).toEqual({ screen: 'register', scroll: 0, lastCut: false });

        // The longest password message: 25 Chinese characters are 75 bytes, over the 72 a password may have.
        await page.locator('#auth-password').fill('密'.repeat(25));
        await page.locator('form button[type=submit]').click();
        await page.waitForFunction(
          (msg) => [...document.querySelectorAll('.field__error')].some((e) => e.textContent?.includes(msg)),
          locale === 'en' ? '72 bytes' : '72 字节',
        );
        await shoot(`register-too-long-${tag}`);
        expect({ screen: 'register-too-long', ...(await overflow()) }).toEqual({ screen: 'register-too-long', scroll: 0, lastCut: false });

        await show(locale, '/forgot');
        await shoot(`forgot-${tag}`);
        expect({ screen: 'forgot', ...(await overflow()) }).toEqual({ screen: 'forgot', scroll: 0, lastCut: false });
      }
    });
  }
});

describe('by keyboard alone', () => {
  it('the keyboard starts in the name field: typing needs no Tab, in both languages and sizes', async () => {
    for (const [width, height] of SIZES) {
      await resizeMainWindow(display, width, height);
      await page.waitForFunction(([w, h]) => window.innerWidth === w && window.innerHeight <= h, [width, height]);
      for (const locale of LOCALES) {
        for (const [url, field] of [
          ['/login', 'auth-account'],
          ['/register', 'auth-email'],
        ] as const) {
          await show(locale, url);
          await page.waitForFunction((id) => document.activeElement?.id === id, field);
          await page.keyboard.type('ace');
          const seen = await page.evaluate(() => {
            const el = document.activeElement as HTMLInputElement;
            const box = el.closest('.input-box') ?? el;
            return { id: el.id, value: el.value, ring: getComputedStyle(box).outlineStyle };
          });
          expect({ url, ...seen }).toEqual({ url, id: field, value: 'ace', ring: 'solid' });
          await shoot(`${url.slice(1)}-first-focus-${width}x${height}-${locale}`);
        }
      }
    }
  });

  it('Tab runs account, password, show-password, sign in, reset link, each with the one focus ring', async () => {
    await resizeMainWindow(display, 1280, 800);
    await show('en', '/login');
    await page.locator('#auth-account').focus();
    const seen: string[] = [];
    for (let i = 0; i < 5; i++) {
      seen.push(
        await page.evaluate(() => {
          const el = document.activeElement as HTMLElement;
          // A text input shows the ring on its box.
          const ringed = el.closest('.input-box') && el.tagName === 'INPUT' ? el.closest('.input-box')! : el;
          const style = getComputedStyle(ringed);
          const ring = `${style.outlineStyle} ${style.outlineWidth} ${style.outlineColor}`;
          const name = el.id || el.getAttribute('aria-label') || el.textContent?.trim();
          return `${name} | ${ring}`;
        }),
      );
      await shoot(`login-focus-${i}`);
      await page.keyboard.press('Tab');
    }
    const ring = 'solid 2px rgb(239, 179, 66)';
    expect(seen).toEqual([
      `auth-account | ${ring}`,
      `auth-password | ${ring}`,
      `Show password | ${ring}`,
      `Sign in | ${ring}`,
      `Forgot password? | ${ring}`,
    ]);
  });

  it('signs up and in with the keyboard only', async () => {
    await show('en', '/register');
    const name = `keys${Date.now().toString(36)}`;
    await page.locator('#auth-email').focus();
    await page.keyboard.type(`${name}@example.com`);
    await page.keyboard.press('Tab');
    await page.keyboard.type(name);
    await page.keyboard.press('Tab');
    await page.keyboard.type('correct-horse-1');
    await page.keyboard.press('Tab'); // the eye
    await page.keyboard.press('Tab');
    await page.keyboard.type('correct-horse-1');
    await page.keyboard.press('Enter');
    await page.waitForURL(/\/lobby$/);
    await page.evaluate(() => localStorage.removeItem('kest.session'));
  });
});

/** WCAG contrast of two CSS colours (opaque rgb()). */
function contrast(a: string, b: string): number {
  const lum = (c: string) => {
    const [r, g, bl] = (c.match(/\d+(\.\d+)?/g) ?? []).slice(0, 3).map((v) => {
      const s = Number(v) / 255;
      return s <= 0.03928 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
    });
    return 0.2126 * r! + 0.7152 * g! + 0.0722 * bl!;
  };
  const [hi, lo] = [lum(a), lum(b)].sort((x, y) => y - x);
  return (hi! + 0.05) / (lo! + 0.05);
}

describe('contrast as rendered (WCAG AA)', () => {
  it('text 4.5:1, borders and the focus ring 3:1', async () => {
    await show('en', '/login');
    const c = await page.evaluate(() => {
      const css = (sel: string, pseudo?: string) => getComputedStyle(document.querySelector(sel)!, pseudo);
      const card = css('.auth__card').backgroundColor;
      return {
        card,
        box: css('.input-box').backgroundColor,
        primaryText: css('.btn--primary').color,
        primaryBg: css('.btn--primary').backgroundColor,
        inputBorder: css('.input-box').borderTopColor,
        ghostBorder: css('.btn--ghost').borderTopColor,
        ghostText: css('.btn--ghost').color,
        placeholder: css('#auth-account', '::placeholder').color,
        link: css('.auth__link').color,
        hint: css('.hint').color,
        label: css('.field__label').color,
        focus: getComputedStyle(document.documentElement).getPropertyValue('--focus').trim(),
      };
    });
    const ratios = {
      primary: contrast(c.primaryText, c.primaryBg),
      inputBorder: contrast(c.inputBorder, c.card),
      ghostBorder: contrast(c.ghostBorder, c.card),
      ghostText: contrast(c.ghostText, c.card),
      placeholder: contrast(c.placeholder, c.box),
      link: contrast(c.link, c.card),
      hint: contrast(c.hint, c.card),
      label: contrast(c.label, c.card),
    };
    for (const [what, r] of Object.entries(ratios)) {
      const need = what.endsWith('Border') ? 3 : 4.5;
      expect({ what, ok: r >= need, r: Math.round(r * 100) / 100 }).toMatchObject({ what, ok: true });
    }
    expect(c.focus).toBe('#efb342');
    expect(contrast('rgb(239, 179, 66)', c.card)).toBeGreaterThan(3);
  });
});

// Last: it stops the service.
describe('with the service down', () => {
  it('the guest line and the failed sign-in say what is going on, and still fit', async () => {
    await service.stop();
    await resizeMainWindow(display, 1120, 700);
    await page.waitForFunction(() => window.innerWidth === 1120);
    for (const locale of LOCALES) {
      await show(locale, '/login?next=/rooms/r1.local');
      await page.locator('#auth-account').fill('pilot');
      await page.locator('#auth-password').fill('correct-horse-1');
      await page.locator('form button[type=submit]').click();
      await page.locator('.form-error__hint').waitFor();
      const guestLine = locale === 'en' ? 'Guest play needs the game service' : '游客模式需要连接游戏服务';
      expect(await page.locator('.app-main').textContent()).toContain(guestLine);
      // The message can be selected and copied.
      await page.locator('.form-error').click({ clickCount: 3 });
      const picked = await page.evaluate(() => window.getSelection()?.toString().trim() ?? '');
      expect(picked).not.toBe('');
      expect(await page.locator('.form-error').textContent()).toContain(picked);
      await shoot(`login-offline-1120x700-${locale}`);
      expect({ screen: 'offline', ...(await overflow()) }).toEqual({ screen: 'offline', scroll: 0, lastCut: false });
    }
  });
});
