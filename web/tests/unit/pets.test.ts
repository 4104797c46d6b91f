import { describe, expect, it } from 'vitest';
import { mergePets, removePetAsset } from '../../src/lib/pets';
import { fakeTransport } from './fixtures';

describe('pet corrections', () => {
  it('merges the loser into the winner with the names the command reads', async () => {
    const t = fakeTransport(() => true);
    expect(await mergePets(t, 'w', 'l')).toBe(true);
    expect(t.calls).toEqual([['merge_pets', { winnerPetId: 'w', loserPetId: 'l' }]]);
  });

  it('never asks to merge a pet into itself', async () => {
    const t = fakeTransport(() => true);
    expect(await mergePets(t, 'p', 'p')).toBe(false);
    expect(t.calls).toEqual([]);
  });

  it('removes one photo from one pet', async () => {
    const t = fakeTransport(() => true);
    expect(await removePetAsset(t, 'p', 'a')).toBe(true);
    expect(t.calls).toEqual([['remove_pet_asset', { petId: 'p', assetId: 'a' }]]);
  });

  it.each([false, null, undefined, 'true'])('reads a %j reply as nothing changed', async (reply) => {
    expect(await mergePets(fakeTransport(() => reply), 'w', 'l')).toBe(false);
    expect(await removePetAsset(fakeTransport(() => reply), 'p', 'a')).toBe(false);
  });

  it('passes a refusal on to the screen', async () => {
    const t = fakeTransport(() => { throw new Error('That pet is not in this library.'); });
    await expect(mergePets(t, 'w', 'l')).rejects.toThrow('That pet is not in this library.');
  });
});
