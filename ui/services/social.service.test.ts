// @vitest-environment node
// Friends, presence, invitations and direct chats between signed-in stores side by side, against
// a real local game service with the real client.
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { createPinia, setActivePinia } from 'pinia';
import { WebSocket } from 'ws';
import { setAttention } from './links';
import { useNodeStore, useSessionStore } from './session';
import { useSocialStore } from './social';
import { setLocale } from './catalogue';
import { useToastStore } from '../screens/controls/toast';

const SERVICE = resolve(__dirname, '../../service');
const BIN = join(SERVICE, 'bin/kestrel-service');

function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const address = server.address();
      server.close(() => done(typeof address === 'object' && address ? address.port : 0));
    });
  });
}

function memoryStorage(): Storage {
  const items = new Map<string, string>();
  return {
    get length() {
      return items.size;
    },
    clear: () => items.clear(),
    getItem: (k) => items.get(k) ?? null,
    key: (i) => [...items.keys()][i] ?? null,
    removeItem: (k) => void items.delete(k),
    setItem: (k, v) => void items.set(k, String(v)),
  };
}

let service: ChildProcess | undefined;
let folder = '';
let url = '';

beforeAll(async () => {
  if (!existsSync(join(SERVICE, 'dist/src/main.js'))) {
    throw new Error('service/dist is missing: run `npm run build` in service/');
  }
  folder = mkdtempSync(join(tmpdir(), 'kest-social-'));
  const port = await freePort();
  url = `http://127.0.0.1:${port}`;
  const config = join(folder, 'service.json');
  writeFileSync(config, JSON.stringify({ server_key: 'kestrel-dev-01', password_cost: 10 }));
  service = spawn(BIN, ['--memory', '--config', config, '--node', `a=${port}`], { stdio: ['ignore', 'pipe', 'pipe'] });
  await new Promise<void>((done, fail) => {
    let out = '';
    const timer = setTimeout(() => fail(new Error(`service did not start:\n${out}`)), 15_000);
    const read = (chunk: Buffer) => {
      out += chunk.toString();
      if (/listening on http/.test(out)) {
        clearTimeout(timer);
        done();
      }
    };
    service!.stdout!.on('data', read);
    service!.stderr!.on('data', read);
  });
  vi.stubGlobal('WebSocket', WebSocket);
  vi.stubGlobal('localStorage', memoryStorage());
  vi.stubGlobal('sessionStorage', memoryStorage());
  // Each store stands for its own machine: no window channel between them.
  vi.stubGlobal('BroadcastChannel', undefined);
  setLocale('en');
}, 30_000);

afterAll(async () => {
  for (const u of users) {
    u.social.dispose();
    u.session.dispose();
  }
  setAttention();
  vi.unstubAllGlobals();
  if (service && service.exitCode === null) {
    await new Promise<void>((done) => {
      service!.once('exit', () => done());
      service!.kill('SIGKILL');
    });
  }
  if (folder) rmSync(folder, { recursive: true, force: true });
});

interface User {
  name: string;
  session: ReturnType<typeof useSessionStore>;
  social: ReturnType<typeof useSocialStore>;
  toasts: ReturnType<typeof useToastStore>;
}
const users: User[] = [];

async function signedIn(name: string): Promise<User> {
  setActivePinia(createPinia());
  const nodes = useNodeStore();
  nodes.use({ name: 'a', url });
  const session = useSessionStore();
  await session.register(`${name}@example.com`, name, 'password1');
  await vi.waitFor(() => expect(session.status).toBe('online'), { timeout: 5000 });
  const user = { name, session, social: useSocialStore(), toasts: useToastStore() };
  users.push(user);
  return user;
}

const texts = (u: User) => u.toasts.toasts.map((x) => x.text);
const eventually = (check: () => void) => vi.waitFor(check, { timeout: 5000, interval: 20 });

