// The timeline over a 100k-photo catalog in Chromium: time to the first screen
// of thumbnails, a scroll from end to end (frame times, dropped frames), a
// scrubber jump to a month five years back, and the page's DOM nodes and JS
// heap after the scroll. Then the organising screens over 10k albums, 10k
// tags and a 10k-photo album: first paint, first screen and scroll frame
// times of each. Prints BENCH lines.
import { join } from 'node:path';
import { bringUp, launchChromium, run, API_TOKEN } from '../tests/e2e/harness.mjs';

const COUNT = Number(process.env.AMBRISA_WEB_BENCH_ASSETS ?? 100000);
const bench = (figure, value, unit) => console.log(`BENCH web.${figure} ${value} ${unit}`);
const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
};

const ALBUMS = Number(process.env.AMBRISA_WEB_BENCH_ALBUMS ?? 10000);
const TAGS = Number(process.env.AMBRISA_WEB_BENCH_TAGS ?? 10000);
const ALBUM_ITEMS = Number(process.env.AMBRISA_WEB_BENCH_ALBUM_ITEMS ?? 10000);

// Scrolls the element from top to bottom, two screens per frame, timing every
// frame; in the page.
async function scrollThrough(page, selector) {
  return page.evaluate(async (selector) => {
    const box = document.querySelector(selector);
    box.scrollTop = 0;
    await new Promise((r) => requestAnimationFrame(r));
    const frames = [];
    let last = performance.now();
    const step = box.clientHeight * 2;
    const began = performance.now();
    const atBottom = () => box.scrollTop + box.clientHeight >= box.scrollHeight - 2;
    for (;;) {
      // A list that pages grows as its end comes into view: wait up to 3 s
      // for more at the bottom (those frames are not counted).
      if (atBottom()) {
        const height = box.scrollHeight;
        const waitUntil = performance.now() + 3000;
        while (box.scrollHeight === height && performance.now() < waitUntil) await new Promise((r) => setTimeout(r, 50));
        if (box.scrollHeight === height) break;
        last = performance.now();
      }
      box.scrollTop += step;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      frames.push(now - last);
      last = now;
      if (now - began > 240000) break;
    }
    return { frames, height: box.scrollHeight, ms: performance.now() - began };
  }, selector);
}

// The reference frame time: the same scroll over a plain list of 10k text
// rows the page adds on its own (no framework, no images), in the same browser.
let referenceP95 = null;
async function measureReference(page) {
  await page.evaluate(() => {
    const box = document.createElement('div');
    box.id = 'bench-reference';
    box.style.cssText = 'position:fixed;inset:0;overflow-y:auto;z-index:1000;background:#111;color:#ddd';
    box.innerHTML = Array.from({ length: 10000 }, (_, i) => `<div style="height:32px">Row ${i}</div>`).join('');
    document.body.appendChild(box);
  });
  const scroll = await scrollThrough(page, '#bench-reference');
  await page.evaluate(() => document.getElementById('bench-reference').remove());
  referenceP95 = quantile(scroll.frames, 0.95);
  bench('reference_scroll_frame_p95', referenceP95.toFixed(1), 'ms');
}

function frameFigures(prefix, scroll) {
  bench(`${prefix}_frames`, scroll.frames.length, 'frames');
  bench(`${prefix}_frame_p50`, quantile(scroll.frames, 0.5).toFixed(1), 'ms');
  bench(`${prefix}_frame_p95`, quantile(scroll.frames, 0.95).toFixed(1), 'ms');
  if (referenceP95) bench(`${prefix}_frame_p95_ratio`, (quantile(scroll.frames, 0.95) / referenceP95).toFixed(2), 'x');
  bench(`${prefix}_dropped_frames`, scroll.frames.filter((f) => f > 1000 / 60 * 1.5).length, 'frames');
}

// Every element matching `tiles` inside `box` that is on screen shows a loaded image.
function screenLoaded([box, tiles, least]) {
  const area = document.querySelector(box)?.getBoundingClientRect();
  if (!area) return false;
  const shown = [...document.querySelectorAll(`${box} ${tiles}`)].filter((t) => {
    const r = t.getBoundingClientRect();
    return r.bottom > area.top && r.top < area.bottom;
  });
  return shown.length >= least && shown.every((t) => t.querySelector('img')?.complete && t.querySelector('img').naturalWidth > 0);
}

