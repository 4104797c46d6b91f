// Choosing the interface's language: the saved choice, else the browser's
// preferred languages. Inside the desktop the choice also goes to the shell
// (`desktop_set_language`) so the tray menu follows; the shell does not keep
// it, so it is sent again at every start.
import { errorMessage } from './errors';
import { pickLanguage, setLanguage } from './messages';
import { locale } from './locale.svelte';
import type { Transport } from './transport';

export const LANGUAGE_KEY = 'ambrisa.language';

interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function initialLanguage(store: KeyValueStore | null, preferred: readonly string[]): string {
  const saved = store?.getItem(LANGUAGE_KEY);
  return pickLanguage(saved ? [saved, ...preferred] : preferred);
}

// Switches the texts and tells the desktop's tray; the tray's failure text is
// kept for the settings screen (null when it took the language).
export async function applyLanguage(code: string, transport: Transport | null, store: KeyValueStore | null): Promise<string | null> {
  if (!setLanguage(code)) return `The language ${code} is not available.`;
  store?.setItem(LANGUAGE_KEY, code);
  if (typeof document !== 'undefined') document.documentElement.lang = code;
  if (!transport || transport.kind !== 'bridge') {
    locale.trayError = null;
    return null;
  }
  try {
    await transport.invoke('desktop_set_language', { language: code });
    locale.trayError = null;
  } catch (error) {
    locale.trayError = errorMessage(error);
  }
  return locale.trayError;
}
