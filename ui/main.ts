import { createApp } from 'vue';
import { createPinia } from 'pinia';
import App from './screens/App.vue';
import { createAppRouter } from './screens/router';
import { installDesktopIntegration } from './desktop/integration';
import { catalogueReady, locale } from './services/catalogue';
import { installIconSprite } from './screens/controls/icons';
import { nakamaReady } from './services/nakama';
import './assets/styles.css';

async function start(): Promise<void> {
  document.documentElement.lang = locale.value;
  installIconSprite();
  const app = createApp(App);
  app.use(createPinia());
  await Promise.all([
    catalogueReady().catch((e: unknown) => console.warn('catalogue not loaded', e)),
    nakamaReady.catch((e: unknown) => console.warn('service client not loaded', e)),
  ]);
  const router = createAppRouter();
  await installDesktopIntegration(router).catch((e: unknown) => console.warn('desktop integration failed', e));
  app.use(router);
  await router.isReady();
  app.mount('#app');
}

void start();
