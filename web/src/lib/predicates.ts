// Smart album definitions: match mode, 1 to 12 predicates and a sort order,
// in the JSON form the smart album commands read and write ("kind" first,
// every member of the variant, an absent bound as null). The builder checks
// a predicate as the catalog will, so a mistake shows beside its row at once;
// the command's own rejection text is still shown when it refuses.
import type { MediaKind, PickState } from './records';

export type MatchMode = 'all' | 'any';
export type SortOrder = 'timeline_desc' | 'timeline_asc' | 'rating_desc';
export type TextKind = 'camera_make' | 'camera_model' | 'lens_model' | 'metadata_text';

export type Predicate =
  | { kind: 'favorite'; value: boolean }
  | { kind: 'rating_at_least'; value: number }
  | { kind: 'pick_state'; value: PickState }
  | { kind: 'color_label'; value: string }
  | { kind: 'media_kind'; value: MediaKind }
  | { kind: 'tag'; tagId: string }
  | { kind: TextKind; value: string }
  | { kind: 'iso_range'; minimum: number | null; maximum: number | null }
  | { kind: 'captured_between'; startAt: string | null; endAt: string | null }
  | { kind: 'has_location'; value: boolean };

export type PredicateKind = Predicate['kind'];

// The thirteen kinds, in the catalog's order.
export const PREDICATE_KINDS: PredicateKind[] = [
  'favorite', 'rating_at_least', 'pick_state', 'color_label', 'media_kind', 'tag', 'camera_make',
  'camera_model', 'lens_model', 'iso_range', 'captured_between', 'has_location', 'metadata_text',
];
export const MATCH_MODES: MatchMode[] = ['all', 'any'];
export const SORT_ORDERS: SortOrder[] = ['timeline_desc', 'timeline_asc', 'rating_desc'];
export const MAX_PREDICATES = 12;

export interface SmartDefinition {
  matchMode: MatchMode;
  predicates: Predicate[];
  sortOrder: SortOrder;
}

export function defaultPredicate(kind: PredicateKind): Predicate {
  switch (kind) {
    case 'favorite':
    case 'has_location':
      return { kind, value: true };
    case 'rating_at_least':
      return { kind, value: 3 };
    case 'pick_state':
      return { kind, value: 'picked' };
    case 'color_label':
      return { kind, value: 'red' };
    case 'media_kind':
      return { kind, value: 'image' };
    case 'tag':
      return { kind, tagId: '' };
    case 'iso_range':
      return { kind, minimum: null, maximum: null };
    case 'captured_between':
      return { kind, startAt: null, endAt: null };
    default:
      return { kind, value: '' };
  }
}

// The JSON form: "kind" first, then the variant's members in their order.
export function predicateJson(p: Predicate): Record<string, unknown> {
  switch (p.kind) {
    case 'tag':
      return { kind: p.kind, tagId: p.tagId };
    case 'iso_range':
      return { kind: p.kind, minimum: p.minimum, maximum: p.maximum };
    case 'captured_between':
      return { kind: p.kind, startAt: p.startAt, endAt: p.endAt };
    default:
      return { kind: p.kind, value: p.value };
  }
}

export function definitionJson(d: SmartDefinition): { matchMode: MatchMode; predicates: Record<string, unknown>[]; sortOrder: SortOrder } {
  return { matchMode: d.matchMode, predicates: d.predicates.map(predicateJson), sortOrder: d.sortOrder };
}

// Reads a stored predicate back ("kind" anywhere, unknown members ignored, a
// missing or null bound absent); null for a form the builder cannot show.
export function readPredicate(value: unknown): Predicate | null {
  if (!value || typeof value !== 'object') return null;
  const o = value as Record<string, unknown>;
  const kind = o.kind as PredicateKind;
  const bound = (v: unknown) => (v === undefined || v === null ? null : v);
  switch (kind) {
    case 'favorite':
    case 'has_location':
      return typeof o.value === 'boolean' ? { kind, value: o.value } : null;
    case 'rating_at_least':
      return Number.isInteger(o.value) ? { kind, value: o.value as number } : null;
    case 'pick_state':
    case 'color_label':
    case 'media_kind':
    case 'camera_make':
    case 'camera_model':
    case 'lens_model':
    case 'metadata_text':
      return typeof o.value === 'string' ? ({ kind, value: o.value } as Predicate) : null;
    case 'tag':
      return typeof o.tagId === 'string' ? { kind, tagId: o.tagId } : null;
    case 'iso_range':
      return { kind, minimum: bound(o.minimum) as number | null, maximum: bound(o.maximum) as number | null };
    case 'captured_between':
      return { kind, startAt: bound(o.startAt) as string | null, endAt: bound(o.endAt) as string | null };
    default:
      return null;
  }
}

