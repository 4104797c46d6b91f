// Every text the interface shows, by key, per language. English is complete;
// another language falls back to English for a key it lacks.
import { locale } from './locale.svelte';
import { fr } from './catalogues/fr';
import { es } from './catalogues/es';
import { zh } from './catalogues/zh';

const en = {
  'app.title': 'Ambrisa',
  'signin.title': 'Connect to an Ambrisa server',
  'signin.endpoint': 'Server address',
  'signin.token': 'Access token',
  'signin.connect': 'Connect',
  'signin.connecting': 'Connecting…',
  'signin.signOut': 'Sign out',
  'signin.hint': 'The token is the server\'s AMBRISA_API_TOKEN. It is kept for this browser tab only.',
  'startup.failedTitle': 'The local back end did not start',
  'startup.failedHelp': 'Ambrisa needs its local back end to show your library. Resolve the problem below, then restart Ambrisa.',
  'startup.retry': 'Try again',
  'startup.loading': 'Opening your library…',
  'empty.title': 'Your library is empty',
  'empty.body': 'Add a folder of photos and videos. Ambrisa reads them where they are and never changes the originals.',
  'empty.addFolder': 'Add a folder…',
  'nav.all': 'All photos',
  'nav.favorites': 'Favourites',
  'nav.rated': 'Rated',
  'nav.picks': 'Picks',
  'nav.rejects': 'Rejects',
  'nav.archive': 'Archive',
  'nav.trash': 'Trash',
  'nav.problems': 'Problems',
  'nav.jobs': 'Jobs',
  'nav.addFolder': 'Add folder…',
  'sort.label': 'Sort',
  'sort.captured': 'Date taken',
  'sort.created': 'Date added',
  'sort.name': 'File name',
  'sort.rating': 'Rating',
  'sort.size': 'File size',
  'sort.asc': 'Oldest first',
  'sort.desc': 'Newest first',
  'filter.kind': 'Kind',
  'filter.any': 'Photos and videos',
  'filter.photos': 'Photos only',
  'filter.videos': 'Videos only',
  'grid.count': '{count} items',
  'grid.countOne': '1 item',
  'grid.loading': 'Loading…',
  'grid.none': 'Nothing here yet.',
  'grid.undated': 'No date',
  'grid.failedPage': 'This part of the timeline could not be loaded: {message}',
  'grid.retry': 'Retry',
  'folder.prompt': 'Folder to add (a full path on the machine that runs the back end):',
  'folder.added': 'Added {count} folder(s); scanning has started.',
  'import.title': 'Importing',
  'import.found': '{count} files found',
  'import.counting': 'Counting files…',
  'import.hashed': '{count} read',
  'import.thumbnails': '{ready} of {total} thumbnails made',
  'import.failed': '{count} failed',
  'import.eta': 'About {minutes} min left',
  'import.etaSoon': 'Less than a minute left',
  'import.done': 'All caught up',
  'import.bottleneck': 'Waiting mostly on: {label}',
  'jobs.title': 'Background work',
  'jobs.running': 'Running',
  'jobs.queued': 'Queued',
  'jobs.paused': 'Paused',
  'jobs.failed': 'Failed',
  'jobs.none': 'No background work.',
  'jobs.pause': 'Pause',
  'jobs.resume': 'Resume',
  'jobs.cancel': 'Cancel',
  'jobs.retry': 'Scan again',
  'jobs.cancelAll': 'Cancel all',
  'jobs.attempts': 'attempt {count}',
  'jobs.close': 'Close',
  'viewer.close': 'Close',
  'viewer.prev': 'Previous',
  'viewer.next': 'Next',
  'viewer.info': 'Info',
  'viewer.zoom': 'Zoom',
  'viewer.loadingOriginal': 'Loading the original…',
  'viewer.noPreview': 'No preview yet; it is being made.',
  'viewer.motionPlay': '▶ Motion',
  'viewer.motionStop': '■ Still',
  'viewer.motionKey': 'Play the motion (M)',
  'inspector.camera': 'Camera',
  'inspector.lens': 'Lens',
  'inspector.exposure': 'Exposure',
  'inspector.dimensions': 'Dimensions',
  'inspector.captured': 'Taken',
  'inspector.place': 'Place',
  'inspector.source': 'Source',
  'inspector.kind': 'Kind',
  'inspector.duration': 'Duration',
  'inspector.rating': 'Rating',
  'inspector.label': 'Label',
  'inspector.pick': 'Flag',
  'inspector.motionUnknown': 'Whether this photo moves is not known: {message}',
  'pick.picked': 'Pick',
  'pick.rejected': 'Reject',
  'pick.unflagged': 'Unflagged',
  'batch.selected': '{count} selected',
  'batch.clear': 'Clear',
  'batch.favorite': 'Favourite',
  'batch.archive': 'Archive',
  'batch.unarchive': 'Unarchive',
  'batch.trash': 'Move to trash',
  'batch.restore': 'Restore',
  'batch.progress': 'Applying… {done} of {total}',
  'batch.applied': '{what}: {changed} of {count} changed.',
  'batch.partial': 'Stopped after {done} of {total}: {message}',
  'batch.undone': 'Undone: {what} ({count}).',
  'batch.undoConflicts': '{count} could not be restored because they changed since.',
  'batch.nothingToUndo': 'Nothing to undo.',
  'batch.restored': '{count} restored from the trash.',
  'change.rating': 'Rating {value}',
  'change.pick': 'Flag: {value}',
  'change.label': 'Label {value}',
  'change.favorite': 'Favourite',
  'change.unfavorite': 'Not favourite',
  'change.archive': 'Archive',
  'change.unarchive': 'Unarchive',
  'change.trash': 'Move to trash',
  'label.red': 'Red',
  'label.yellow': 'Yellow',
  'label.green': 'Green',
  'label.blue': 'Blue',
  'label.none': 'None',
  'error.title': 'Something went wrong',
  'error.dismiss': 'Dismiss',
  'keys.hint': '0–5 rate · P pick · X reject · U unflag · 6–9 label · F favourite · Del trash · Ctrl+Z undo · M motion',
} as const;

