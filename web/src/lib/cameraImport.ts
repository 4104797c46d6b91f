// Copying the photos of a connected camera or phone into a folder of the
// library, one object at a time with progress, then adding that folder so the
// worker reads them. The device's own file names are outside input: only a
// plain name is ever joined to the folder.
import { errorMessage } from './errors';
import type { Transport } from './transport';

export interface DeviceObject {
  objectId: string;
  originalFileName: string | null;
  formatGuid?: string | null;
}

export interface CameraImportProgress {
  done: number;
  total: number;
  copied: number;
  current: string | null;
  failures: { name: string; message: string }[];
}

// A file name the device gives, made safe to join to the folder: no folder
// parts, no control characters, never "." or "..". Null when nothing is left.
export function deviceFileName(name: string | null | undefined): string | null {
  if (typeof name !== 'string') return null;
  const last = name.split(/[/\\]/).pop() ?? '';
  const plain = last.replace(/[\u0000-\u001f\u007f]/g, '').trim();
  if (plain === '' || plain === '.' || plain === '..') return null;
  return plain;
}

// The name to write each object under: its own name, else its id, with a
// counter before the extension when two objects share one.
export function destinationNames(objects: readonly DeviceObject[]): string[] {
  const used = new Set<string>();
  return objects.map((o, i) => {
    const base = deviceFileName(o.originalFileName) ?? deviceFileName(o.objectId) ?? `object-${i + 1}`;
    const dot = base.lastIndexOf('.');
    const [stem, ext] = dot > 0 ? [base.slice(0, dot), base.slice(dot)] : [base, ''];
    let name = base;
    for (let n = 2; used.has(name.toLowerCase()); n++) name = `${stem}-${n}${ext}`;
    used.add(name.toLowerCase());
    return name;
  });
}

export function joinPath(folder: string, name: string): string {
  return folder.endsWith('/') || folder.endsWith('\\') ? folder + name : `${folder}/${name}`;
}

// Copies every object of the device into the folder. A failed object is
// listed with the back end's text and the rest go on; stopping keeps what was
// copied. The folder is added to the library when at least one file arrived.
export async function importFromDevice(
  transport: Transport,
  deviceId: string,
  folder: string,
  onprogress: (p: CameraImportProgress) => void,
  stopped: () => boolean = () => false,
): Promise<CameraImportProgress> {
  const ids = (await transport.invoke<string[] | null>('rapid_wpd_object_ids', { deviceId })) ?? [];
  const progress: CameraImportProgress = { done: 0, total: ids.length, copied: 0, current: null, failures: [] };
  onprogress({ ...progress });
  const objects: DeviceObject[] = [];
  for (const objectId of ids) {
    if (stopped()) break;
    try {
      objects.push((await transport.invoke<DeviceObject>('rapid_wpd_object_metadata', { deviceId, objectId })) ?? { objectId, originalFileName: null });
    } catch {
      objects.push({ objectId, originalFileName: null });
    }
  }
  const names = destinationNames(objects);
  for (let i = 0; i < objects.length && !stopped(); i++) {
    progress.current = names[i];
    onprogress({ ...progress, failures: [...progress.failures] });
    try {
      await transport.invoke('rapid_wpd_transfer_object', { deviceId, objectId: objects[i].objectId, destinationPath: joinPath(folder, names[i]) });
      progress.copied++;
    } catch (error) {
      progress.failures.push({ name: names[i], message: errorMessage(error) });
    }
    progress.done++;
  }
  progress.current = null;
  if (progress.copied > 0) await transport.invoke('import_libraries', { paths: [folder] });
  onprogress({ ...progress, failures: [...progress.failures] });
  return progress;
}

export interface CapturedFile {
  path: string;
  outputBlob: string;
}

// A still camera's picture into the folder: a new one taken with its shutter,
// or the first one it holds copied. The desktop names the new file; the
// folder then joins the library so the worker reads it.
export async function captureFromCamera(
  transport: Transport,
  deviceId: string,
  folder: string,
  mode: 'shutter' | 'first',
): Promise<CapturedFile> {
  const command = mode === 'shutter' ? 'rapid_camera_shutter' : 'rapid_camera_capture';
  const file = await transport.invoke<CapturedFile>(command, { deviceId, destinationDirectory: folder });
  await transport.invoke('import_libraries', { paths: [folder] });
  return file;
}
