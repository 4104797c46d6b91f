import { describe, expect, it } from 'vitest';
import { keyAction, type KeyLike } from '../../src/lib/keymap';

describe('key map', () => {
  it.each([
    [{ key: '0' }, { kind: 'rating', value: 0 }],
    [{ key: '5' }, { kind: 'rating', value: 5 }],
    [{ key: 'p' }, { kind: 'pick', value: 'picked' }],
    [{ key: 'P', shiftKey: true }, { kind: 'pick', value: 'picked' }],
    [{ key: 'x' }, { kind: 'pick', value: 'rejected' }],
    [{ key: 'u' }, { kind: 'pick', value: 'unflagged' }],
    [{ key: '6' }, { kind: 'label', value: 'red' }],
    [{ key: '7' }, { kind: 'label', value: 'yellow' }],
    [{ key: '8' }, { kind: 'label', value: 'green' }],
    [{ key: '9' }, { kind: 'label', value: 'blue' }],
    [{ key: 'f' }, { kind: 'favorite' }],
    [{ key: 's' }, { kind: 'stack' }],
    [{ key: 'S', shiftKey: true }, { kind: 'stack' }],
    [{ key: 's', ctrlKey: true }, null],
    [{ key: 'Delete' }, { kind: 'trash' }],
    [{ key: 'z', ctrlKey: true }, { kind: 'undo' }],
    [{ key: 'z', metaKey: true }, { kind: 'undo' }],
    [{ key: 'a', ctrlKey: true }, { kind: 'selectAll' }],
    [{ key: 'p', ctrlKey: true }, { kind: 'print' }],
    [{ key: 'P', metaKey: true }, { kind: 'print' }],
    [{ key: 'P', ctrlKey: true, shiftKey: true }, null],
    [{ key: 'ArrowLeft' }, { kind: 'move', dx: -1, dy: 0 }],
    [{ key: 'ArrowDown' }, { kind: 'move', dx: 0, dy: 1 }],
    [{ key: 'Escape' }, { kind: 'escape' }],
    [{ key: 'Enter' }, { kind: 'open' }],
    [{ key: 'z', ctrlKey: true, shiftKey: true }, null],
    [{ key: '5', ctrlKey: true }, null], // browser zoom and tabs keep their keys
    [{ key: '3', altKey: true }, null],
    [{ key: 'q' }, null],
    [{ key: '3', target: { tagName: 'INPUT' } }, null], // typing into a field
    [{ key: 'Delete', target: { tagName: 'TEXTAREA' } }, null],
    [{ key: 'p', target: { tagName: 'DIV', isContentEditable: true } }, null],
    [{ key: 'p', target: { tagName: 'BUTTON' } }, { kind: 'pick', value: 'picked' }],
  ] as [KeyLike, unknown][])('%j gives %j', (event, want) => {
    expect(keyAction(event)).toEqual(want);
  });
});
