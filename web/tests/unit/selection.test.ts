import { describe, expect, it } from 'vitest';
import { clickSelect, emptySelection, orderedSelection, selectAll, type ClickModifiers } from '../../src/lib/selection';

const order = ['a', 'b', 'c', 'd', 'e', 'f'];

describe('selection', () => {
  it.each([
    // steps of [id, modifiers], then what is selected
    [[['c', {}]], ['c']],
    [[['b', {}], ['e', { shift: true }]], ['b', 'c', 'd', 'e']],
    [[['e', {}], ['b', { shift: true }]], ['b', 'c', 'd', 'e']],
    [[['b', {}], ['d', { toggle: true }], ['b', { toggle: true }]], ['d']],
    [[['a', {}], ['c', { shift: true }], ['f', { shift: true }]], ['a', 'b', 'c', 'd', 'e', 'f']], // the anchor stays
    [[['a', {}], ['c', { shift: true }], ['e', { toggle: true }], ['f', { shift: true, toggle: true }]], ['a', 'b', 'c', 'e', 'f']],
    [[['b', {}], ['c', { toggle: true }], ['d', {}]], ['d']],
    [[['z', { shift: true }]], ['z']], // no anchor yet: a plain click
  ] as [[string, ClickModifiers][], string[]][])('%j selects %j', (steps, want) => {
    let state = emptySelection();
    for (const [id, mods] of steps) state = clickSelect(state, order, id, mods);
    expect([...state.selected].sort()).toEqual(want);
  });

  it('select all, then the selection in display order', () => {
    const all = selectAll(order);
    expect(orderedSelection(all, order)).toEqual(order);
    const some = clickSelect(clickSelect(emptySelection(), order, 'e'), order, 'b', { toggle: true });
    expect(orderedSelection(some, order)).toEqual(['b', 'e']);
  });
});