export type MessageKey = keyof typeof en;
export const englishCatalogue: Readonly<Record<MessageKey, string>> = en;
export type Catalogue = Partial<Record<MessageKey, string>>;

// The languages the interface speaks: the desktop's tray menu has the same four.
const catalogues: Record<string, Catalogue> = { en, fr, es, zh };
export const LANGUAGE_NAMES: Record<string, string> = { en: 'English', fr: 'Français', es: 'Español', zh: '中文' };
const listeners = new Set<() => void>();

export function languages(): string[] {
  return Object.keys(catalogues);
}

export function currentLanguage(): string {
  return locale.code;
}

export function setLanguage(next: string): boolean {
  if (!(next in catalogues)) return false;
  if (locale.code === next) return true;
  locale.code = next;
  for (const fn of listeners) fn();
  return true;
}

// The first of the user's preferred languages (BCP 47 tags, best first) the
// interface speaks, by its primary subtag; English otherwise.
export function pickLanguage(preferred: readonly string[]): string {
  for (const tag of preferred) {
    const primary = tag.trim().toLowerCase().split(/[-_]/)[0];
    if (primary in catalogues) return primary;
  }
  return 'en';
}

export function onLanguageChange(fn: () => void): () => void {
  listeners.add(fn);
  return () => listeners.delete(fn);
}

export function format(template: string, params: Record<string, string | number> = {}): string {
  return template.replace(/\{(\w+)\}/g, (whole, name: string) => (name in params ? String(params[name]) : whole));
}

export function t(key: MessageKey, params?: Record<string, string | number>): string {
  const template = catalogues[locale.code]?.[key] ?? en[key];
  return format(template, params);
}

export function monthLabel(key: string): string {
  const [y, m] = key.split('-').map(Number);
  if (!y || !m) return key;
  return new Date(Date.UTC(y, m - 1, 1)).toLocaleDateString(locale.code, { month: 'long', year: 'numeric', timeZone: 'UTC' });
}

export function dayLabel(key: string): string {
  if (key === 'undated') return t('grid.undated');
  const [y, m, d] = key.split('-').map(Number);
  if (!y || !m || !d) return key;
  return new Date(Date.UTC(y, m - 1, d)).toLocaleDateString(locale.code, {
    weekday: 'short',
    day: 'numeric',
    month: 'short',
    year: 'numeric',
    timeZone: 'UTC',
  });
}
