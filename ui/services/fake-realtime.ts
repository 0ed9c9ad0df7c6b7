// A signed-in session store on a fake client whose sockets answer the realtime calls the online
// stores make, for the store tables of lobby, room, matchmaking and social.
import { vi } from 'vitest';
import { FakeClient, FakeSocket, fakeService } from './session/fake-client';
import { useSessionStore } from './session';

type Handler = (...args: unknown[]) => unknown;

export class RealtimeSocket extends FakeSocket {
  declare onnotification: (n: { code: number; [field: string]: unknown }) => void;
  sent: [name: string, ...args: unknown[]][] = [];
  /** Replaces the answer of a named realtime call: a function that may throw. */
  answers: Record<string, Handler> = {};
  private nextTicket = 1;

  private async call<T>(name: string, args: unknown[], otherwise: () => T): Promise<T> {
    this.sent.push([name, ...args]);
    const answer = this.answers[name];
    return answer ? ((await answer(...args)) as T) : otherwise();
  }

  named(name: string) {
    return this.sent.filter((c) => c[0] === name);
  }

  /** The match data payloads sent with op code `op`, parsed. */
  matchData(op: number): Record<string, unknown>[] {
    return this.named('sendMatchState')
      .filter((c) => c[2] === op)
      .map((c) => JSON.parse(new TextDecoder().decode(c[3] as Uint8Array)) as Record<string, unknown>);
  }

  joinChat(target: string, type: number, persistence: boolean, hidden: boolean) {
    return this.call('joinChat', [target, type, persistence, hidden], () => ({
      id: `ch-${type}-${target}`,
      presences: [],
      self: {},
    }));
  }
  leaveChat(id: string) {
    return this.call('leaveChat', [id], () => undefined);
  }
  writeChatMessage(id: string, content: unknown) {
    return this.call('writeChatMessage', [id, content], () => ({ channel_id: id, message_id: 'm' }));
  }
  followUsers(ids: string[]) {
    return this.call('followUsers', [ids], () => ({ presences: [] }));
  }
  updateStatus(status: string) {
    return this.call('updateStatus', [status], () => undefined);
  }
  rpc(id: string, payload: string) {
    return this.call('rpc', [id, payload], () => ({ id, payload: '{}' }));
  }
  addMatchmaker(...args: unknown[]) {
    return this.call('addMatchmaker', args, () => ({ ticket: `t${this.nextTicket++}` }));
  }
  removeMatchmaker(ticket: string) {
    return this.call('removeMatchmaker', [ticket], () => undefined);
  }
  joinMatch(matchId: string, token?: string, metadata?: unknown) {
    return this.call('joinMatch', [matchId, token, metadata], () => ({ match_id: matchId, presences: [] }));
  }
  leaveMatch(matchId: string) {
    return this.call('leaveMatch', [matchId], () => undefined);
  }
  sendMatchState(matchId: string, op: number, data: string | Uint8Array) {
    return this.call('sendMatchState', [matchId, op, data], () => undefined);
  }
}

/** Fake client calls that the online stores make, answered by the test when it sets them. */
export type ClientCalls = Record<string, Handler>;

/**
 * Sign-in on a fake client with realtime sockets; each test starts afresh. `online()` signs in
 * and answers the open socket.
 */
export function fakeRealtime() {
  const svc = fakeService();
  const calls: ClientCalls = {};

  function fake(): FakeClient {
    const f = svc.fake;
    const rich = f as FakeClient & { createSocket(): FakeSocket };
    rich.createSocket = () => {
      const s = new RealtimeSocket(f.endpoint.host, f);
      f.sockets.push(s);
      return s;
    };
    for (const name of ['listFriends', 'getUsers', 'addFriends', 'deleteFriends', 'blockFriends', 'listChannelMessages', 'listMatches']) {
      (f as unknown as Record<string, Handler>)[name] = (...args: unknown[]) => {
        f.calls.push([name, ...args]);
        const h = calls[name];
        return Promise.resolve(h ? h(...args) : {});
      };
    }
    return f;
  }

  return {
    calls,
    get fake() {
      return svc.fake;
    },
    /** The socket of the latest open attempt. */
    socket: () => svc.last() as RealtimeSocket,
    /** RPCs over HTTP: `answer` gets the id and payload. */
    rpc(answer: (id: string, payload: Record<string, unknown>) => unknown) {
      svc.fake.answers.rpc = async (_s: unknown, id: unknown, payload: unknown) => ({
        payload: await answer(String(id), payload as Record<string, unknown>),
      });
    },
    async online(uid = 'me') {
      vi.stubGlobal('BroadcastChannel', undefined);
      const f = fake();
      f.uid = uid;
      const store = svc.newStore();
      store.config = { linked: false };
      await store.signIn(uid, 'password1', true);
      await vi.waitFor(() => {
        if (store.status !== 'online') throw new Error('not online yet');
      });
      return store as ReturnType<typeof useSessionStore>;
    },
  };
}

