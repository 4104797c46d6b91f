// End to end in Chromium: the built interface in Vite's preview against a real
// corbrin and tessit over a catalog filled by ingesting photos and a short
// video this test makes. Screenshots are kept in AMBRISA_WEB_ARTIFACTS.
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { bringUp, launchChromium, run, until, API_TOKEN, required } from './harness.mjs';

const artifacts = required('AMBRISA_WEB_ARTIFACTS');
rmSync(artifacts, { recursive: true, force: true });
mkdirSync(artifacts, { recursive: true });

// Photos on three days of two months, one of them a portrait, and a video.
function makeMedia(folder) {
  mkdirSync(folder, { recursive: true });
  const photos = [
    ['harbour.jpg', 640, 427, '2024:05:18 09:30:00', 'black'],
    ['tower.jpg', 360, 540, '2024:05:18 16:05:00', 'navy'],
    ['field.jpg', 600, 400, '2024:05:02 12:00:00', 'darkgreen'],
    ['snow.jpg', 500, 500, '2024:04:11 08:15:00', 'gray'],
  ];
  for (const [name, w, h, at, colour] of photos) {
    const file = join(folder, name);
    run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', `testsrc2=size=${w}x${h}:rate=1,drawbox=c=${colour}@0.5:t=fill`, '-frames:v', '1', '-y', file]);
    run('exiftool', ['-q', '-overwrite_original', `-DateTimeOriginal=${at}`, '-Make=Ambrisa', '-Model=Test Camera', '-FNumber=2.8', '-ISO=200', file]);
  }
  run('ffmpeg', ['-v', 'error', '-f', 'lavfi', '-i', 'testsrc2=size=320x240:rate=25', '-t', '3', '-c:v', 'libx264', '-pix_fmt', 'yuv420p', '-movflags', '+faststart', '-metadata', 'creation_time=2024-05-18T12:00:00Z', '-y', join(folder, 'clip.mp4')]);
  return photos.length + 1;
}

let passed = 0;
const failures = [];
async function step(name, fn) {
  const started = Date.now();
  try {
    await fn();
    passed++;
    console.log(`ok   ${name} (${Date.now() - started} ms)`);
  } catch (error) {
    failures.push(name);
    console.log(`FAIL ${name}: ${error?.stack ?? error}`);
    throw error;
  }
}

