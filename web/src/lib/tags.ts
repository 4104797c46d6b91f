// Tags are slash-separated paths; the tree shows every level, also the ones
// that were never made as tags themselves (travel when only travel/italy exists).
import type { TagSummary } from './records';

const WHITE = /^[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+|[\s\u0085\u00a0\u1680\u2000-\u200a\u2028\u2029\u202f\u205f\u3000]+$/gu;
const trim = (s: string) => s.replace(WHITE, '');

// The stored form of a typed path, as the catalog makes it; null when a
// segment is empty (the catalog refuses it).
export function normaliseTagPath(text: string): string | null {
  const outer = trim(text).replace(/^\/+/, '').replace(/\/+$/, '');
  const segments = outer.split('/').map(trim);
  if (segments.some((s) => s.length === 0)) return null;
  return segments.join('/');
}

export interface TagNode {
  name: string; // the last segment
  path: string; // the full path
  tag: TagSummary | null; // null for a level that is not a tag itself
  children: TagNode[];
  depth: number;
}

export function buildTagTree(tags: readonly TagSummary[]): TagNode[] {
  const roots: TagNode[] = [];
  const byPath = new Map<string, TagNode>();
  const sorted = [...tags].sort((a, b) => (a.path < b.path ? -1 : a.path > b.path ? 1 : 0));
  for (const tag of sorted) {
    const segments = tag.path.split('/');
    let siblings = roots;
    for (let i = 0; i < segments.length; i++) {
      const path = segments.slice(0, i + 1).join('/');
      let node = byPath.get(path);
      if (!node) {
        node = { name: segments[i], path, tag: null, children: [], depth: i };
        byPath.set(path, node);
        siblings.push(node);
      }
      if (i === segments.length - 1) node.tag = tag;
      siblings = node.children;
    }
  }
  return roots;
}

// The rows of the tree as shown: children of collapsed nodes are left out.
export function visibleTagRows(roots: readonly TagNode[], expanded: ReadonlySet<string>): TagNode[] {
  const out: TagNode[] = [];
  const walk = (nodes: readonly TagNode[]) => {
    for (const node of nodes) {
      out.push(node);
      if (node.children.length > 0 && expanded.has(node.path)) walk(node.children);
    }
  };
  walk(roots);
  return out;
}
