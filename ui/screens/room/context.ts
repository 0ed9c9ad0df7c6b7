// The room screen's one action runner and its seat-change clock, shared with its parts.
import { inject, provide, type InjectionKey } from 'vue';
import type { useActions } from '../../app/actions';

export interface RoomContext {
  actions: ReturnType<typeof useActions>;
  /** Notes that I changed my own seat (a ready reset right after is my own doing). */
  seatChanged: () => void;
}

const KEY: InjectionKey<RoomContext> = Symbol('room');

export function provideRoom(ctx: RoomContext): void {
  provide(KEY, ctx);
}

export function useRoomContext(): RoomContext {
  const ctx = inject(KEY);
  if (!ctx) throw new Error('room context missing');
  return ctx;
}
