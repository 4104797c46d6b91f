// Selection over the current display order: a click selects one, Ctrl (or
// Cmd) toggles one, Shift selects the range from the anchor, Ctrl+Shift adds
// the range to what is selected.

export interface SelectionState {
  selected: Set<string>;
  anchor: string | null;
}

export function emptySelection(): SelectionState {
  return { selected: new Set(), anchor: null };
}

export interface ClickModifiers {
  shift?: boolean;
  toggle?: boolean;
}

export function clickSelect(state: SelectionState, order: readonly string[], id: string, mods: ClickModifiers = {}): SelectionState {
  if (mods.shift && state.anchor !== null) {
    const a = order.indexOf(state.anchor);
    const b = order.indexOf(id);
    if (a >= 0 && b >= 0) {
      const [from, to] = a <= b ? [a, b] : [b, a];
      const selected = mods.toggle ? new Set(state.selected) : new Set<string>();
      for (let i = from; i <= to; i++) selected.add(order[i]);
      return { selected, anchor: state.anchor };
    }
  }
  if (mods.toggle) {
    const selected = new Set(state.selected);
    if (selected.has(id)) selected.delete(id);
    else selected.add(id);
    return { selected, anchor: id };
  }
  return { selected: new Set([id]), anchor: id };
}

export function selectAll(order: readonly string[]): SelectionState {
  return { selected: new Set(order), anchor: order.length > 0 ? order[0] : null };
}

// The selected ids in display order (the order batches are sent in).
export function orderedSelection(state: SelectionState, order: readonly string[]): string[] {
  return order.filter((id) => state.selected.has(id));
}
