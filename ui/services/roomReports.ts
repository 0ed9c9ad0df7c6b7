// What the room is told of the user's own game: whether the room's map is installed (the others
// see who can play it, the host's start waits for it) and the game files digest (the service
// compares every member's with the host's).
import { ref, watch, type Ref } from 'vue';
import { logFailure } from '../app/failures';
import type { useGameStore } from '../game/game';
import { Op, type RoomState } from './roomState';

export function roomReports(link: {
  roomId: Ref<string>;
  room: Ref<RoomState | null>;
  userId: () => string;
  game: ReturnType<typeof useGameStore>;
  send: (op: number, payload: object) => Promise<void>;
}) {
  const { roomId, room, game, send } = link;
  const mapInstalled = ref(false);
  const mapChecking = ref(false);
  // The digest last told to the room (at join or by op 15).
  let reportedFiles = '';

  /** The digest as the host has it now (the game store's question never fails: empty when unknown). */
  function localFiles(): Promise<string> {
    return game.refreshFiles();
  }

  /** Notes the digest the join told the room. */
  function joinedWith(files: string): void {
    reportedFiles = files;
  }

  /**
   * Tells the room the digest when it is not the one the room holds for the user, once per
   * change (a lost report is made good by the join again after a reconnection).
   */
  function reportFiles(files: string): void {
    const mine = room.value?.members?.find((m) => m.user_id === link.userId());
    if (!roomId.value || !mine || (mine.files ?? '') === files || files === reportedFiles) return;
    reportedFiles = files;
    send(Op.Files, { files }).catch(logFailure('sending the game files digest'));
  }

  /** Asks the host again (files verified since are noticed) and reports a change. */
  async function checkFiles(): Promise<void> {
    reportFiles(await localFiles());
  }

  async function reportMap(sha: string): Promise<void> {
    mapInstalled.value = false;
    if (!sha) {
      mapChecking.value = false;
      return;
    }
    mapChecking.value = true;
    const same = () => roomId.value !== '' && room.value?.map?.sha256 === sha;
    const report = (status: string) => send(Op.MapStatus, { sha256: sha, status }).catch(logFailure('reporting the map status'));
    void report('downloading');
    try {
      const valid = await game.ensureMap(sha);
      if (same()) {
        mapInstalled.value = valid;
        void report(valid ? 'installed' : 'invalid');
      }
    } catch {
      void report('missing');
    } finally {
      if (same()) mapChecking.value = false;
    }
  }

  // A digest that changes while in a room (a folder chosen, files verified) goes to the room.
  watch(
    () => (roomId.value ? (game.files?.sha256 ?? '') : null),
    (files) => {
      if (files !== null) reportFiles(files);
    },
  );

  // The map status follows the room's map: the others see who can play it. After a reload the room
  // may be back before the game session has started: the check waits for it instead of reporting "missing".
  watch(() => (roomId.value && game.initialized ? (room.value?.map?.sha256 ?? '') : ''), reportMap);

  return { mapInstalled, mapChecking, localFiles, joinedWith, checkFiles, reportMap };
}
