// The timeline over a 100k-photo catalog in Chromium: time to the first screen
// of thumbnails, a scroll from end to end (frame times, dropped frames), a
// scrubber jump to a month five years back, and the page's DOM nodes and JS
// heap after the scroll. Prints BENCH lines.
import { join } from 'node:path';
import { bringUp, launchChromium, run, API_TOKEN } from '../tests/e2e/harness.mjs';

const COUNT = Number(process.env.AMBRISA_WEB_BENCH_ASSETS ?? 100000);
const bench = (figure, value, unit) => console.log(`BENCH web.${figure} ${value} ${unit}`);
const quantile = (values, q) => {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))] ?? 0;
};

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
  const scroll = await page.evaluate(async () => {
    const grid = document.querySelector('[data-testid=grid]');
    const frames = [];
    let last = performance.now();
    const step = grid.clientHeight * 2;
    const began = performance.now();
    while (grid.scrollTop + grid.clientHeight < grid.scrollHeight - 2) {
      grid.scrollTop += step;
      await new Promise((r) => requestAnimationFrame(r));
      const now = performance.now();
      frames.push(now - last);
      last = now;
      if (now - began > 240000) break;
    }
    return { frames, height: grid.scrollHeight, ms: performance.now() - began };
  });
  bench('scroll_frames', scroll.frames.length, 'frames');
  bench('scroll_height', Math.round(scroll.height), 'px');
  bench('scroll_frame_p50', quantile(scroll.frames, 0.5).toFixed(1), 'ms');
  bench('scroll_frame_p95', quantile(scroll.frames, 0.95).toFixed(1), 'ms');
  bench('scroll_dropped_frames', scroll.frames.filter((f) => f > 1000 / 60 * 1.5).length, 'frames');
  bench('scroll_total', Math.round(scroll.ms), 'ms');

  await page.screenshot({ path: join(env.work, 'after-scroll.png') });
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
} catch (error) {
  console.log(`bench: failed: ${error?.stack ?? error}`);
  if (browser) await browser.contexts()[0]?.pages()[0]?.screenshot({ path: join(env.work, 'failure.png') }).catch(() => {});
  process.exitCode = 1;
} finally {
  await browser?.close();
  await env.tearDown();
}
