// The keyboard map of the grid and the viewer.

export type KeyAction =
  | { kind: 'rating'; value: number }
  | { kind: 'pick'; value: 'picked' | 'rejected' | 'unflagged' }
  | { kind: 'label'; value: string }
  | { kind: 'favorite' }
  | { kind: 'trash' }
  | { kind: 'undo' }
  | { kind: 'selectAll' }
  | { kind: 'escape' }
  | { kind: 'open' }
  | { kind: 'move'; dx: number; dy: number }
  | { kind: 'info' }
  | { kind: 'motion' }
  | { kind: 'print' }
  | { kind: 'stack' };

// 6 to 9 give the four colour labels.
export const COLOR_LABELS = ['red', 'yellow', 'green', 'blue'] as const;

export interface KeyLike {
  key: string;
  ctrlKey?: boolean;
  metaKey?: boolean;
  altKey?: boolean;
  shiftKey?: boolean;
  target?: unknown;
}

function typingInto(target: unknown): boolean {
  const el = target as { tagName?: string; isContentEditable?: boolean } | null;
  if (!el || typeof el.tagName !== 'string') return false;
  return el.tagName === 'INPUT' || el.tagName === 'TEXTAREA' || el.tagName === 'SELECT' || el.isContentEditable === true;
}

export function keyAction(e: KeyLike): KeyAction | null {
  if (typingInto(e.target)) return null;
  const command = e.ctrlKey || e.metaKey;
  if (e.altKey) return null;
  const key = e.key;
  if (command) {
    if (key === 'z' || key === 'Z') return e.shiftKey ? null : { kind: 'undo' };
    if (key === 'a' || key === 'A') return { kind: 'selectAll' };
    if ((key === 'p' || key === 'P') && !e.shiftKey) return { kind: 'print' };
    return null;
  }
  if (/^[0-5]$/.test(key)) return { kind: 'rating', value: Number(key) };
  if (/^[6-9]$/.test(key)) return { kind: 'label', value: COLOR_LABELS[Number(key) - 6] };
  switch (key.toLowerCase()) {
    case 'p':
      return { kind: 'pick', value: 'picked' };
    case 'x':
      return { kind: 'pick', value: 'rejected' };
    case 'u':
      return { kind: 'pick', value: 'unflagged' };
    case 'f':
      return { kind: 'favorite' };
    case 'i':
      return { kind: 'info' };
    case 'm':
      return { kind: 'motion' };
    case 's':
      return { kind: 'stack' };
  }
  switch (key) {
    case 'Delete':
    case 'Backspace':
      return { kind: 'trash' };
    case 'Escape':
      return { kind: 'escape' };
    case 'Enter':
    case ' ':
      return { kind: 'open' };
    case 'ArrowLeft':
      return { kind: 'move', dx: -1, dy: 0 };
    case 'ArrowRight':
      return { kind: 'move', dx: 1, dy: 0 };
    case 'ArrowUp':
      return { kind: 'move', dx: 0, dy: -1 };
    case 'ArrowDown':
      return { kind: 'move', dx: 0, dy: 1 };
  }
  return null;
}
