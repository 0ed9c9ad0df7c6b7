import { invoke } from '../host';
import { useGameStore } from '../../game/game';
import { DIAGNOSTIC_LOG_LINES, diagnosticsReport } from './frame';

/** Puts the diagnostics report on the clipboard; false when the clipboard refused. */
export async function copyDiagnostics(errorKey = ''): Promise<boolean> {
  let log: string | null = null;
  try {
    log = await invoke('kest_engine_log', { lines: DIAGNOSTIC_LOG_LINES });
  } catch {
    log = null;
  }
  const text = diagnosticsReport(useGameStore().build, navigator.userAgent, errorKey, log);
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    return false;
  }
}
