// The relay of a relayed match: its description, the finish command and the keep-alive.
import type { Campaign } from './adapter';
import { timedFetch } from '../services/http';

export interface Relay {
  service_url: string;
  token: string;
  match_id: string;
}

const TIMEOUT_MS = 5000;
/** 2^53 - 1: asks for events after the last possible one, so the answer stays empty. */
const AFTER_ALL = 9007199254740991;
export const KEEP_ALIVE_MS = 150000;

/** A key of the spawn text's "[Relay]" section, or undefined. */
export function relayKey(spawnIni: string, key: string): string | undefined {
  const section = spawnIni.split(/\n(?=\[)/).find((piece) => piece.startsWith('[Relay]'));
  if (!section) return undefined;
  const line = section.split('\n').find((l) => l.startsWith(`${key}=`));
  return line === undefined ? undefined : line.slice(key.length + 1).trim();
}

/** The relay named by the spawn text, when all three keys are there. */
export function relayFromSpawn(spawnIni: string): Relay | null {
  const service_url = relayKey(spawnIni, 'ServiceUrl');
  const token = relayKey(spawnIni, 'Token');
  const match_id = relayKey(spawnIni, 'MatchId');
  if (service_url === undefined || token === undefined || match_id === undefined) return null;
  return { service_url, token, match_id };
}

/** A relay description from the service's answer, when it is one. */
export function relayFromAnswer(value: unknown): Relay | null {
  const r = value as Partial<Relay> | null | undefined;
  if (!r || typeof r !== 'object') return null;
  if (typeof r.service_url !== 'string' || typeof r.token !== 'string' || typeof r.match_id !== 'string') {
    return null;
  }
  return { service_url: r.service_url, token: r.token, match_id: r.match_id };
}

async function request(relay: Relay, path: string, init: RequestInit): Promise<void> {
  await timedFetch(relay.service_url + path, {
    ...init,
    timeoutMs: TIMEOUT_MS,
    headers: { ...init.headers, Authorization: `Bearer ${relay.token}` },
  });
}

/** Posts the relay's finish command; failures are ignored. */
export async function postFinish(relay: Relay, result?: string, opponentsLeft?: number): Promise<void> {
  const payload: Record<string, unknown> = { match_id: relay.match_id };
  if (result !== undefined) payload.result = result;
  if (opponentsLeft !== undefined) payload.opponents_left = opponentsLeft;
  try {
    await request(relay, '/v1/commands', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ request_id: crypto.randomUUID(), operation: 'finish', payload }),
    });
  } catch {
    // The relay settles games it hears nothing about by itself.
  }
}

/** Keeps the relay's session alive until the returned function is called. */
export function keepAlive(relay: Relay): () => void {
  const timer = setInterval(() => {
    // A missed keep-alive is made up by the next one, 30 s later.
    request(relay, `/v1/events?after=${AFTER_ALL}`, { method: 'GET' }).catch(() => undefined);
  }, KEEP_ALIVE_MS);
  return () => clearInterval(timer);
}

export interface CampaignSelection {
  campaign: Campaign;
  mission: number;
  difficulty: 0 | 1 | 2;
  speed: number;
}

/** The spawn text of a campaign mission. */
export function campaignSpawn(v: CampaignSelection): string {
  const scenario = v.campaign.missions[v.mission]?.scenario ?? '';
  return [
    '[Settings]',
    'IsSinglePlayer=Yes',
    `Scenario=${scenario}`,
    'CampaignID=-1',
    `GameSpeed=${v.speed}`,
    `DifficultyModeHuman=${v.difficulty}`,
    `DifficultyModeComputer=${2 - v.difficulty}`,
    '',
  ].join('\n');
}
