import { describe, expect, it } from 'vitest';
import { captureFromCamera, destinationNames, deviceFileName, importFromDevice, type CameraImportProgress } from '../../src/lib/cameraImport';
import { createBridgeTransport } from '../../src/lib/transport';

// A phone as the desktop's commands show it: its objects, their names, and
// the transfers the page asks for.
function phone(objects: Record<string, string | null>, refuse: Record<string, string> = {}) {
  const sent: [string, Record<string, unknown>][] = [];
  const invoke = async (cmd: string, args: Record<string, unknown>) => {
    sent.push([cmd, args]);
    if (cmd === 'rapid_wpd_object_ids') return Object.keys(objects);
    if (cmd === 'rapid_wpd_object_metadata') return { objectId: args.objectId, originalFileName: objects[args.objectId as string], formatGuid: null };
    if (cmd === 'rapid_wpd_transfer_object') {
      const message = refuse[args.objectId as string];
      if (message) throw new Error(message);
      return { path: args.destinationPath };
    }
    if (cmd === 'import_libraries') return [{ libraryId: 'l' }];
    throw new Error(`unexpected ${cmd}`);
  };
  return { transport: createBridgeTransport(Object.assign(new EventTarget(), { ambrisa: { invoke } })), sent };
}

describe('camera import', () => {
  it.each([
    ['IMG_0001.JPG', 'IMG_0001.JPG'],
    ['DCIM/100APPLE/IMG_0002.HEIC', 'IMG_0002.HEIC'],
    ['..\\..\\evil.jpg', 'evil.jpg'],
    ['../', null],
    ['..', null],
    ['a\u0000b\n.jpg', 'ab.jpg'],
    ['   ', null],
    [null, null],
  ])('the device name %j is written as %j', (name, want) => {
    expect(deviceFileName(name)).toBe(want);
  });

  it('gives objects sharing a name their own files, and a nameless one its id', () => {
    expect(destinationNames([
      { objectId: 'o1', originalFileName: 'IMG_1.JPG' },
      { objectId: 'o2', originalFileName: 'img_1.jpg' },
      { objectId: 'o3', originalFileName: 'IMG_1.JPG' },
      { objectId: 'o4', originalFileName: null },
      { objectId: '..', originalFileName: '/' },
    ])).toEqual(['IMG_1.JPG', 'img_1-2.jpg', 'IMG_1-3.JPG', 'o4', 'object-5']);
  });

  it('copies every object into the folder with progress, lists a refusal, and adds the folder', async () => {
    const { transport, sent } = phone({ a: 'IMG_1.JPG', b: 'IMG_2.JPG', c: 'IMG_3.JPG' }, { b: 'WPD device open failed: the device is not connected' });
    const seen: CameraImportProgress[] = [];
    const out = await importFromDevice(transport, 'phone-1', '/photos/phone/', (p) => seen.push(p));
    expect(out).toMatchObject({ done: 3, total: 3, copied: 2, current: null, failures: [{ name: 'IMG_2.JPG', message: 'WPD device open failed: the device is not connected' }] });
    expect(seen.map((p) => [p.done, p.current])).toEqual([[0, null], [0, 'IMG_1.JPG'], [1, 'IMG_2.JPG'], [2, 'IMG_3.JPG'], [3, null]]);
    expect(sent.filter(([c]) => c === 'rapid_wpd_transfer_object').map(([, a]) => a.destinationPath)).toEqual(['/photos/phone/IMG_1.JPG', '/photos/phone/IMG_2.JPG', '/photos/phone/IMG_3.JPG']);
    expect(sent.at(-1)).toEqual(['import_libraries', { paths: ['/photos/phone/'] }]);
  });

  it('stops when asked and adds nothing when no file arrived', async () => {
    const { transport, sent } = phone({ a: 'IMG_1.JPG', b: 'IMG_2.JPG' });
    let transfers = 0;
    const out = await importFromDevice(transport, 'phone-1', '/photos', () => {}, () => transfers++ > 0);
    expect(out.done).toBe(0);
    expect(sent.some(([c]) => c === 'import_libraries')).toBe(false);
  });

  it('an empty device copies nothing and says so through its counts', async () => {
    const { transport, sent } = phone({});
    expect(await importFromDevice(transport, 'phone-1', '/photos', () => {})).toMatchObject({ total: 0, copied: 0 });
    expect(sent.map(([c]) => c)).toEqual(['rapid_wpd_object_ids']);
  });
});

describe('still-camera pictures', () => {
  function camera(refusal: string | null) {
    const sent: [string, Record<string, unknown>][] = [];
    const invoke = async (cmd: string, args: Record<string, unknown>) => {
      sent.push([cmd, args]);
      if (cmd === 'rapid_camera_shutter' || cmd === 'rapid_camera_capture') {
        if (refusal) throw new Error(refusal);
        return { path: `${args.destinationDirectory}/camera-1.jpg`, outputBlob: 'b'.repeat(64) };
      }
      if (cmd === 'import_libraries') return [{ libraryId: 'l' }];
      throw new Error(`unexpected ${cmd}`);
    };
    return { transport: createBridgeTransport(Object.assign(new EventTarget(), { ambrisa: { invoke } })), sent };
  }

  it.each([
    ['shutter', 'rapid_camera_shutter'],
    ['first', 'rapid_camera_capture'],
  ] as const)('a %s picture goes into the folder through %s, and the folder joins the library', async (mode, command) => {
    const { transport, sent } = camera(null);
    const file = await captureFromCamera(transport, 'Canon EOS@usb:001,004', '/photos/tethered', mode);
    expect(file.path).toBe('/photos/tethered/camera-1.jpg');
    expect(sent).toEqual([
      [command, { deviceId: 'Canon EOS@usb:001,004', destinationDirectory: '/photos/tethered' }],
      ['import_libraries', { paths: ['/photos/tethered'] }],
    ]);
  });

  it('a refused capture gives the desktop\'s text and adds nothing', async () => {
    const { transport, sent } = camera('WIA device does not expose a remote shutter command');
    await expect(captureFromCamera(transport, 'cam', '/photos', 'shutter')).rejects.toThrow('WIA device does not expose a remote shutter command');
    expect(sent.map(([c]) => c)).toEqual(['rapid_camera_shutter']);
  });
});