describe('friends, presence, invitations and direct chat on the real service', () => {
  let ann: User;
  let bob: User;

  it('a friend request is announced and accepted, and each sees the other online', async () => {
    setAttention({ alert: () => undefined, raise: () => undefined });
    ann = await signedIn('ann');
    bob = await signedIn('bob');
    await expect(ann.social.add('ann')).rejects.toThrow('friend_self');
    await expect(ann.social.add('nobody')).rejects.toThrow('user_not_found');

    await ann.social.add('bob');
    expect(ann.social.relation(bob.session.userId)).toBe('sent');
    await eventually(() => expect(bob.social.relation(ann.session.userId)).toBe('received'));
    expect(texts(bob)).toContain('ann sent you a friend request');

    await bob.social.accept(ann.session.userId);
    await eventually(() => expect(ann.social.relation(bob.session.userId)).toBe('mutual'));
    expect(texts(ann)).toContain('bob accepted your friend request');
    await eventually(() => expect(ann.social.presence[bob.session.userId]).toBe('online'));
  }, 30_000);

  it('presence moves from online to room to in game and back', async () => {
    const bobId = bob.session.userId;
    await bob.social.setStatus('room', 'r1.a');
    await eventually(() => expect([ann.social.presence[bobId], ann.social.rooms[bobId]]).toEqual(['room', 'r1.a']));
    expect(ann.social.friendRooms).toEqual({ 'r1.a': ['bob'] });
    await bob.social.setStatus('in_game', 'r1.a');
    await eventually(() => expect(ann.social.presence[bobId]).toBe('in_game'));

    await bob.social.setStatus('online');
    await eventually(() => expect(ann.social.presence[bobId]).toBe('online'));
    expect(ann.social.rooms[bobId]).toBeUndefined();
  }, 30_000);

  it('an invitation reaches the friend with the room and who sent it', async () => {
    await ann.social.invite(bob.session.userId, 'r2.a');
    await eventually(() => expect(bob.social.invites.map((i) => [i.roomId, i.from])).toEqual([['r2.a', 'ann']]));
    expect(texts(bob)).toContain('ann invited you to ');
  }, 30_000);

  it('a direct chat: the request and first message count once, history opens oldest first', async () => {
    const annId = ann.session.userId;
    const bobId = bob.session.userId;
    await ann.social.openDirect(bobId);
    await eventually(() => expect(bob.social.unread[annId]).toBe(1));
    await eventually(() => expect(bob.social.directs[annId]?.channelId).toBeTruthy());
    await ann.social.sendDirect(bobId, 'first');
    await ann.social.sendDirect(bobId, 'second');
    await eventually(() => expect(bob.social.directs[annId]?.lines.map((l) => l.text)).toEqual(['first', 'second']));
    expect(bob.social.unread[annId]).toBe(2);
    expect(bob.social.unreadTotal).toBe(2);

    bob.social.activeChat = annId;
    await bob.social.openDirect(annId);
    expect(bob.social.unread[annId]).toBe(0);
    expect(bob.social.directs[annId]?.lines.map((l) => [l.text, l.mine, l.from])).toEqual([
      ['first', false, 'ann'],
      ['second', false, 'ann'],
    ]);
    await bob.social.sendDirect(annId, 'back');
    await eventually(() => expect(ann.social.directs[bobId]?.lines.at(-1)?.text).toBe('back'));
    expect(ann.social.directs[bobId]?.lines.at(-1)?.mine).toBe(false);
    expect(bob.social.directs[annId]?.lines.at(-1)?.mine).toBe(true);
  }, 30_000);

  it('a message while the receiver has no open channel arrives as the offline notice and counts', async () => {
    const cat = await signedIn('cat');
    const annId = ann.session.userId;
    await cat.social.add('ann');
    await eventually(() => expect(ann.social.relation(cat.session.userId)).toBe('received'));
    await ann.social.accept(cat.session.userId);
    // Joined hidden, so ann gets no chat request and stays out of the channel.
    const sock = cat.session.socket!;
    const channel = await sock.joinChat(annId, 2, true, true);
    await sock.writeChatMessage(channel.id, { text: 'are you there?' });
    await eventually(() => expect(ann.social.unread[cat.session.userId]).toBe(1));
    expect(texts(ann)).toContain('cat: are you there?');
  }, 30_000);

  it('a friend whose only session leaves shows offline at once without linked nodes', async () => {
    const bobId = bob.session.userId;
    await bob.social.setStatus('room', 'r3.a');
    await eventually(() => expect(ann.social.presence[bobId]).toBe('room'));
    bob.session.signOut();
    await eventually(() => expect(ann.social.presence[bobId]).toBe('offline'));
    expect(ann.social.rooms[bobId]).toBeUndefined();
  }, 30_000);
});
