// What the seat rows, the seat table's foot and the spectator list do to a seat or a member, and
// what they read of the room to offer it: one place for the confirmations and the busy keys.
import { computed } from 'vue';
import { useConfirmStore } from '../../app/confirm';
import { usePlayerCardStore } from '../controls/playerCard';
import { t } from '../../services/catalogue';
import { filesDiffer, useRoomStore } from '../../services/room';
import { useSessionStore } from '../../services/session';
import type { MenuItem } from './RowMenu.vue';
import { useRoomContext } from './context';
import { editableRoom } from './roomView';

export type SeatKind = 'open' | 'closed' | 'ai';

export function useSeatActions() {
  const store = useRoomStore();
  const session = useSessionStore();
  const confirm = useConfirmStore();
  const card = usePlayerCardStore();
  const { actions } = useRoomContext();

  // The parts that use this show only while the screen holds a room.
  const room = computed(() => store.room!);
  const me = computed(() => session.userId);
  const editable = computed(() => editableRoom(room.value));
  const hostEdits = computed(() => editable.value && store.isHost);
  // Members whose game files are not the host's: their game would desync, the service will not start it.
  const filesOff = computed(() => new Set(filesDiffer(room.value)));

  const seatBusy = (index: number): boolean => actions.pending.has(`row:${index}`);
  const memberBusy = (userId: string): boolean => actions.pending.has(`member:${userId}`);

  function configure(index: number, kind: SeatKind, difficulty = 1): Promise<boolean> {
    return actions.run(`row:${index}`, () => store.configureSlot(index, kind, difficulty));
  }

  function memberMenu(): MenuItem[] {
    return [
      { id: 'transfer', label: t('room.transfer') },
      { id: 'kick', label: t('room.kick'), danger: true },
    ];
  }

  async function onMember(userId: string, id: string): Promise<void> {
    if (id === 'transfer') await transfer(userId);
    else await kick(userId);
  }

  async function transfer(userId: string): Promise<void> {
    const yes = await confirm.ask({
      title: t('room.transferTitle', { name: store.memberName(userId) }),
      body: t('room.transferBody'),
      action: t('room.transfer'),
    });
    if (yes) void actions.run(`member:${userId}`, () => store.transferHost(userId));
  }

  async function kick(userId: string): Promise<void> {
    const yes = await confirm.ask({
      title: t('room.kickTitle', { name: store.memberName(userId) }),
      body: t('room.kickBody'),
      action: t('room.kick'),
      danger: true,
    });
    if (yes) void actions.run(`member:${userId}`, () => store.kick(userId));
  }

  function openCard(userId: string): void {
    card.open(userId, store.memberName(userId));
  }

  return { room, me, editable, hostEdits, filesOff, seatBusy, memberBusy, configure, memberMenu, onMember, kick, openCard };
}
