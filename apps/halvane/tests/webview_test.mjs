// The real web view under Xvfb, driven through WebKitGTK's own WebDriver:
// the page comes from ambrisa:, invoke round-trips, an unknown command is
// rejected; the web UI's own screens: the grid shows the scanned photo's
// thumbnail, "Add folder" goes through the folder chooser to import_libraries
// and shows its answer, the viewer opens on the preview, a rating key reaches
// the catalog; the viewer plays an MP4 clip and an MPEG-TS clip (from its
// playback copy when the view cannot read it), the devices screen says what
// is connected, and the print dialog prepares a page the desktop writes;
// then a thumbnail <img> loads from the scheme, a <video> plays
// and seeks through the loopback listener, a request without the token is
// refused, and screenshots of the window are kept.
//   node webview_test.mjs   (HALVANE, ARTIFACT_DIR in the environment)
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checks, freePort, sleep, startXvfb, stopLeftCluster, webdriver } from './webdriver_support.mjs';

const halvane = process.env.HALVANE;
const artifacts = process.env.ARTIFACT_DIR ?? os.tmpdir();
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'halvane-webview-'));
// Run as root, the private cluster runs as its own system user, which must pass through.
fs.chmodSync(root, 0o711);
const children = [];
const { check, run, failures } = checks();
let driver = '';

function start(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.stdout.on('data', (d) => process.stdout.write(`[${path.basename(program)}] ${d}`));
  child.stderr.on('data', (d) => process.stdout.write(`[${path.basename(program)}] ${d}`));
  children.push(child);
  return child;
}

