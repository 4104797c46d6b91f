// Pet corrections. Both commands answer whether anything changed: false means
// the pet (or the photo's place in it) is gone already, typically because
// another window merged or corrected it first.
import type { Transport } from './transport';

export async function mergePets(transport: Transport, winnerPetId: string, loserPetId: string): Promise<boolean> {
  if (winnerPetId === loserPetId) return false;
  return (await transport.invoke<boolean>('merge_pets', { winnerPetId, loserPetId })) === true;
}

export async function removePetAsset(transport: Transport, petId: string, assetId: string): Promise<boolean> {
  return (await transport.invoke<boolean>('remove_pet_asset', { petId, assetId })) === true;
}