const env = await bringUp({ name: 'web-e2e' });
let browser;
let page;
try {
  const folder = join(env.work, 'photos');
  const count = makeMedia(folder);

  browser = await launchChromium();
  page = await browser.newPage({ viewport: { width: 1280, height: 800 } });
  const consoleErrors = [];
  page.on('pageerror', (e) => consoleErrors.push(String(e)));
  const shot = (name) => page.screenshot({ path: join(artifacts, `${name}.png`) });
  const tile = (i) => page.locator('[data-testid=grid] .tile').nth(i);

  await step('sign in: an empty library offers to add a folder', async () => {
    await page.goto(env.origin);
    await page.fill('input[name=endpoint]', env.endpoint);
    await page.fill('input[name=token]', API_TOKEN);
    await page.click('button[type=submit]');
    await page.locator('[data-testid=empty]').waitFor({ timeout: 20000 });
  });

  await step('a folder is added: every thumbnail appears as it is made and the import status counts them', async () => {
    await env.catalog.call(`add ${folder}`);
    await until('the ingest to finish', async () => {
      if (env.worker.exitCode !== null) throw new Error(`tessit ended: ${env.tail('tessit.log')}`);
      const s = await env.catalog.call('status');
      return s.assets === count && s.grids === count ? s : null;
    }, { timeout: 90000, every: 500 });
    // The interface learns it from the pipeline progress it polls (every 10 s when idle), without a reload.
    await page.waitForFunction((n) => {
      const imgs = [...document.querySelectorAll('[data-testid=grid] img[data-testid=thumb]')];
      return imgs.length === n && imgs.every((img) => img.complete && img.naturalWidth > 0);
    }, count, { timeout: 60000 });
    // The import status counts what the pipeline says: every file found, read and given its thumbnail.
    // (Later work such as media pairing may still be queued, and the status says so.)
    const status = page.locator('[data-testid=import-status]');
    let said = '';
    await until('the import status to count every file and thumbnail', async () => {
      said = await status.textContent();
      return /All caught up/.test(said) || (said.includes(`${count} files found`) && said.includes(`${count} of ${count} thumbnails made`));
    }, { timeout: 20000 }).catch((error) => {
      throw new Error(`${error.message} It says: ${said}`);
    });
    await shot('00-import-status');
    if (/failed/.test(await status.textContent())) throw new Error(`import status: ${await status.textContent()}`);
  });

  await step('the server lists every asset once in two months', async () => {
    const buckets = await env.command('timeline_buckets', { collection: 'timeline', granularity: 'month' });
    const may = await env.command('gallery_page', { request: { collection: 'timeline', startAt: buckets[0]?.startAt, endAt: buckets[0]?.endAt, sort: { field: 'captured', direction: 'desc' }, limit: 240 } });
    const summary = JSON.stringify({ buckets, may: may.map((a) => [a.identity.asset_id, a.gallerySortAt]) });
    if (buckets.length !== 2 || buckets.reduce((n, b) => n + b.assetCount, 0) !== count) throw new Error(summary);
    if (may.length !== buckets[0].assetCount) throw new Error(summary);
  });

  await step('the grid shows every thumbnail under month and day headers', async () => {
    await page.waitForFunction((n) => {
      const imgs = [...document.querySelectorAll('[data-testid=grid] img[data-testid=thumb]')];
      return imgs.length === n && imgs.every((img) => img.complete && img.naturalWidth > 0);
    }, count, { timeout: 20000 });
    await shot('01-grid');
    const months = await page.locator('[data-testid=grid] h2.month').allTextContents();
    if (months.length !== 2 || !months[0].includes('2024') || !months[1].includes('2024')) throw new Error(`month headers: ${months}`);
    const days = await page.locator('[data-testid=grid] h3.day').count();
    if (days !== 3) throw new Error(`expected 3 day headers, saw ${await page.locator('[data-testid=grid] h3.day').allTextContents()}`);
    const total = await page.textContent('[data-testid=count]');
    if (!total.includes(String(count))) throw new Error(`count shows ${total}`);
  });

  await step('adding a folder shows the back end\'s answer', async () => {
    await page.click('[data-testid=add-folder]');
    await page.fill('[data-testid=folder-dialog] textarea', folder);
    await page.click('[data-testid=folder-dialog] button[type=submit]');
    // The server may not offer folder imports; then its own failure text is shown.
    await until('the answer to the folder import', async () => {
      const texts = await page.locator('[data-testid=notice]').allTextContents();
      return texts.some((t) => /unsupported operation: import_libraries|Added 1 folder/.test(t));
    }, { timeout: 15000 });
    await shot('02-add-folder');
  });

  await step('the viewer opens on the preview with the inspector\'s metadata, and moves with the arrow keys', async () => {
    await tile(0).dblclick();
    await page.locator('[data-testid=viewer] img[data-testid=preview]').waitFor({ timeout: 10000 });
    await page.waitForFunction(() => document.querySelector('[data-testid=viewer] img')?.naturalWidth > 0);
    const inspector = await page.textContent('[data-testid=inspector]');
    for (const want of ['Ambrisa Test Camera', 'ƒ/2.8', 'ISO 200', '2024', ' × ']) {
      if (!inspector.includes(want)) throw new Error(`inspector lacks ${want}: ${inspector}`);
    }
    await shot('03-viewer');
    const first = await page.getAttribute('[data-testid=viewer]', 'data-asset');
    await page.keyboard.press('ArrowRight');
    await page.waitForFunction((id) => document.querySelector('[data-testid=viewer]')?.dataset.asset !== id, first);
    await page.keyboard.press('ArrowLeft');
    await page.waitForFunction((id) => document.querySelector('[data-testid=viewer]')?.dataset.asset === id, first);
    await page.keyboard.press('Escape');
    await page.locator('[data-testid=viewer]').waitFor({ state: 'detached' });
  });

  await step('the video plays and seeks', async () => {
    await page.locator('[data-testid=grid] .tile:has(.badge.video)').dblclick();
    const video = page.locator('[data-testid=viewer] video');
    await video.waitFor({ timeout: 10000 });
    await page.waitForFunction(() => {
      const v = document.querySelector('[data-testid=viewer] video');
      return v && v.readyState >= 2 && v.duration > 2;
    }, null, { timeout: 15000 });
    await page.evaluate(() => document.querySelector('[data-testid=viewer] video').play());
    await page.waitForFunction(() => document.querySelector('[data-testid=viewer] video').currentTime > 0.2, null, { timeout: 10000 });
    await page.evaluate(() => {
      const v = document.querySelector('[data-testid=viewer] video');
      v.pause();
      v.currentTime = 2.5;
    });
    await page.waitForFunction(() => {
      const v = document.querySelector('[data-testid=viewer] video');
      return !v.seeking && Math.abs(v.currentTime - 2.5) < 0.2;
    }, null, { timeout: 10000 });
    await shot('04-video');
    await page.keyboard.press('Escape');
    await page.locator('[data-testid=viewer]').waitFor({ state: 'detached' });
  });

  const idOf = (i) => tile(i).getAttribute('data-asset');
  const serverAsset = async (id, collection = 'timeline') => {
    const assets = await env.command('gallery_page', { request: { collection, limit: 100 } });
    return assets.find((a) => a.identity.asset_id === id) ?? null;
  };

  await step('rating keys change the selection, a label key shows the command\'s answer, Ctrl+Z undoes', async () => {
    await tile(0).click();
    await tile(2).click({ modifiers: ['Shift'] });
    const ids = [await idOf(0), await idOf(1), await idOf(2)];
    await page.keyboard.press('4');
    await page.locator('[data-testid=grid] [data-testid=rating]').nth(2).waitFor({ timeout: 15000 });
    for (const id of ids) if ((await serverAsset(id)).rating !== 4) throw new Error(`asset ${id} was not rated`);
    await shot('05-rated');
    await page.keyboard.press('Control+z');
    await until('the rating to be undone', async () => {
      for (const id of ids) if ((await serverAsset(id)).rating !== 0) return false;
      return true;
    }, { timeout: 15000 });
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=grid] [data-testid=rating]').length === 0, null, { timeout: 15000 });
    // A flag on one photo, then its undo.
    await tile(1).click();
    await page.keyboard.press('6');
    await until('the label answer', async () => {
      const texts = await page.locator('[data-testid=notice]').allTextContents();
      return texts.some((t) => /unsupported operation: apply_batch_color_label|Label Red/.test(t));
    }, { timeout: 15000 });
    await page.keyboard.press('x');
    await until('the reject flag', async () => (await serverAsset(ids[1])).pickState === 'rejected', { timeout: 15000 });
    await page.keyboard.press('Control+z');
    await until('the reject to be undone', async () => (await serverAsset(ids[1])).pickState === 'unflagged', { timeout: 15000 });
  });

  await step('Delete moves to the trash; the trash view restores it', async () => {
    await tile(1).click();
    const id = await idOf(1);
    await page.keyboard.press('Delete');
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=grid] .tile').length === n, count - 1, { timeout: 15000 });
    if (!(await serverAsset(id, 'trash'))?.isTrashed) throw new Error('the asset is not in the trash');
    await page.click('button[data-view=trash]');
    await page.locator(`[data-testid=grid] .tile[data-asset="${id}"]`).click();
    await shot('06-trash');
    await page.click('[data-testid=restore]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=grid] .tile').length === 0, null, { timeout: 15000 });
    if (!(await serverAsset(id))) throw new Error('the asset is not back in the timeline');
    await page.click('button[data-view=timeline]');
    await page.locator(`[data-testid=grid] .tile[data-asset="${id}"]`).waitFor({ timeout: 15000 });
  });

  const noticeMatching = (pattern) => until(`a notice matching ${pattern}`, async () => {
    const texts = await page.locator('[data-testid=notice]').allTextContents();
    return texts.find((t) => pattern.test(t)) ?? null;
  }, { timeout: 15000 });

  await step('a selection goes into a new album, which the catalog holds with its photos in order', async () => {
    await tile(0).click();
    await tile(1).click({ modifiers: ['Shift'] });
    const ids = [await idOf(0), await idOf(1)];
    await page.click('[data-testid=add-to-album]');
    await page.fill('[data-testid=add-to-filter]', '  Harbour days ');
    await page.click('[data-testid=add-to-create]');
    await noticeMatching(/Added 2 to Harbour days/);
    const { albums } = await env.catalog.call('organised');
    const album = albums.find((a) => a.title === 'Harbour days');
    if (!album || JSON.stringify(album.members) !== JSON.stringify(ids)) throw new Error(`albums: ${JSON.stringify(albums)}, wanted ${ids}`);
    // The albums screen lists it; opening it shows its photos in the album's order.
    await page.click('button[data-screen=albums]');
    const card = page.locator('[data-testid=album-list] [data-album]', { hasText: 'Harbour days' });
    await card.waitFor({ timeout: 15000 });
    await shot('08-albums');
    await card.locator('button.open').click();
    await page.locator('[data-testid=list-title]', { hasText: 'Harbour days' }).waitFor({ timeout: 15000 });
    await page.waitForFunction((n) => document.querySelectorAll('[data-testid=grid] .tile').length === n, 2, { timeout: 15000 });
    const shown = await page.locator('[data-testid=grid] .tile').evaluateAll((tiles) => tiles.map((t) => t.dataset.asset));
    if (JSON.stringify(shown) !== JSON.stringify(ids)) throw new Error(`the album shows ${shown}, wanted ${ids}`);
    await shot('08b-album');
    await page.click('button[data-view=timeline]');
    await tile(0).waitFor({ timeout: 15000 });
  });

  await step('a tag typed as a path goes onto the selection', async () => {
    await tile(2).click();
    const id = await idOf(2);
    await page.click('[data-testid=add-to-tag]');
    await page.fill('[data-testid=add-to-filter]', ' trip / day one ');
    await page.click('[data-testid=add-to-create]');
    await noticeMatching(/Added 1 to trip\/day one/);
    const { tags } = await env.catalog.call('organised');
    const tag = tags.find((t) => t.path === 'trip/day one');
    if (!tag || JSON.stringify(tag.members) !== JSON.stringify([id])) throw new Error(`tags: ${JSON.stringify(tags)}`);
    // The tree shows the path's parent and the tag under it; the tag opens its one photo.
    await page.click('button[data-screen=tags]');
    await page.locator('[data-testid=tag-tree] [data-tag="trip"] button.name').click({ timeout: 15000 });
    const row = page.locator('[data-testid=tag-tree] [data-tag="trip/day one"]');
    await row.waitFor({ timeout: 15000 });
    await shot('09-tags');
    await row.locator('button.name').click();
    await page.locator('[data-testid=list-title]', { hasText: 'trip/day one' }).waitFor({ timeout: 15000 });
    await page.locator(`[data-testid=grid] .tile[data-asset="${id}"]`).waitFor({ timeout: 15000 });
    if ((await page.locator('[data-testid=grid] .tile').count()) !== 1) throw new Error('the tag shows other photos');
    await page.click('button[data-view=timeline]');
    await tile(0).waitFor({ timeout: 15000 });
  });

  await step('a smart album built from rules is saved in the catalog', async () => {
    await page.click('button[data-screen=smart]');
    await page.click('[data-testid=new-smart-album]');
    await page.fill('[data-testid=smart-title]', 'Best of the camera');
    await page.selectOption('[data-testid=predicate-builder] .predicate select', 'camera_make');
    // An empty text is refused before it is sent.
    if (!(await page.isDisabled('[data-testid=smart-save]'))) throw new Error('an empty camera make can be saved');
    await page.fill('[data-testid=predicate-builder] .predicate input[type=text]', 'Ambrisa');
    await page.click('[data-testid=add-rule]');
    await page.locator('[data-testid=predicate-builder] input[type=radio][value=any]').check();
    await shot('10-smart-builder');
    await page.click('[data-testid=smart-save]');
    await noticeMatching(/Smart album “Best of the camera” saved|smart_album/);
    const { smartAlbums } = await env.catalog.call('organised');
    if (!smartAlbums.includes('Best of the camera')) throw new Error(`smart albums: ${JSON.stringify(smartAlbums)}`);
    await page.locator('[data-testid=smart-screen] li[data-smart="Best of the camera"]').waitFor({ timeout: 15000 });
    await page.click('button[data-view=timeline]');
  });

  await step('a selection becomes a stack in the catalog; the stacks screen lists it', async () => {
    await tile(2).click();
    await tile(3).click({ modifiers: ['Shift'] });
    const ids = [await idOf(2), await idOf(3)];
    await page.click('[data-testid=create-stack]');
    await noticeMatching(/Stacked 2 photos/);
    const { stacks } = await env.catalog.call('organised');
    const stack = stacks.find((s) => s.primary === ids[0]);
    if (!stack || JSON.stringify(stack.members) !== JSON.stringify(ids)) throw new Error(`stacks: ${JSON.stringify(stacks)}, wanted ${ids}`);
    await page.click('button[data-screen=stacks]');
    await page.locator('[data-testid=stacks-screen] :is(.card, [role=alert])').first().waitFor({ timeout: 15000 });
    await shot('10b-stacks');
    const alert = page.locator('[data-testid=stacks-screen] [role=alert]');
    if ((await alert.count()) > 0) throw new Error(`stacks error: ${await alert.first().textContent()}`);
    if (!(await page.locator('[data-testid=stacks-screen] .card', { hasText: 'Stack of 2' }).count())) throw new Error('the stack is not listed');
    const listed = await env.command('stacks');
    if (!listed.some((s) => s.primaryAssetId === ids[0] && JSON.stringify(s.assetIds) === JSON.stringify(ids))) throw new Error(`the server lists stacks ${JSON.stringify(listed)}, wanted ${ids}`);
    await page.click('button[data-view=timeline]');
    await tile(0).waitFor({ timeout: 15000 });
    // The timeline shows the stack as its primary with the count; it opens in place and folds again.
    const primary = page.locator(`[data-testid=grid] .tile[data-asset="${ids[0]}"]`);
    const member = page.locator(`[data-testid=grid] .tile[data-asset="${ids[1]}"]`);
    const badge = primary.locator('[data-testid=stack-badge]');
    await badge.waitFor({ timeout: 15000 });
    if ((await badge.textContent()).trim() !== '2') throw new Error(`the stack badge reads ${await badge.textContent()}`);
    await member.waitFor({ state: 'detached', timeout: 15000 });
    await badge.click();
    await member.waitFor({ timeout: 15000 });
    await shot('10d-stack-open');
    await member.click();
    await page.keyboard.press('s');
    await member.waitFor({ state: 'detached', timeout: 15000 });
    if ((await page.locator('[data-testid=grid] .tile').count()) !== count - 1) throw new Error('the folded stack does not hide just its member');
    await page.keyboard.press('Escape');
  });

  await step('a person merged into another hands over their faces', async () => {
    const seeded = await env.catalog.call('seed-people');
    if (seeded.error) throw new Error(seeded.error);
    const { Ada, Bea } = seeded;
    await page.click('button[data-screen=people]');
    await page.locator('[data-testid=people-screen] [data-person=Bea]').click({ timeout: 15000 });
    await page.selectOption('[data-testid=people-screen] select', Ada.personId);
    await shot('11a-people-merge');
    await page.locator('[data-testid=people-screen] button', { hasText: /^Merge$/ }).click();
    await noticeMatching(/Merged\./);
    // The list now holds Ada alone, with every face.
    await page.locator('[data-testid=people-screen] [data-person=Bea]').waitFor({ state: 'detached', timeout: 15000 });
    const all = [...Ada.assets, ...Bea.assets].sort();
    await page.locator('[data-testid=people-screen] [data-person=Ada]', { hasText: String(all.length) }).waitFor({ timeout: 15000 });
    const people = await env.command('people');
    const ada = people.find((p) => p.personId === Ada.personId);
    if (!ada || ada.faceCount !== all.length || people.some((p) => p.personId === Bea.personId)) throw new Error(`the server lists people ${JSON.stringify(people)}`);
    const page1 = await env.command('person_faces_page', { personId: Ada.personId });
    const faces = page1.faces.map((f) => f.key.assetId).sort();
    if (JSON.stringify(faces) !== JSON.stringify(all)) throw new Error(`Ada's faces are ${faces}, wanted ${all}`);
    await page.click('button[data-view=timeline]');
    await tile(0).waitFor({ timeout: 15000 });
  });

  await step('a collection made on its screen is listed there and by the server', async () => {
    await page.click('button[data-screen=collections]');
    await page.fill('[data-testid=collections-screen] header input', 'Harbour walk');
    await page.click('[data-testid=collections-screen] header button.primary');
    await page.locator('[data-testid=collection-list] .card', { hasText: 'Harbour walk' }).waitFor({ timeout: 15000 });
    await shot('10c-collections');
    const listed = await env.command('collections', { spaceId: env.space });
    if (!listed.some((c) => c.title === 'Harbour walk' && c.itemCount === 0)) throw new Error(`the server lists collections ${JSON.stringify(listed)}`);
    await page.click('button[data-view=timeline]');
    await tile(0).waitFor({ timeout: 15000 });
  });

  await step('people, pets, search, sources and model packs show their lists or the command\'s own refusal', async () => {
    const screens = [
      ['people', '[data-testid=people-screen] :is([data-person], [data-testid=people-error], p.dim)'],
      ['pets', '[data-testid=pets-screen] :is(.card, [data-testid=pets-error], p.dim)'],
      ['sources', '[data-testid=sources-screen] :is([data-source], [data-testid=sources-error])'],
      ['models', '[data-testid=models-screen] :is([data-pack], [data-testid=models-error])'],
      ['review', '[data-testid=review-screen] :is([data-group], [data-testid=review-error], p.dim)'],
      ['devices', '[data-testid=devices-screen] :is([data-testid=cameras-error], li, p.dim)'],
      ['settings', '[data-testid=settings-screen] [data-testid=language]'],
    ];
    for (const [name, shown] of screens) {
      await page.click(`button[data-screen=${name}]`);
      await page.locator(shown).first().waitFor({ timeout: 15000 });
      await shot(`11-${name}`);
    }
    // The language switches every text at once; back to English for the rest.
    await page.click('button[data-screen=settings]');
    await page.selectOption('[data-testid=language]', 'fr');
    await page.locator('button[data-view=trash]', { hasText: 'Corbeille' }).waitFor({ timeout: 5000 });
    await page.locator('button[data-screen=people]', { hasText: 'Personnes' }).waitFor({ timeout: 5000 });
    await page.locator('[data-testid=settings-screen]', { hasText: 'Cache des vignettes' }).waitFor({ timeout: 5000 });
    await shot('13-settings-fr');
    await page.selectOption('[data-testid=language]', 'en');
    await page.locator('button[data-view=trash]', { hasText: 'Trash' }).waitFor({ timeout: 5000 });
    // A restore needs the exact word, and then shows the back end's answer.
    await page.evaluate(() => localStorage.setItem('ambrisa.backups', JSON.stringify([{ kind: 'catalog', path: '/nowhere/backup-1', createdAt: '2024-05-18T10:00:00Z' }])));
    await page.click('button[data-screen=sources]');
    await page.click('button[data-screen=backups]');
    await page.click('[data-testid=backups-screen] li button.danger');
    const confirm = page.locator('[data-testid=restore-dialog] button.primary');
    await page.fill('[data-testid=restore-confirmation]', 'restore');
    if (!(await confirm.isDisabled())) throw new Error('a restore starts without the exact word');
    await page.fill('[data-testid=restore-confirmation]', 'RESTORE');
    await shot('14-restore-confirm');
    await confirm.click();
    await noticeMatching(/restore_catalog_backup|backup|restore/);
    // The sources screen lists the test's folder with its availability.
    await page.click('button[data-screen=sources]');
    const sources = page.locator('[data-testid=sources-screen] [data-source]');
    if ((await sources.count()) > 0 && !(await sources.first().getAttribute('data-source')).includes('photos')) throw new Error('the folder is not listed');
    // "/" opens the search; a search the server cannot answer shows its text.
    await page.click('button[data-view=timeline]');
    await page.keyboard.press('/');
    await page.fill('[data-testid=search-box]', 'a harbour at dawn');
    await page.keyboard.press('Enter');
    await until('the search answer', async () =>
      (await page.locator('[data-testid=search-error]').count()) > 0 || (await page.locator('[data-testid=list-title]').count()) > 0, { timeout: 15000 });
    await shot('12-search');
    await page.click('button[data-view=timeline]');
  });

  await step('the jobs panel lists the queued work; pause and resume reach the server', async () => {
    await page.click('[data-testid=jobs-toggle]');
    await page.locator('[data-testid=jobs-panel]').waitFor();
    await until('the job list or its failure', async () => (await page.locator('[data-testid=jobs-panel] :is(li, [data-testid=jobs-error], p)').count()) > 0, { timeout: 15000 });
    await shot('07-jobs');
    const jobs = await env.command('job_progress', {});
    const waiting = jobs.find((j) => j.state === 'queued');
    if (!waiting) return; // everything ran: nothing to pause
    const row = page.locator('[data-testid=jobs-panel] li', { hasText: waiting.kind }).first();
    await row.locator('button', { hasText: 'Pause' }).click();
    await until('the job to be paused on the server', async () => {
      const job = (await env.command('job_progress', {})).find((j) => j.jobId === waiting.jobId);
      return job && (job.state === 'paused' || job.pauseRequested);
    }, { timeout: 15000 });
    await page.locator('[data-testid=jobs-panel] li', { hasText: waiting.kind }).locator('button', { hasText: 'Resume' }).click();
    await until('the job to be queued again', async () => {
      const job = (await env.command('job_progress', {})).find((j) => j.jobId === waiting.jobId);
      return job && job.state !== 'paused' && !job.pauseRequested;
    }, { timeout: 15000 });
    console.log(`     paused and resumed ${waiting.kind} ${waiting.jobId}`);
  });

  await step('no script errors on the page', async () => {
    if (consoleErrors.length > 0) throw new Error(consoleErrors.join('\n'));
  });
} catch (error) {
  await page?.screenshot({ path: join(artifacts, 'failure.png') }).catch(() => {});
  writeFileSync(join(artifacts, 'logs.txt'), ['corbrin.log', 'tessit.log', 'preview.log', 'fixture.log'].map((f) => `== ${f}\n${env.tail(f)}`).join('\n'));
  if (!failures.length) console.log(`FAIL set-up: ${error?.stack ?? error}`);
  process.exitCode = 1;
} finally {
  await browser?.close();
  await env.tearDown();
}
console.log(`${passed} passed, ${failures.length || (process.exitCode ? 1 : 0)} failed`);
