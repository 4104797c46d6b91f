// The backups made from this window, remembered on this computer (the back
// end keeps no list of them), newest first; and the restore confirmation,
// which the desktop checks byte for byte.
export const RESTORE_WORD = 'RESTORE';
const KEY = 'ambrisa.backups';

export interface KnownBackup {
  kind: 'catalog' | 'sql' | 'originals';
  path: string;
  createdAt: string;
  verifiedAt?: string | null;
}

interface KeyValueStore {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

export function knownBackups(store: KeyValueStore | null): KnownBackup[] {
  try {
    const list = JSON.parse(store?.getItem(KEY) ?? '[]');
    return Array.isArray(list) ? list.filter((b) => b && typeof b.path === 'string') : [];
  } catch {
    return [];
  }
}

export function rememberBackup(store: KeyValueStore | null, backup: KnownBackup, keep = 50): KnownBackup[] {
  const list = [backup, ...knownBackups(store).filter((b) => !(b.path === backup.path && b.kind === backup.kind))].slice(0, keep);
  store?.setItem(KEY, JSON.stringify(list));
  return list;
}

export function confirmationReady(typed: string): boolean {
  return typed === RESTORE_WORD;
}
