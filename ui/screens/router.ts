import { createRouter, createWebHistory, type RouteRecordRaw } from 'vue-router';

export const routes: RouteRecordRaw[] = [
  { path: '/', name: 'home', redirect: { name: 'login' } },
  { path: '/login', name: 'login', component: () => import('./LoginView.vue') },
  { path: '/:rest(.*)*', name: 'not-found', component: () => import('./NotFoundView.vue') },
];

export function createAppRouter() {
  return createRouter({ history: createWebHistory(), routes });
}