const env = await bringUp({ name: 'web-bench', withWorker: false });
let browser;
try {
  const thumb = join(env.work, 'thumb.webp');
  run('vips', ['black', join(env.work, 'base.png'), '256', '192', '--bands', '3']);
  run('vips', ['copy', join(env.work, 'base.png'), `${thumb}[Q=80]`]);
  const seeded = Date.now();
  await env.catalog.call(`seed ${COUNT} ${thumb}`);
  console.log(`bench: seeded ${COUNT} photos in ${Date.now() - seeded} ms`);

  browser = await launchChromium();
  const page = await browser.newPage({ viewport: { width: 1440, height: 900 } });
  const cdp = await page.context().newCDPSession(page);
  await cdp.send('Performance.enable');

  // First screen: from the connect click until every thumbnail on screen has loaded.
  await page.goto(env.origin);
  await page.fill('input[name=endpoint]', env.endpoint);
  await page.fill('input[name=token]', API_TOKEN);
  const started = Date.now();
  await page.click('button[type=submit]');
  await page.waitForFunction(() => {
    const grid = document.querySelector('[data-testid=grid]');
    if (!grid) return false;
    const bottom = grid.getBoundingClientRect().bottom;
    const tiles = [...grid.querySelectorAll('.tile')].filter((t) => t.getBoundingClientRect().top < bottom);
    return tiles.length > 10 && tiles.every((t) => t.querySelector('img')?.complete && t.querySelector('img').naturalWidth > 0);
  }, null, { timeout: 60000, polling: 'raf' });
  bench('first_screen', Date.now() - started, 'ms');

  // Scroll from top to bottom, two screens per frame, timing every frame.
  const scroll = await scrollThrough(page, '[data-testid=grid]');
  bench('scroll_height', Math.round(scroll.height), 'px');
  bench('scroll_total', Math.round(scroll.ms), 'ms');

  await page.screenshot({ path: join(env.work, 'after-scroll.png') });
  await measureReference(page);
  frameFigures('scroll', scroll);
  const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  bench('dom_nodes_after_scroll', await page.evaluate(() => document.getElementsByTagName('*').length), 'nodes');
  bench('js_heap_after_scroll', (metrics.JSHeapUsedSize / 1048576).toFixed(1), 'MiB');

  // Scrubber jump: back to the top, then a click on the year mark five years back.
  await page.evaluate(() => (document.querySelector('[data-testid=grid]').scrollTop = 0));
  const year = String(new Date().getUTCFullYear() - Number(process.env.AMBRISA_WEB_BENCH_YEARS_BACK ?? 5));
  const mark = page.locator('[data-testid=scrubber] .year', { hasText: year });
  if ((await mark.count()) === 0) throw new Error(`the library has no photos from ${year}; seed more`);
  const box = await mark.boundingBox();
  const bar = await page.locator('[data-testid=scrubber]').boundingBox();
  const jumpStart = Date.now();
  await page.mouse.click(bar.x + bar.width / 2, box.y + box.height / 2);
  await page.waitForFunction((year) => {
    const grid = document.querySelector('[data-testid=grid]');
    const sticky = document.querySelector('.sticky strong')?.textContent ?? '';
    const area = grid.getBoundingClientRect();
    const tiles = [...grid.querySelectorAll('.tile')].filter((t) => {
      const r = t.getBoundingClientRect();
      return r.bottom > area.top + 40 && r.top < area.bottom;
    });
    return sticky.includes(year) && tiles.length > 10 && tiles.every((t) => t.querySelector('img')?.naturalWidth > 0);
  }, year, { timeout: 60000, polling: 'raf' });
  bench('scrubber_jump_5y', Date.now() - jumpStart, 'ms');

  if (ALBUMS > 0) await organisingScreens(page);

  // The albums screen: 10k albums with a cover each.
  async function organisingScreens(page) {
    const seededAt = Date.now();
    const { albumId } = await env.catalog.call(`seed-organised ${ALBUMS} ${TAGS} ${ALBUM_ITEMS}`);
    console.log(`bench: seeded ${ALBUMS} albums, ${TAGS} tags and a ${ALBUM_ITEMS}-photo album in ${Date.now() - seededAt} ms`);

    let began = Date.now();
    await page.click('button[data-screen=albums]');
    await page.waitForFunction(() => document.querySelector('[data-testid=album-list] [data-album]'), null, { timeout: 60000, polling: 'raf' });
    bench('albums_10k.first_paint', Date.now() - began, 'ms');
    await page.waitForFunction(screenLoaded, ['[data-testid=album-list]', '[data-album]', 4], { timeout: 60000, polling: 'raf' });
    bench('albums_10k.first_screen', Date.now() - began, 'ms');
    const albums = await scrollThrough(page, '[data-testid=album-list]');
    frameFigures('albums_10k.scroll', albums);
    bench('albums_10k.dom_nodes_after_scroll', await page.evaluate(() => document.getElementsByTagName('*').length), 'nodes');

    // The tags screen: 10k tags as a tree (most at the top level).
    began = Date.now();
    await page.click('button[data-screen=tags]');
    await page.waitForFunction(() => document.querySelectorAll('[data-testid=tag-tree] [data-tag]').length > 10, null, { timeout: 60000, polling: 'raf' });
    bench('tags_10k.first_paint', Date.now() - began, 'ms');
    const tags = await scrollThrough(page, '[data-testid=tag-tree]');
    frameFigures('tags_10k.scroll', tags);
    bench('tags_10k.rows', Math.round(tags.height / 32), 'rows');

    // The large album opened in the grid.
    await page.click('button[data-screen=albums]');
    await page.fill('[data-testid=albums-screen] input[type=search]', 'large');
    await page.waitForSelector(`[data-testid=album-list] [data-album="${albumId}"]`, { timeout: 60000 });
    began = Date.now();
    await page.click(`[data-testid=album-list] [data-album="${albumId}"] button.open`);
    await page.waitForFunction(screenLoaded, ['[data-testid=grid]', '.tile', 10], { timeout: 60000, polling: 'raf' });
    bench('album_10k_items.first_screen', Date.now() - began, 'ms');
    const items = await scrollThrough(page, '[data-testid=grid]');
    frameFigures('album_10k_items.scroll', items);
    bench('album_10k_items.js_heap_after_scroll',
      (Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value])).JSHeapUsedSize / 1048576).toFixed(1), 'MiB');
  }
} catch (error) {
  console.log(`bench: failed: ${error?.stack ?? error}`);
  if (browser) await browser.contexts()[0]?.pages()[0]?.screenshot({ path: join(env.work, 'failure.png') }).catch(() => {});
  process.exitCode = 1;
} finally {
  await browser?.close();
  await env.tearDown();
}
