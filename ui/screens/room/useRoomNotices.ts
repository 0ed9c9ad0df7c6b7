// The room screen's notices while it is open: a ready mark the room reset, a new host, everyone
// ready (for the host), errors the room reports, a refused start and an aborted game.
import { watch, type ComputedRef } from 'vue';
import { t } from '../../services/catalogue';
import { useRoomStore, type RoomState } from '../../services/room';
import { useToastStore } from '../../app/toast';
import { useAttentionStore } from '../../desktop/attention';
import { abortText, blockerText, readyWasReset } from './roomView';

const NOTICE_MS = 6000;

export function useRoomNotices(
  room: ComputedRef<RoomState | null>,
  allReady: ComputedRef<boolean>,
  /** When the user last changed their own seat (a ready reset right after is their own doing). */
  lastSeatChange: () => number,
): void {
  const store = useRoomStore();
  const toast = useToastStore();
  const attention = useAttentionStore();

  watch(
    () => [room.value?.revision, room.value?.phase, store.ready] as const,
    ([revision, phase, ready], before) => {
      if (!before || revision === undefined || before[0] === undefined) return;
      const reset = readyWasReset({
        revisionBefore: before[0],
        revisionNow: revision,
        phaseBefore: before[1] ?? '',
        phaseNow: phase ?? '',
        host: store.isHost,
        readyBefore: before[2],
        readyNow: ready,
        lastSeatChange: lastSeatChange(),
        now: Date.now(),
      });
      if (reset) toast.show(t('room.readyReset'), 'info');
    },
  );

  watch(
    () => room.value?.host_id ?? '',
    (host, before) => {
      if (!before || !host || host === before) return;
      if (store.isHost) toast.show(t('room.youAreHost'), 'success', NOTICE_MS);
      else toast.show(t('room.newHost', { name: store.memberName(host) }), 'info');
    },
  );

  watch(allReady, (yes) => {
    if (yes && store.isHost) attention.alert(t('room.allReady'), room.value?.name ?? '', true);
  });

  watch(
    () => store.lastError,
    (key) => {
      if (!key) return;
      toast.show(t(`errors.${key}`), 'error');
      store.lastError = '';
    },
    { immediate: true },
  );

  watch(
    () => store.rejected,
    (reasons) => {
      if (reasons.length) toast.show(blockerText(reasons, room.value), 'error');
    },
  );

  watch(
    () => store.ended,
    (e) => {
      if (e?.status === 'aborted') toast.show(t('room.aborted', { m: abortText(e) }), 'error', NOTICE_MS);
    },
  );
}
