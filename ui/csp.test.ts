// @vitest-environment node
import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import { fillPolicy, handedLoopbackPort, serviceOrigins } from './csp';

const html = readFileSync(new URL('./index.html', import.meta.url), 'utf8');

function policy(env: Record<string, string>): Map<string, string[]> {
  const filled = fillPolicy(html, env);
  const content = /http-equiv="Content-Security-Policy"\s+content="([^"]+)"/.exec(filled)?.[1] ?? '';
  return new Map(
    content.split(';').map((d) => {
      const [name = '', ...sources] = d.trim().split(/\s+/);
      return [name, sources];
    }),
  );
}

describe('the content security policy', () => {
  it('of a dev or test build allows loopback ports 7350–7399 and 7450–7499 and nothing else over plain HTTP', () => {
    const p = policy({});
    const connect = p.get('connect-src')!;
    const loopback = connect.filter((s) => s.startsWith('http:') || s.startsWith('ws:'));
    const ports = [...new Set(loopback.map((s) => Number(/^(?:http|ws):\/\/127\.0\.0\.1:(\d+)$/.exec(s)?.[1])))];
    const wanted = [...Array.from({ length: 50 }, (_, i) => 7350 + i), ...Array.from({ length: 50 }, (_, i) => 7450 + i)];
    expect(ports).toEqual(wanted);
    // Each port once by HTTP and once by WebSocket; no host but the loopback address.
    expect(loopback).toHaveLength(2 * wanted.length);
    expect(connect).toEqual(expect.arrayContaining(['http://127.0.0.1:7450', 'ws://127.0.0.1:7499']));
    expect(connect.join(' ')).not.toMatch(/:7400\b|:7449\b|:7500\b|:\*|localhost/);
    expect(p.get('img-src')).toEqual(expect.arrayContaining(['http://127.0.0.1:7351', 'http://127.0.0.1:7450']));
    expect(p.get('img-src')).not.toContain('ws://127.0.0.1:7351');
    expect(html).toContain('%KEST_SERVICE%');
    expect(fillPolicy(html, {})).not.toContain('%KEST');
  });

  it.each([
    [{ VITE_KEST_SERVICE_HOST: 'play.example.com', VITE_KEST_SERVICE_PORT: '7350', VITE_KEST_SERVICE_TLS: 'false' }, ['http://play.example.com:7350', 'ws://play.example.com:7350']],
    [{ VITE_KEST_SERVICE_HOST: 'play.example.com', VITE_KEST_SERVICE_TLS: 'true' }, ['https://play.example.com:443', 'wss://play.example.com:443']],
  ])('of a release build allows exactly the configured service: %j', (env, origins) => {
    expect(serviceOrigins(env)).toEqual(origins);
    const connect = policy(env).get('connect-src')!;
    expect(connect).toEqual(["'self'", 'https:', 'wss:', ...origins]);
    expect(connect.join(' ')).not.toContain('127.0.0.1');
  });
});

describe('the service port a test launcher hands the page', () => {
  const release = { VITE_KEST_SERVICE_HOST: 'play.example.com', VITE_KEST_SERVICE_PORT: '7350' };
  it.each([
    [{}, 7360, '7360'],
    [{}, 7350, '7350'],
    [{}, 7399, '7399'],
    [{}, 7349, null],
    [{}, 7400, null],
    [{}, 7449, null],
    [{}, 7450, '7450'],
    [{}, 7499, '7499'],
    [{}, 7500, null],
    [{}, 80, null],
    [{}, 7360.5, null],
    [{}, '7360', null],
    [{}, undefined, null],
    [release, 7360, null],
    [release, 7350, null],
    [release, 7450, null],
  ])('with %j and %j: %j', (env, handed, port) => {
    expect(handedLoopbackPort(env, handed)).toBe(port);
  });

  it('is always one the policy of that build allows', () => {
    for (let handed = 7300; handed < 7550; handed++) {
      const port = handedLoopbackPort({}, handed);
      if (port) expect(serviceOrigins({})).toContain(`ws://127.0.0.1:${port}`);
    }
  });
});
