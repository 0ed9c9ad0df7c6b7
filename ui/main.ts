import { createApp } from 'vue';
import { createPinia } from 'pinia';
import App from './screens/App.vue';
import { createAppRouter } from './screens/router';
import { installDesktopIntegration } from './desktop/integration';
import { locale } from './services/catalogue';
import { installIconSprite } from './screens/controls/icons';
import './assets/styles.css';

async function start(): Promise<void> {
  document.documentElement.lang = locale.value;
  installIconSprite();
  const app = createApp(App);
  app.use(createPinia());
  const router = createAppRouter();
  await installDesktopIntegration(router).catch((e: unknown) => console.warn('desktop integration failed', e));
  app.use(router);
  await router.isReady();
  app.mount('#app');
}

void start();
