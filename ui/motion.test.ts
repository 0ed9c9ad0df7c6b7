// @vitest-environment node
// Every endless animation stops for a user who asks for reduced motion. Besides the user's wish,
// one spinner left running keeps the window drawing every frame: in software rendering (no GPU, as
// under the end-to-end display) that is most of a core.
import { readdirSync, readFileSync } from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const root = path.dirname(fileURLToPath(import.meta.url));

function sources(dir: string): string[] {
  return readdirSync(dir, { withFileTypes: true }).flatMap((e) => {
    const p = path.join(dir, e.name);
    if (e.isDirectory()) return e.name === 'node_modules' || e.name === 'dist' ? [] : sources(p);
    return /\.(vue|css)$/.test(e.name) ? [p] : [];
  });
}

// The rules of a style text at its top level, and those inside each reduced-motion block.
interface Rule {
  selectors: string[];
  body: string;
}

function rules(css: string): { top: Rule[]; reduced: Rule[] } {
  const top: Rule[] = [];
  const reduced: Rule[] = [];
  let at = 0;
  const read = (into: Rule[], end: number) => {
    while (at < end) {
      const open = css.indexOf('{', at);
      if (open < 0 || open >= end) return;
      const head = css.slice(at, open).trim();
      if (head.startsWith('@')) {
        // A block of rules: find its end by counting braces.
        let depth = 1;
        let i = open + 1;
        for (; i < css.length && depth > 0; i++) depth += css[i] === '{' ? 1 : css[i] === '}' ? -1 : 0;
        at = open + 1;
        read(/prefers-reduced-motion:\s*reduce/.test(head) ? reduced : [], i - 1);
        at = i;
        continue;
      }
      const close = css.indexOf('}', open);
      into.push({ selectors: head.split(',').map((s) => s.trim().replace(/\s+/g, ' ')), body: css.slice(open + 1, close) });
      at = close + 1;
    }
  };
  read(top, css.length);
  return { top, reduced };
}

function styleOf(file: string): string {
  const text = readFileSync(file, 'utf8');
  if (file.endsWith('.css')) return text;
  return [...text.matchAll(/<style[^>]*>([\s\S]*?)<\/style>/g)].map((m) => m[1]).join('\n');
}

const endless = /animation\s*:[^;]*\binfinite\b/;
const stopped = /animation\s*:\s*none\b/;

const files = [...sources(root), path.join(root, 'index.html')];
const cases = files.flatMap((file) => {
  const { top, reduced } = rules(styleOf(file));
  return top
    .filter((r) => endless.test(r.body))
    .flatMap((r) => r.selectors)
    .map((selector) => ({
      where: `${path.relative(root, file)} ${selector}`,
      stops: reduced.some((q) => stopped.test(q.body) && q.selectors.includes(selector)),
    }));
});

describe('endless animations', () => {
  it('are found (the scan reads the styles it should)', () => {
    expect(cases.map((c) => c.where)).toEqual(
      expect.arrayContaining(['index.html .boot-bar > span', 'screens/desktop/StatusBar.vue .status-bar__spinner']),
    );
  });

  it.each(cases)('$where stops under reduced motion', ({ stops }) => {
    expect(stops).toBe(true);
  });
});
