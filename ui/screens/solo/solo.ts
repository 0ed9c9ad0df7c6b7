// The solo screen's rules: which campaigns to show, which missions are open, what the main button
// plays, and the remembered game speed.
import type { Campaign } from '../../game/adapter';
import { readItem, writeItem } from '../../services/storage';

export const SOLO_SPEED_KEY = 'kest.speed.solo';

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The engine's probe is outside input: only well-formed campaigns and missions get through. */
function cleanCampaign(raw: unknown): Campaign | null {
  if (!raw || typeof raw !== 'object') return null;
  const c = raw as Record<string, unknown>;
  const missions = (Array.isArray(c.missions) ? c.missions : [])
    .map((m: unknown) => (m && typeof m === 'object' ? (m as Record<string, unknown>) : {}))
    .filter((m) => text(m.scenario) !== '')
    .map((m) => ({ scenario: text(m.scenario), name: text(m.name) }));
  return { id: text(c.id), name: text(c.name), description: text(c.description), debug_only: c.debug_only === true, missions };
}

/** Campaigns with missions, debug ones only when nothing else is left. */
export function playableCampaigns(list: readonly unknown[]): Campaign[] {
  const withMissions = list.map(cleanCampaign).filter((c): c is Campaign => c !== null && c.missions.length > 0);
  const regular = withMissions.filter((c) => !c.debug_only);
  return regular.length > 0 ? regular : withMissions;
}

export interface CampaignState {
  won: boolean[];
  unlocked: boolean[];
  /** Index of the mission the main button starts. */
  next: number;
  wonCount: number;
}

export function campaignState(c: Campaign, wonScenarios: readonly string[]): CampaignState {
  const won = c.missions.map((m) => wonScenarios.includes(m.scenario));
  const unlocked = c.missions.map((_, i) => i === 0 || won[i - 1] === true);
  const open = c.missions.findIndex((_, i) => unlocked[i] && !won[i]);
  return { won, unlocked, next: open < 0 ? 0 : open, wonCount: won.filter(Boolean).length };
}

/** The main button's text: start over when all are won, go on when some are. */
export function mainLabel(state: CampaignState, total: number): { key: string; n?: number } {
  if (total > 0 && state.wonCount === total) return { key: 'campaign.restart' };
  if (state.wonCount > 0) return { key: 'campaign.continue', n: state.next + 1 };
  return { key: 'campaign.start' };
}

export function readSoloSpeed(): number {
  const text = readItem('local', SOLO_SPEED_KEY);
  return /^[0-6]$/.test(text) ? Number(text) : 1;
}

export function writeSoloSpeed(speed: number): void {
  writeItem('local', SOLO_SPEED_KEY, String(speed));
}

/** An error key from a failure: the message when it has the key form, else the generic one. */
export function campaignsError(failure: unknown): string {
  const message = typeof failure === 'string' ? failure : failure instanceof Error ? failure.message : '';
  return /^[a-z_]+$/.test(message) ? message : 'campaigns_unavailable';
}