const CONTROL = /[\u0000-\u001f\u007f-\u009f]/u;
const scalarLength = (s: string) => [...s].length;

export type Problem =
  | 'ratingRange' | 'pickState' | 'labelLong' | 'labelControl' | 'mediaKind' | 'tagMissing'
  | 'textBlank' | 'textLong' | 'isoNone' | 'isoRange' | 'isoOrder' | 'datesNone' | 'datesBad' | 'datesOrder';

// What the catalog will refuse in one predicate, or null.
export function predicateProblem(p: Predicate): Problem | null {
  switch (p.kind) {
    case 'rating_at_least':
      return Number.isInteger(p.value) && p.value >= 0 && p.value <= 5 ? null : 'ratingRange';
    case 'pick_state':
      return ['unflagged', 'picked', 'rejected'].includes(p.value) ? null : 'pickState';
    case 'color_label':
      if (scalarLength(p.value) > 64) return 'labelLong';
      return CONTROL.test(p.value) ? 'labelControl' : null;
    case 'media_kind':
      return ['image', 'video', 'raw_image', 'live_zevir'].includes(p.value) ? null : 'mediaKind';
    case 'tag':
      return p.tagId ? null : 'tagMissing';
    case 'camera_make':
    case 'camera_model':
    case 'lens_model':
    case 'metadata_text': {
      const trimmed = p.value.trim();
      if (trimmed.length === 0) return 'textBlank';
      return scalarLength(trimmed) > 200 ? 'textLong' : null;
    }
    case 'iso_range': {
      if (p.minimum === null && p.maximum === null) return 'isoNone';
      for (const b of [p.minimum, p.maximum]) if (b !== null && (!Number.isInteger(b) || b < 0 || b > 2147483647)) return 'isoRange';
      return p.minimum !== null && p.maximum !== null && p.minimum > p.maximum ? 'isoOrder' : null;
    }
    case 'captured_between': {
      if (p.startAt === null && p.endAt === null) return 'datesNone';
      const start = p.startAt === null ? null : Date.parse(p.startAt);
      const end = p.endAt === null ? null : Date.parse(p.endAt);
      if ((start !== null && Number.isNaN(start)) || (end !== null && Number.isNaN(end))) return 'datesBad';
      return start !== null && end !== null && start >= end ? 'datesOrder' : null;
    }
    default:
      return null;
  }
}

// A calendar day from a date field as the start of that day in UTC (the
// timeline's times are capture wall-clock times carried as UTC).
export function dayStart(day: string): string | null {
  return /^\d{4}-\d{2}-\d{2}$/.test(day) ? `${day}T00:00:00Z` : null;
}

// The exclusive end of a range that includes the given last day.
export function dayAfter(day: string): string | null {
  if (!/^\d{4}-\d{2}-\d{2}$/.test(day)) return null;
  const d = new Date(`${day}T00:00:00Z`);
  d.setUTCDate(d.getUTCDate() + 1);
  return d.toISOString().replace('.000Z', 'Z');
}

// The day a stored start or exclusive end shows in a date field.
export function dayOf(at: string | null, exclusiveEnd = false): string {
  if (!at) return '';
  const t = Date.parse(at);
  if (Number.isNaN(t)) return '';
  return new Date(exclusiveEnd ? t - 1 : t).toISOString().slice(0, 10);
}

export function definitionProblem(d: SmartDefinition): 'count' | null {
  return d.predicates.length >= 1 && d.predicates.length <= MAX_PREDICATES ? null : 'count';
}
