import { t } from '../services/catalogue';

/** "(3) Lobby · KESTREL": the route's title, with the count of waiting items when there are any. */
export function documentTitle(titleKey: string | undefined, waiting: number): string {
  const base = titleKey ? `${t(titleKey)} · KESTREL` : 'KESTREL';
  return waiting > 0 ? `(${waiting}) ${base}` : base;
}
