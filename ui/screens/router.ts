import {
  createRouter,
  createWebHistory,
  type RouteLocationNormalized,
  type RouteRecordRaw,
  type Router,
  type RouterHistory,
} from 'vue-router';
import { useSessionStore } from '../services/session';

declare module 'vue-router' {
  interface RouteMeta {
    titleKey?: string;
    auth?: boolean;
    guestOnly?: boolean;
    instant?: boolean;
  }
}

const Placeholder = () => import('./PlaceholderView.vue');
const Auth = () => import('./AuthView.vue');
const Stats = () => import('./stats/StatsView.vue');

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', component: Placeholder, meta: { instant: true } },
  { path: '/login', name: 'login', component: Auth, props: { mode: 'login' }, meta: { titleKey: 'nav.login', guestOnly: true } },
  { path: '/register', name: 'register', component: Auth, props: { mode: 'register' }, meta: { titleKey: 'nav.register', guestOnly: true } },
  { path: '/setup', name: 'setup', component: () => import('./SetupView.vue'), meta: { titleKey: 'game.readyTitle', instant: true } },
  { path: '/forgot', name: 'forgot', component: () => import('./ForgotView.vue'), meta: { titleKey: 'auth.forgotTitle' } },
  { path: '/lobby', name: 'lobby', component: () => import('./play/PlayView.vue'), meta: { titleKey: 'nav.lobby', auth: true } },
  { path: '/rooms/:id', name: 'room', component: () => import('./room/RoomView.vue'), props: true, meta: { titleKey: 'nav.room', auth: true } },
  { path: '/campaign', name: 'campaign', component: Placeholder, meta: { titleKey: 'nav.campaign' } },
  { path: '/solo', name: 'solo', component: () => import('./solo/SoloView.vue'), meta: { titleKey: 'desk.nav.solo' } },
  { path: '/replays', name: 'replays', component: () => import('./replays/ReplaysView.vue'), meta: { titleKey: 'desk.library.replays', auth: true } },
  { path: '/lan', name: 'lan', component: Placeholder, meta: { titleKey: 'nav.lan' } },
  { path: '/quick-match', name: 'quick', redirect: { name: 'lobby', query: { mode: 'match' } } },
  { path: '/stats', name: 'stats', component: Stats, meta: { titleKey: 'nav.stats', auth: true } },
  { path: '/stats/:userId', name: 'stats-user', component: Stats, meta: { titleKey: 'nav.stats', auth: true } },
  { path: '/leaderboard', name: 'leaderboard', component: () => import('./stats/LeaderboardView.vue'), meta: { titleKey: 'nav.leaderboard' } },
  { path: '/maps', name: 'maps', component: () => import('./library/MapLibraryView.vue'), meta: { titleKey: 'nav.maps', auth: true } },
  { path: '/friends', name: 'friends', component: Placeholder, meta: { titleKey: 'nav.friends', auth: true } },
  { path: '/settings', name: 'settings', component: Placeholder, meta: { titleKey: 'nav.settings', auth: true } },
  { path: '/:rest(.*)*', name: 'not-found', component: () => import('./NotFoundView.vue'), meta: { titleKey: 'notFound.title', instant: true } },
];

const SECTIONS: Record<string, string> = {
  lobby: 'play',
  room: 'play',
  solo: 'solo',
  maps: 'library',
  replays: 'library',
  stats: 'stats',
  'stats-user': 'stats',
  leaderboard: 'stats',
};

const BARE = new Set(['login', 'register', 'forgot', 'setup', 'not-found']);

/** The navigation section of a route, or empty. */
export function sectionOf(name: unknown): string {
  return typeof name === 'string' ? (SECTIONS[name] ?? '') : '';
}

/** Routes shown without the desktop frame. */
export function isBare(name: unknown): boolean {
  return typeof name !== 'string' || BARE.has(name);
}

/** What the desktop frame opens for routes that are never shown (it sets these when it starts). */
export const shellHooks = {
  openSettings: (_tab: string): void => undefined,
  openFriends: (_chat: string, _unfold: boolean): void => undefined,
};

function installGuard(router: Router): void {
  let restoring: Promise<boolean> | null = null;

  router.beforeEach(async (to: RouteLocationNormalized, from: RouteLocationNormalized) => {
    const session = useSessionStore();
    restoring ??= session.restore().catch(() => false);
    if (!to.meta.instant) await restoring;
    switch (to.name) {
      case 'home':
        await restoring;
        return { name: session.signedIn ? 'lobby' : 'login', replace: true };
      case 'campaign':
      case 'lan':
        return { name: 'solo' };
      case 'settings':
        shellHooks.openSettings('account');
        return false;
      case 'friends': {
        const chat = typeof to.query.chat === 'string' ? to.query.chat : '';
        shellHooks.openFriends(chat, from.name === 'room');
        return false;
      }
    }
    if (to.meta.auth && !session.signedIn) return { name: 'login', query: { next: to.fullPath } };
    if (to.meta.guestOnly && session.signedIn) return { name: 'lobby' };
    return true;
  });
}

export function createAppRouter(history: RouterHistory = createWebHistory()): Router {
  const router = createRouter({
    history,
    routes,
    scrollBehavior(to) {
      return to.hash ? { el: to.hash, behavior: 'smooth' } : { top: 0 };
    },
  });
  installGuard(router);
  return router;
}
