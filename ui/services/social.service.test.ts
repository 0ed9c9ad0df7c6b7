// @vitest-environment node
// Friends, presence, invitations and direct chats between signed-in stores side by side, against
// a real local game service with the real client.
import { describe, expect, it } from 'vitest';
import { eventually, servicePage } from './service-harness';
import { useSocialStore } from './social';
import { useToastStore } from '../app/toast';

// No game session here: friends and chat need none.
const { signedIn } = servicePage({
  prefix: 'kest-social-',
  stores: () => ({ social: useSocialStore(), toasts: useToastStore() }),
});
type User = Awaited<ReturnType<typeof signedIn>>;

const texts = (u: User) => u.toasts.toasts.map((x) => x.text);

describe('friends, presence, invitations and direct chat on the real service', () => {
  let ann: User;
  let bob: User;

  it('a friend request is announced and accepted, and each sees the other online', async () => {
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
