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
  'nav.organise': 'Organise',
  'nav.albums': 'Albums',
  'nav.smart': 'Smart albums',
  'nav.tags': 'Tags',
  'nav.collections': 'Collections',
  'nav.stacks': 'Stacks',
  'nav.pairs': 'Pairs and groups',
  'nav.settings': 'Settings',
  'common.cancel': 'Cancel',
  'common.yes': 'Yes',
  'common.no': 'No',
  'albums.title': 'Albums',
  'albums.search': 'Find an album',
  'albums.newTitle': 'New album title',
  'albums.create': 'Create',
  'albums.created': 'Album “{title}” created.',
  'albums.unchanged': 'The album already has that title.',
  'albums.deleted': 'Album “{title}” deleted; its photos stay in the library.',
  'albums.gone': 'That album no longer exists.',
  'albums.rename': 'Rename',
  'albums.delete': 'Delete',
  'albums.confirmDelete': 'Delete the album “{title}”? Its photos stay in your library.',
  'albums.none': 'No albums yet. Select photos and choose “Album…”, or create one here.',
  'albums.noMatch': 'No album matches.',
  'tags.title': 'Tags',
  'tags.search': 'Find a tag',
  'tags.newPath': 'New tag, e.g. travel/italy',
  'tags.create': 'Create',
  'tags.created': 'Tag {path} created.',
  'tags.badPath': 'A tag path needs non-empty parts separated by “/”.',
  'tags.none': 'No tags yet.',
  'tags.noMatch': 'No tag matches.',
  'tags.expand': 'Expand',
  'tags.collapse': 'Collapse',
  'smart.title': 'Smart albums',
  'smart.new': 'New smart album',
  'smart.none': 'No smart albums yet. A smart album keeps every photo that fits its rules.',
  'smart.titlePlaceholder': 'Smart album title',
  'smart.match': 'Photos that match',
  'smart.match.all': 'all rules',
  'smart.match.any': 'any rule',
  'smart.sort': 'Order',
  'smart.sort.timeline_desc': 'Newest first',
  'smart.sort.timeline_asc': 'Oldest first',
  'smart.sort.rating_desc': 'Highest rated first',
  'smart.kind': 'Rule',
  'smart.addRule': 'Add a rule',
  'smart.removeRule': 'Remove the rule',
  'smart.chooseTag': 'Choose a tag…',
  'smart.min': 'from',
  'smart.max': 'to',
  'smart.from': 'From',
  'smart.to': 'To (inclusive)',
  'smart.preview': 'Preview',
  'smart.save': 'Save',
  'smart.saved': 'Smart album “{title}” saved.',
  'smart.edit': 'Edit',
  'predicate.favorite': 'Favourite',
  'predicate.rating_at_least': 'Rating at least',
  'predicate.pick_state': 'Flag',
  'predicate.color_label': 'Colour label',
  'predicate.media_kind': 'Kind',
  'predicate.tag': 'Tag (and below)',
  'predicate.camera_make': 'Camera make',
  'predicate.camera_model': 'Camera model',
  'predicate.lens_model': 'Lens',
  'predicate.iso_range': 'ISO between',
  'predicate.captured_between': 'Taken between',
  'predicate.has_location': 'Has a place',
  'predicate.metadata_text': 'Text in metadata',
  'media.image': 'Photo',
  'media.video': 'Video',
  'media.raw_image': 'RAW photo',
  'media.live_zevir': 'Live photo',
  'problem.ratingRange': 'A rating is from 0 to 5.',
  'problem.pickState': 'Choose a flag.',
  'problem.labelLong': 'A colour label has at most 64 characters.',
  'problem.labelControl': 'A colour label cannot hold control characters.',
  'problem.mediaKind': 'Choose a kind.',
  'problem.tagMissing': 'Choose a tag.',
  'problem.textBlank': 'Type the text to match.',
  'problem.textLong': 'The text has at most 200 characters.',
  'problem.isoNone': 'Give a lowest or a highest ISO.',
  'problem.isoRange': 'An ISO value is a whole number up to 2147483647.',
  'problem.isoOrder': 'The lowest ISO must not be above the highest.',
  'problem.datesNone': 'Give a first or a last day.',
  'problem.datesBad': 'A day is not a valid date.',
  'problem.datesOrder': 'The first day must come before the last.',
  'problem.count': 'A smart album has 1 to 12 rules.',
  'collections.title': 'Collections',
  'collections.newTitle': 'New collection title',
  'collections.none': 'No collections yet.',
  'collections.noSpace': 'The library\'s space is not known yet, so collections cannot be listed.',
  'collections.reloaded': 'It was changed elsewhere; it has been read again, so check it and repeat your change.',
  'collections.notDeleted': 'The collection was not deleted.',
  'collections.loadAll': 'Scroll to the end of the collection before reordering it.',
  'stacks.title': 'Stacks',
  'stacks.none': 'No stacks yet. Select photos and choose “Stack”.',
  'stacks.one': 'Stack of {count}',
  'stacks.unstack': 'Unstack',
  'stacks.created': 'Stacked {count} photos.',
  'stacks.primarySet': 'The stack now shows this photo on top.',
  'stacks.primaryNotSet': 'That photo is not in this stack.',
  'pairs.title': 'Pairs and groups',
  'pairs.suggested': 'Suggested pairs',
  'pairs.noneSuggested': 'No pairs waiting to be confirmed.',
  'pairs.groups': 'Groups',
  'pairs.noneGroups': 'No groups yet.',
  'pairs.confirm': 'Confirm',
  'pairs.confirmed': 'Paired {path}.',
  'pairs.missing': 'A file of this pair is missing.',
  'pairs.kind.raw_jpeg': 'RAW + JPEG',
  'pairs.kind.live_zevir': 'Live photo',
  'pairs.kind.motion_zevir': 'Motion photo',
  'list.back': 'Back',
  'list.removed': 'Removed {count} from {title}.',
  'list.reorderHint': 'Drag, or [ and ], to reorder',
  'batch.toAlbum': 'Album…',
  'batch.toTag': 'Tag…',
  'batch.toCollection': 'Collection…',
  'batch.stack': 'Stack',
  'batch.removeFromList': 'Remove from here',
  'batch.primary': 'Show on top',
  'addTo.album': 'Add {count} to an album',
  'addTo.tag': 'Tag {count}',
  'addTo.collection': 'Add {count} to a collection',
  'addTo.placeholder': 'Type to find, or a new title',
  'addTo.tagPlaceholder': 'Type to find, or a new path like travel/italy',
  'addTo.createNew': 'New',
  'addTo.added': 'Added {count} to {title}.',
  'settings.title': 'Settings',
  'settings.language': 'Language',
  'settings.trayLanguage': 'The tray menu keeps its language: {message}',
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
