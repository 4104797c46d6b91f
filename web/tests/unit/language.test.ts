import { afterEach, describe, expect, it } from 'vitest';
import { applyLanguage, initialLanguage, LANGUAGE_KEY } from '../../src/lib/language';
import { dayLabel, pickLanguage, setLanguage, t } from '../../src/lib/messages';
import { locale } from '../../src/lib/locale.svelte';
import { createBridgeTransport } from '../../src/lib/transport';

const store = (saved: string | null = null) => {
  const values = new Map<string, string>(saved ? [[LANGUAGE_KEY, saved]] : []);
  return { getItem: (k: string) => values.get(k) ?? null, setItem: (k: string, v: string) => void values.set(k, v), values };
};

afterEach(() => setLanguage('en'));

describe('language', () => {
  it.each([
    [['fr-FR', 'en'], 'fr'],
    [['de-DE', 'es-MX'], 'es'],
    [['zh-Hans-CN'], 'zh'],
    [['ZH_tw'], 'zh'],
    [['de', 'it'], 'en'],
    [[], 'en'],
  ])('picks the first spoken language of %j', (preferred, want) => {
    expect(pickLanguage(preferred)).toBe(want);
  });

  it('keeps the saved choice ahead of the browser\'s', () => {
    expect(initialLanguage(store('es'), ['fr'])).toBe('es');
    expect(initialLanguage(store('xx'), ['fr'])).toBe('fr');
  });

  it('switches texts, falls back to English for a missing key, and formats dates in the language', () => {
    expect(setLanguage('fr')).toBe(true);
    expect(t('nav.trash')).toBe('Corbeille');
    expect(t('grid.count', { count: 3 })).toBe('3 éléments');
    expect(t('app.title')).toBe('Ambrisa'); // not translated: English
    expect(dayLabel('2024-05-18')).toMatch(/mai/);
    expect(setLanguage('xx')).toBe(false);
    expect(t('nav.trash')).toBe('Corbeille');
  });

  it('tells the desktop\'s tray and keeps its refusal for the settings screen', async () => {
    const calls: unknown[] = [];
    let refuse = false;
    const w = {
      ambrisa: {
        invoke: async (name: string, args: unknown) => {
          calls.push([name, args]);
          if (refuse) throw new Error('desktop_set_language is not available in this build');
          return null;
        },
      },
      addEventListener() {}, removeEventListener() {},
    };
    const s = store();
    expect(await applyLanguage('zh', createBridgeTransport(w), s)).toBeNull();
    expect(calls).toEqual([['desktop_set_language', { language: 'zh' }]]);
    expect(s.values.get(LANGUAGE_KEY)).toBe('zh');
    refuse = true;
    expect(await applyLanguage('es', createBridgeTransport(w), s)).toBe('desktop_set_language is not available in this build');
    expect(locale.trayError).toBe('desktop_set_language is not available in this build');
    expect(t('nav.trash')).toBe('Papelera');
  });

  it('every translation keeps the placeholders of the English text', async () => {
    const { en } = await import('../../src/lib/messages').then((m) => ({ en: m.englishCatalogue }));
    for (const code of ['fr', 'es', 'zh']) {
      setLanguage(code);
      for (const key of Object.keys(en) as (keyof typeof en)[]) {
        const want = (en[key].match(/\{\w+\}/g) ?? []).sort();
        const got = (t(key).match(/\{\w+\}/g) ?? []).sort();
        expect([code, key, got]).toEqual([code, key, want]);
      }
    }
  });
});