async function main() {
  const library = path.join(root, 'library');
  fs.mkdirSync(library, { recursive: true });
  // The folder "Add folder" brings in: the test answers the folder chooser with it.
  const added = path.join(root, 'added');
  fs.mkdirSync(added, { recursive: true });
  execFileSync('vips', ['gaussnoise', path.join(added, 'added.jpg') + '[Q=85]', '300', '200']);
  // Fixtures made by the real tools: one photo and one short H.264 video.
  execFileSync('vips', ['gaussnoise', path.join(library, 'photo.jpg') + '[Q=85]', '320', '240']);
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc=size=160x120:rate=25:duration=3',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', path.join(library, 'clip.mp4')]);
  // A camcorder's kind of file: H.264 in an MPEG transport stream.
  execFileSync('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=160x120:rate=25:duration=3',
    '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-f', 'mpegts', path.join(library, 'camcorder.mts')]);

  const display = await startXvfb(children);
  const port = await freePort();
  const env = {
    ...process.env,
    DISPLAY: display,
    XDG_DATA_HOME: path.join(root, 'xdg-data'),
    XDG_CONFIG_HOME: path.join(root, 'xdg-config'),
    AMBRISA_DATA_ROOT: path.join(root, 'data'),
    AMBRISA_LIBRARY_ROOT: library,
    AMBRISA_BACKEND_TRACE_FILE: path.join(root, 'trace.log'),
    AMBRISA_AUTOMATION: '1',
    AMBRISA_AUTOMATION_FOLDERS: added,
  };
  delete env.WAYLAND_DISPLAY;
  start('WebKitWebDriver', [`--port=${port}`], env);
  const base = `http://127.0.0.1:${port}`;
  driver = base;
  for (let i = 0; i < 100; i += 1) {
    try {
      await fetch(`${base}/status`);
      break;
    } catch {
      await sleep(100);
    }
  }

  const session = await webdriver(base, 'POST', '/session', {
    capabilities: { alwaysMatch: { 'webkitgtk:browserOptions': { binary: halvane, args: [] } } },
  });
  const id = session.sessionId;
  const script = (source, args = []) => webdriver(base, 'POST', `/session/${id}/execute/sync`, { script: source, args });
  const asyncScript = (source, args = []) =>
    webdriver(base, 'POST', `/session/${id}/execute/async`, { script: source, args });
  await webdriver(base, 'POST', `/session/${id}/timeouts`, { script: 150000 });
  try {
    let url = '';
    for (let i = 0; i < 100 && !url.startsWith('ambrisa://'); i += 1) {
      url = await webdriver(base, 'GET', `/session/${id}/url`);
      if (!url.startsWith('ambrisa://')) await sleep(200);
    }
    check(url === 'ambrisa://ambrisa.localhost/index.html', `the page loads from ambrisa: (${url})`);

    const invoke = (name, args) =>
      asyncScript(
        'const done = arguments[arguments.length - 1];' +
          'globalThis.ambrisa.invoke(arguments[0], arguments[1]).then(' +
          '(value) => done({ ok: true, value }), (error) => done({ ok: false, message: error.message }));',
        [name, args],
      );
    const worker = await invoke('worker_status', {});
    check(worker.ok && ['starting', 'running', 'restarting'].includes(worker.value.state),
      `invoke round-trips (worker ${JSON.stringify(worker.value)})`);
    const unknown = await invoke('no_such_command', {});
    check(!unknown.ok && unknown.message === 'unknown command: no_such_command', `an unknown command is rejected (${unknown.message})`);
    const refused = await invoke('rapid_cancel_camera_capture', { jobId: 'x' });
    check(!refused.ok && refused.message.length > 0, `a bad argument is rejected (${refused.message})`);

    // The worker scans the library: wait for the three assets.
    let assets = [];
    for (let i = 0; i < 120 && assets.length < 3; i += 1) {
      const page = await invoke('timeline_page', { limit: 10 });
      assets = page.ok && Array.isArray(page.value) ? page.value : [];
      if (assets.length < 3) await sleep(1000);
    }
    check(assets.length === 3, `the library's three files became assets (${assets.length})`);
    const photo = assets.find((a) => a.identity.media_kind !== 'video')?.identity;
    const video = assets.find((a) => a.identity.media_kind === 'video' && a.sourcePath?.endsWith('.mp4'))?.identity;
    const stream = assets.find((a) => a.identity.media_kind === 'video' && a.sourcePath?.endsWith('.mts'))?.identity;

    if (photo) {
      await driveTheInterface({ id, script, invoke, photo: photo.asset_id,
        videos: [['the MP4 clip', video?.asset_id], ['the MPEG-TS clip', stream?.asset_id]] });
    }

    if (photo) {
      const loaded = await asyncScript(
        'const [id, done] = [arguments[0], arguments[arguments.length - 1]];' +
          'let tries = 0;' +
          'const attempt = () => { const img = new Image();' +
          ' img.onload = () => { document.body.appendChild(img); done({ width: img.naturalWidth, tries }); };' +
          ' img.onerror = () => { tries += 1; if (tries > 50) done({ width: 0, tries }); else setTimeout(attempt, 1000); };' +
          ' img.src = `ambrisa://ambrisa.localhost/thumbnail/${id}/grid?t=${tries}`; };' +
          'attempt();',
        [photo.asset_id],
      );
      check(loaded.width > 0, `a thumbnail <img> loads from the scheme (width ${loaded.width} after ${loaded.tries} misses)`);
    }

    const listener = await script('return globalThis.ambrisa.video;');
    check(listener && listener.baseUrl.startsWith('http://127.0.0.1:'), `the bridge names the video listener (${listener?.baseUrl})`);
    if (video && listener) {
      const played = await asyncScript(
        'const [id, done] = [arguments[0], arguments[arguments.length - 1]];' +
          'const v = document.createElement("video"); v.muted = true; v.preload = "auto";' +
          'v.src = globalThis.ambrisa.videoUrl("original", id); document.body.appendChild(v);' +
          'const fail = (why) => done({ played: false, why });' +
          'v.onerror = () => fail(`media error ${v.error && v.error.code}`);' +
          'setTimeout(() => fail("timed out"), 45000);' +
          'v.play().then(() => { const wait = () => { if (v.currentTime > 0.2) {' +
          '  v.onseeked = () => done({ played: true, seeked: v.currentTime });' +
          '  v.currentTime = 2.0; } else setTimeout(wait, 100); }; wait(); }, (e) => fail(String(e)));',
        [video.asset_id],
      );
      check(played.played === true && played.seeked >= 1.9, `a <video> plays and seeks through the listener (${JSON.stringify(played)})`);

      const target = `/original/${video.asset_id}`;
      const without = await fetch(`${listener.baseUrl}${target}`);
      check(without.status === 403, `a request without the token is refused (${without.status})`);
      const ranged = await fetch(`${listener.baseUrl}${target}?token=${listener.token}`, { headers: { range: 'bytes=0-99' } });
      check(ranged.status === 206 && ranged.headers.get('content-range')?.startsWith('bytes 0-99/'),
        `the listener answers Range requests (${ranged.status} ${ranged.headers.get('content-range')})`);
    }

    const shot = await webdriver(base, 'GET', `/session/${id}/screenshot`);
    const file = path.join(artifacts, 'halvane-window.png');
    fs.writeFileSync(file, Buffer.from(shot, 'base64'));
    check(fs.statSync(file).size > 1000, `a screenshot of the window is kept (${file})`);
  } finally {
    await webdriver(base, 'DELETE', `/session/${id}`).catch(() => {});
  }
}

