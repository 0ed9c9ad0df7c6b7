// Tests read texts synchronously; the page loads its catalogues before it mounts.
import { loadLocales } from './services/catalogue';

await loadLocales('zh-CN', 'en');
