import { describe, expect, it } from 'vitest';
import { englishCatalogue, type Catalogue } from '../../src/lib/messages';
import { fr } from '../../src/lib/catalogues/fr';
import { es } from '../../src/lib/catalogues/es';
import { zh } from '../../src/lib/catalogues/zh';

const placeholders = (text: string) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe.each([
  ['fr', fr],
  ['es', es],
  ['zh', zh],
] as [string, Catalogue][])('the %s catalogue', (_name, catalogue) => {
  it('has every English key and no other', () => {
    const english = Object.keys(englishCatalogue).sort();
    expect(english.filter((k) => !(k in catalogue))).toEqual([]);
    expect(Object.keys(catalogue).filter((k) => !(k in englishCatalogue))).toEqual([]);
  });

  it('fills the same placeholders as English, with a non-empty text', () => {
    const wrong = Object.entries(englishCatalogue).filter(([key, text]) => {
      const own = catalogue[key as keyof typeof englishCatalogue];
      return !own?.trim() || JSON.stringify(placeholders(own)) !== JSON.stringify(placeholders(text));
    });
    expect(wrong.map(([key]) => key)).toEqual([]);
  });
});