// The web UI's screens in the real view: what a user sees and does first.
async function driveTheInterface({ id, script, invoke, photo, videos }) {
  const base = driver;
  await webdriver(base, 'POST', `/session/${id}/window/rect`, { width: 1280, height: 800 }).catch(() => {});
  // Waits from here with short synchronous checks rather than one long
  // asynchronous script: a loaded machine can starve the web process for a
  // while, and a script that stays pending meanwhile is what the driver gives
  // up on. A check the driver drops with an empty "unknown error" is asked again.
  const checkOnce = async (source, args) => {
    for (let attempt = 0; ; attempt += 1) {
      try {
        return await script(`try { return (${source})(...arguments); } catch (e) { return null; }`, args);
      } catch (error) {
        if (attempt >= 3 || !String(error.message).includes('"unknown error"')) throw error;
        console.log('  (the driver dropped a check; asking again)');
        await sleep(500);
      }
    }
  };
  const waitQuietly = async (source, args = [], timeout = 60000) => {
    const started = Date.now();
    let value = null;
    while (!(value = await checkOnce(source, args)) && Date.now() - started < timeout) await sleep(250);
    return value;
  };
  const waitFor = async (what, source, args = [], timeout = 60000) => {
    const value = await waitQuietly(source, args, timeout);
    check(value, what);
    if (!value) await shot(`halvane-ui-failed-${failures()}.png`);
    return value;
  };
  const clickTile = (asset, blur) => {
    const tile = document.querySelector(`[data-testid=grid] .tile[data-asset="${asset}"]`);
    if (!tile) return false;
    if (blur) document.activeElement?.blur();
    tile.click();
    return true;
  };
  const find = (css) => webdriver(base, 'POST', `/session/${id}/element`, { using: 'css selector', value: css });
  const click = async (css) => {
    const element = await find(css);
    await webdriver(base, 'POST', `/session/${id}/element/${Object.values(element)[0]}/click`, {});
  };
  const press = (key) =>
    webdriver(base, 'POST', `/session/${id}/actions`, {
      actions: [{ type: 'key', id: 'keyboard', actions: [{ type: 'keyDown', value: key }, { type: 'keyUp', value: key }] }],
    });
  const shot = async (name) => {
    const png = await webdriver(base, 'GET', `/session/${id}/screenshot`);
    fs.writeFileSync(path.join(artifacts, name), Buffer.from(png, 'base64'));
  };

  await waitFor('the interface shows its library screen',
    () => document.querySelector('nav[aria-label=Library]') && document.querySelector('[data-testid=count]')?.textContent);
  const shown = await waitFor('the grid shows the scanned photo\'s thumbnail from the scheme',
    (asset) => {
      const img = document.querySelector(`[data-testid=grid] .tile[data-asset="${asset}"] img[data-testid=thumb]`);
      return img && img.complete && img.naturalWidth > 0 ? asset : null;
    }, [photo], 90000);
  await shot('halvane-ui-grid.png');

  await click('[data-testid=add-folder]');
  const answer = await waitFor('"Add folder" goes through the folder chooser to import_libraries and shows its answer',
    () => [...document.querySelectorAll('[data-testid=notice]')].map((n) => n.textContent).find((t) => /Added 1 folder|import_libraries/.test(t)));
  console.log(`  import_libraries answered: ${answer}`);
  if (answer && answer.startsWith('Added')) {
    await waitFor('the added folder\'s photo shows in the grid',
      () => document.querySelectorAll('[data-testid=grid] img[data-testid=thumb]').length >= 2, [], 90000);
  }

  // The folder chooser's button keeps the focus after an import; Enter must
  // reach the grid's keys, not press that button again.
  // The grid redraws as the added folder's photos arrive: click the tile once it is there.
  // A redraw between the click and Enter can take the focus with the old
  // tile: click and press again until the viewer opens (three tries).
  const openViewer = async (asset, what) => {
    for (let attempt = 0; attempt < 3; attempt += 1) {
      await waitFor(`${what}'s tile can be clicked`, clickTile, [asset, true]);
      await press('\uE007'); // Enter opens the focused tile
      if (await waitQuietly((a) => document.querySelector('[data-testid=viewer]')?.dataset.asset === a, [asset], 15000)) return;
      console.log('  (Enter did not reach the grid; clicking the tile again)');
    }
  };

  if (shown) {
    await openViewer(shown, 'the photo');
    await waitFor('the viewer opens on the preview tier',
      () => { const img = document.querySelector('[data-testid=viewer] img[data-testid=preview]'); return img && img.complete && img.naturalWidth > 0; });
    await waitFor('the inspector shows the photo\'s dimensions',
      () => /×/.test(document.querySelector('[data-testid=inspector]')?.textContent ?? ''));
    await shot('halvane-ui-viewer.png');
    await press('3');
    let rating = null;
    for (let i = 0; i < 50 && rating !== 3; i += 1) {
      const page = await invoke('timeline_page', { limit: 500 });
      rating = page.ok ? page.value.find((a) => a.identity.asset_id === shown)?.rating : null;
      if (rating !== 3) await sleep(200);
    }
    check(rating === 3, `the rating key in the viewer reaches the catalog (rating ${rating})`);
    await press('\uE00C'); // Escape
    await waitFor('Escape closes the viewer', () => !document.querySelector('[data-testid=viewer]'));
  }

  // The selection goes into a new album through the bridge.
  if (shown) {
    await waitFor('the photo\'s tile can be selected', clickTile, [shown, false]);
    await click('[data-testid=add-to-album]');
    await script('const i = document.querySelector("[data-testid=add-to-filter]"); i.value = "Desk trip"; i.dispatchEvent(new Event("input", { bubbles: true }));');
    await click('[data-testid=add-to-create]');
    const added = await waitFor('a photo goes into a new album through the bridge',
      () => [...document.querySelectorAll('[data-testid=notice]')].map((n) => n.textContent).find((t) => /Added 1 to Desk trip|album/.test(t)));
    console.log(`  album answer: ${added}`);
    check(added && added.startsWith('Added 1 to Desk trip'), 'the album is made and holds the photo');
    if (await script('return Boolean(document.querySelector("[data-testid=add-to-dialog]"));')) await press('\uE00C');
  }

  // The organising screens answer through the bridge: a list, or the command's own text.
  await click('button[data-screen=albums]');
  await waitFor('the albums screen shows its list or the command\'s answer',
    () => document.querySelector('[data-testid=album-list] [data-album], [data-testid=albums-error], [data-testid=albums-screen] p.dim'));
  // The language reaches every text, and the tray through desktop_set_language.
  await click('button[data-screen=settings]');
  await script('const s = document.querySelector("[data-testid=language]"); s.value = "fr"; s.dispatchEvent(new Event("change", { bubbles: true }));');
  await waitFor('the interface switches to French', () => document.querySelector('button[data-view=trash]')?.textContent.includes('Corbeille'));
  const tray = await script('return document.querySelector("[data-testid=tray-language-error]")?.textContent ?? null;');
  console.log(`  desktop_set_language answered: ${tray ?? 'ok'}`);
  await shot('halvane-ui-settings.png');
  await script('const s = document.querySelector("[data-testid=language]"); s.value = "en"; s.dispatchEvent(new Event("change", { bubbles: true }));');
  await waitFor('and back to English', () => document.querySelector('button[data-view=trash]')?.textContent.includes('Trash'));

  // Videos play in the viewer and seek. The web view may not read a transport
  // stream: then the viewer plays the desktop's WebM playback copy.
  await click('button[data-view=timeline]');
  for (const [what, asset] of videos) {
    if (!asset) continue;
    await openViewer(asset, what);
    const playing = await waitFor(`the viewer plays ${what}`, (a) => {
      const v = document.querySelector(`[data-testid=viewer][data-asset="${a}"] video[data-testid=video]`);
      if (!v) return null;
      if (v.paused && !v.ended) {
        v.muted = true;
        v.play().catch(() => {});
      }
      return v.currentTime > 0.3 ? { copy: v.dataset.copy === 'true', src: v.currentSrc.replace(/token=[^&]+/, 'token=…') } : null;
    }, [asset], 120000);
    console.log(`  ${what} played ${playing?.copy ? 'from its playback copy' : 'from its original'} (${playing?.src})`);
    if (playing) {
      await script('const v = document.querySelector("[data-testid=viewer] video[data-testid=video]"); v.pause(); v.currentTime = 1.5;');
      await waitFor(`${what} seeks in the viewer`, () => {
        const v = document.querySelector('[data-testid=viewer] video[data-testid=video]');
        return v && !v.seeking && v.currentTime >= 1.45;
      });
    }
    await shot(`halvane-ui-video-${videos.findIndex(([w]) => w === what)}.png`);
    await press('\uE00C');
    await waitFor('Escape closes the viewer', () => !document.querySelector('[data-testid=viewer]'));
  }

  // The devices screen: the cameras and phones the computer sees, or plainly that there are none.
  await click('button[data-screen=devices]');
  const devices = await waitFor('the devices screen lists what is connected or says nothing is',
    () => document.querySelector('[data-testid=devices-none]')?.textContent
      || (document.querySelector('[data-camera], [data-testid=device-import]') && 'a device is listed')
      || document.querySelector('[data-testid=cameras-error], [data-testid=portable-error]')?.textContent);
  console.log(`  devices: ${devices}`);
  if (await script('return Boolean(document.querySelector("[data-testid=devices-none]"));')) {
    check(/No camera or phone is connected/.test(devices), 'with nothing connected the screen says what to do');
  }
  await shot('halvane-ui-devices.png');

  // The print dialog: the page size it shows, a page the desktop prepares
  // (a TIFF of that size in its print-pages folder), then the printer's answer.
  if (shown) {
    await click('button[data-view=timeline]');
    await openViewer(shown, 'the photo');
    await click('[data-testid=viewer-print]');
    const size = await waitFor('the print dialog shows the page it will make',
      () => document.querySelector('[data-testid=print-dialog] [data-testid=print-size]')?.textContent);
    check(size?.startsWith('Page of 2480 × 3508 pixels'), `an A4 page at 300 dpi is 2480 × 3508 pixels (${size})`);
    await click('[data-testid=print-prepare]');
    const prepared = await waitFor('the page is prepared',
      () => document.querySelector('[data-testid=print-outcome]')?.textContent
        || document.querySelector('[data-testid=print-failures]')?.textContent, [], 90000);
    check(prepared === '1 of 1 pages prepared, ready to print.', `the desktop prepares the page (${prepared})`);
    const pages = [];
    const walk = (dir) => {
      for (const entry of fs.readdirSync(dir, { withFileTypes: true })) {
        const full = path.join(dir, entry.name);
        if (entry.isDirectory()) walk(full);
        else if (path.basename(dir) === 'print-pages' && entry.name.endsWith('.tif')) pages.push(full);
      }
    };
    walk(root);
    const header = pages.length === 1 ? execFileSync('vipsheader', [pages[0]]).toString() : '';
    check(/2480x3508/.test(header), `the prepared page is a 2480 × 3508 TIFF in the print-pages folder (${pages.length}: ${header.trim()})`);
    await click('[data-testid=print-submit]');
    const sent = await waitFor('the printer answers',
      () => { const t = document.querySelector('[data-testid=print-outcome]')?.textContent; return t && t.startsWith('Sent') ? t + ' ' + (document.querySelector('[data-testid=print-failures]')?.textContent ?? '') : null; }, [], 60000);
    console.log(`  print: ${sent}`);
    await shot('halvane-ui-print.png');
    await press('\uE00C');
    await waitFor('Escape closes the print dialog', () => !document.querySelector('[data-testid=print-dialog]'));
    await press('\uE00C');
  }
}

async function cleanUp() {
  for (const child of children.reverse()) child.kill('SIGTERM');
  await sleep(1000);
  await stopLeftCluster(path.join(root, 'data', 'postgresql', 'data', 'postmaster.pid'));
  fs.rmSync(root, { recursive: true, force: true });
}

run(main, cleanUp);
