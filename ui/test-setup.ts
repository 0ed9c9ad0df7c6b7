// Tests read texts synchronously; the page loads its catalogues before it mounts.
import { loadLocales } from './services/catalogue';
import { nakamaReady } from './services/nakama';

await Promise.all([loadLocales('zh-CN', 'en'), nakamaReady]);
