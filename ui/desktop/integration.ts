import { invoke, listen, inHost } from './host';
import { mergeDesktopMessages } from '../services/catalogue';

/**
 * Wires the page to the host: listens for close requests and tray choices, then tells the host
 * the page is ready, so window closes and tray "quit" come to the page from then on. Until the
 * close dialog exists, closing the window keeps the launcher in the tray.
 */
export async function installDesktop(): Promise<void> {
  if (!inHost()) return;
  mergeDesktopMessages();
  await listen('kest://close-requested', () => {
    void invoke('kest_hide');
  });
  await listen('kest://tray', (id) => {
    if (id === 'quit') void invoke('kest_quit');
  });
  await invoke('kest_page_ready');
}
