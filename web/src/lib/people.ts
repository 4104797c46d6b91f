// People corrections: each names the people revision it was made against and
// carries its own id, which doubles as the retry key, so a correction sent
// twice is applied once.
import type { Transport } from './transport';
import type { FaceInstanceKey } from './records';

export type PersonCorrection =
  | { operation: 'create'; personId: string; displayName: string; initialFace?: FaceInstanceKey | null }
  | { operation: 'rename'; personId: string; displayName: string }
  | { operation: 'assign'; personId: string; face: FaceInstanceKey }
  | { operation: 'unassign'; personId: string; face: FaceInstanceKey }
  | { operation: 'merge'; winnerPersonId: string; loserPersonId: string }
  | { operation: 'split'; sourcePersonId: string; newPersonId: string; displayName: string; faces: FaceInstanceKey[] }
  | { operation: 'feature'; personId: string; face?: FaceInstanceKey | null }
  | { operation: 'delete'; personId: string }
  | { operation: 'restore'; personId: string; deleteCorrectionId: string };

export interface PersonCorrectionReceipt {
  personCorrectionId: string;
  operation: string;
  resultAuthorityRevision: number;
  affectedPersonIds: string[];
  affectedFaceCount: number;
}

export function newId(): string {
  return crypto.randomUUID();
}

export async function correctPeople(transport: Transport, correction: PersonCorrection, id: string = newId()): Promise<PersonCorrectionReceipt> {
  const baseAuthorityRevision = await transport.invoke<number>('people_authority_revision');
  return transport.invoke<PersonCorrectionReceipt>('apply_person_correction', {
    personCorrectionId: id,
    idempotencyKey: id,
    baseAuthorityRevision,
    correction,
  });
}
