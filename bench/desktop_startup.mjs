// The desktop's start-up and its bridge, in the real web view under Xvfb,
// driven through WebKitGTK's own WebDriver:
//   - start of `halvane` to the first page showing a ready catalog: cold (a new
//     data root, so the private cluster is created) and warm (the same data
//     root again), against bare initdb + pg_ctl start + createdb (cold) and a
//     bare pg_ctl start (warm) of the same PostgreSQL in the same run;
//   - invoke round trips per second for a synchronous command (worker_status)
//     and a task command (timeline_page), against fetches of a small file
//     from the ambrisa: scheme in the same page.
// Prints `BENCH desktop_startup.<figure> <value> <unit>` lines.
//   node desktop_startup.mjs   (HALVANE, AMBRISA_DESKTOP_RUNTIME_ROOT in the environment)
import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { freePort, sleep, startXvfb, webdriver } from '../apps/halvane/tests/webdriver_support.mjs';

const halvane = process.env.HALVANE;
const runtimeRoot = process.env.AMBRISA_DESKTOP_RUNTIME_ROOT;
const ROUNDS = Number(process.env.AMBRISA_BENCH_ROUNDS ?? 3);
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'ambrisa-bench-startup-'));
fs.chmodSync(root, 0o711);
const children = [];

const now = () => Number(process.hrtime.bigint()) / 1e9;
const median = (values) => [...values].sort((a, b) => a - b)[Math.floor(values.length / 2)];

function figure(name, value, unit) {
  console.log(`BENCH desktop_startup.${name} ${value.toFixed(3)} ${unit}`);
}

function start(program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', process.env.AMBRISA_BENCH_VERBOSE ? 'inherit' : 'ignore', process.env.AMBRISA_BENCH_VERBOSE ? 'inherit' : 'ignore'] });
  children.push(child);
  return child;
}

// One WebDriver over one display; every session starts halvane anew over `dataRoot`.
async function startDriver() {
  const display = await startXvfb(children);
  const port = await freePort();
  const env = { ...process.env, DISPLAY: display };
  delete env.WAYLAND_DISPLAY;
  start('WebKitWebDriver', [`--port=${port}`], env);
  const base = `http://127.0.0.1:${port}`;
  for (let i = 0; i < 100; i += 1) {
    try {
      await fetch(`${base}/status`);
      return base;
    } catch {
      await sleep(100);
    }
  }
  throw new Error('WebKitWebDriver did not answer');
}

// Starts halvane over `dataRoot` and waits until the library screen shows a
// count and the catalog answers a page. Returns the seconds and the session.
async function openWindow(base) {
  const started = now();
  const session = await webdriver(base, 'POST', '/session', {
    capabilities: {
      alwaysMatch: {
        'webkitgtk:browserOptions': { binary: halvane, args: [] },
      },
    },
  });
  const id = session.sessionId;
  const script = (source, args = []) => webdriver(base, 'POST', `/session/${id}/execute/sync`, { script: source, args });
  for (;;) {
    let ready = null;
    try {
      ready = await script(
        'const count = document.querySelector("[data-testid=count]")?.textContent;' +
          'return document.querySelector("nav[aria-label=Library]") && count ? count : null;',
      );
    } catch {
      ready = null;
    }
    if (ready) break;
    if (now() - started > 180) throw new Error('the first page did not show within 180 s');
    await sleep(20);
  }
  return { seconds: now() - started, id, script };
}

async function closeWindow(base, id) {
  await webdriver(base, 'DELETE', `/session/${id}`).catch(() => {});
  // The desktop stops its children as it ends; give it the time to.
  await sleep(1500);
}

function asyncScript(base, id, source, args = []) {
  return webdriver(base, 'POST', `/session/${id}/execute/async`, { script: source, args });
}

// Round trips per second of `count` calls made one after another inside the page.
async function roundTrips(base, id, kind, name, count) {
  const result = await asyncScript(
    base,
    id,
    'const [kind, name, count, done] = arguments;' +
      'const call = kind === "fetch" ? () => fetch(name).then((r) => r.arrayBuffer())' +
      ' : () => globalThis.ambrisa.invoke(name, name === "timeline_page" ? { limit: 1 } : {});' +
      '(async () => { await call(); const t = performance.now();' +
      ' for (let i = 0; i < count; i += 1) await call();' +
      ' done({ perSecond: count / ((performance.now() - t) / 1000) }); })()' +
      '.catch((e) => done({ error: String(e && e.message || e) }));',
    [kind, name, count],
  );
  if (result.error) throw new Error(`${name}: ${result.error}`);
  return result.perSecond;
}

// The bare commands of the same PostgreSQL, run as the cluster's owner (root
// runs the cluster as its own system user, as the desktop does).
function bareCluster(dir) {
  const bin = path.join(runtimeRoot, 'postgresql', 'bin');
  const asOwner = (program, args) => {
    if (process.getuid() !== 0) return execFileSync(path.join(bin, program), args, { stdio: 'ignore' });
    const uid = execFileSync('id', ['-u', 'ambrisa-pg']).toString().trim();
    const gid = execFileSync('id', ['-g', 'ambrisa-pg']).toString().trim();
    return execFileSync('/usr/bin/setpriv', [`--reuid=${uid}`, `--regid=${gid}`, '--clear-groups', '--',
      path.join(bin, program), ...args], { stdio: 'ignore' });
  };
  fs.mkdirSync(dir, { recursive: true });
  const secret = path.join(dir, 'pw');
  fs.writeFileSync(secret, 'bench-password-0123456789');
  if (process.getuid() === 0) execFileSync('chown', ['-R', 'ambrisa-pg:', dir]);
  const data = path.join(dir, 'data');
  return {
    async cold(port) {
      const started = now();
      asOwner('initdb', ['-D', data, '-U', 'postgres', '--auth-host=scram-sha-256', '--auth-local=scram-sha-256',
        `--pwfile=${secret}`, '--data-checksums', '--encoding=UTF8', '--locale=C']);
      this.start(port);
      const env = { ...process.env, PGPASSWORD: 'bench-password-0123456789' };
      execFileSync(path.join(bin, 'createdb'), ['-h', '127.0.0.1', '-p', String(port), '-U', 'postgres', 'ambrisa'], { env });
      execFileSync(path.join(bin, 'psql'), ['-h', '127.0.0.1', '-p', String(port), '-U', 'postgres', '-d', 'ambrisa',
        '-X', '-q', '-c', 'CREATE EXTENSION IF NOT EXISTS vector'], { env, stdio: 'ignore' });
      return now() - started;
    },
    start(port) {
      asOwner('pg_ctl', ['start', '-D', data, '-w', '-l', path.join(dir, 'log'), '-o',
        `-p ${port} -h 127.0.0.1 -c unix_socket_directories=`]);
    },
    async warm(port) {
      const started = now();
      this.start(port);
      return now() - started;
    },
    stop() {
      asOwner('pg_ctl', ['stop', '-D', data, '-m', 'fast', '-w']);
    },
  };
}

async function main() {
  if (!halvane || !runtimeRoot) throw new Error('HALVANE and AMBRISA_DESKTOP_RUNTIME_ROOT must be set');
  const cold = [], warm = [], bareCold = [], bareWarm = [];
  let rates = null;
  for (let round = 0; round < ROUNDS; round += 1) {
    const dataRoot = path.join(root, `data-${round}`);
    const library = path.join(root, `library-${round}`);
    fs.mkdirSync(library, { recursive: true });
    execFileSync('vips', ['gaussnoise', path.join(library, 'photo.jpg') + '[Q=85]', '320', '240']);
    // halvane reads its data root and library from the environment WebKitWebDriver hands on.
    process.env.AMBRISA_DATA_ROOT = dataRoot;
    process.env.AMBRISA_LIBRARY_ROOT = library;
    process.env.XDG_DATA_HOME = path.join(root, `xdg-data-${round}`);
    process.env.XDG_CONFIG_HOME = path.join(root, `xdg-config-${round}`);
    // Lets WebKitWebDriver drive the window.
    process.env.AMBRISA_AUTOMATION = '1';
    const base = await startDriver();

    const first = await openWindow(base);
    cold.push(first.seconds);
    await closeWindow(base, first.id);
    const second = await openWindow(base);
    warm.push(second.seconds);
    if (round === 0) {
      rates = {
        sync: await roundTrips(base, second.id, 'invoke', 'worker_status', 2000),
        task: await roundTrips(base, second.id, 'invoke', 'timeline_page', 500),
        fetch: await roundTrips(base, second.id, 'fetch', 'ambrisa://ambrisa.localhost/index.html', 500),
      };
    }
    await closeWindow(base, second.id);
    for (const child of children.splice(0).reverse()) child.kill('SIGTERM');
    await sleep(500);

    const bare = bareCluster(path.join(root, `bare-${round}`));
    bareCold.push(await bare.cold(await freePort()));
    bare.stop();
    bareWarm.push(await bare.warm(await freePort()));
    bare.stop();
  }
  figure('window_cold', median(cold), 's');
  figure('bare_initdb_start_createdb', median(bareCold), 's');
  figure('window_cold_ratio', median(cold) / median(bareCold), 'x');
  figure('window_warm', median(warm), 's');
  figure('bare_pg_ctl_start', median(bareWarm), 's');
  figure('window_warm_ratio', median(warm) / median(bareWarm), 'x');
  figure('invoke_sync_per_s', rates.sync, '/s');
  figure('invoke_task_per_s', rates.task, '/s');
  figure('scheme_fetch_per_s', rates.fetch, '/s');
  figure('invoke_sync_ratio', rates.sync / rates.fetch, 'x');
  figure('invoke_task_ratio', rates.task / rates.fetch, 'x');
}

async function cleanUp() {
  for (const child of children.reverse()) child.kill('SIGTERM');
  await sleep(1000);
  // Clusters left running: fast shutdown through their pid files.
  for (const entry of fs.readdirSync(root)) {
    for (const pidFile of [path.join(root, entry, 'postgresql', 'data', 'postmaster.pid'), path.join(root, entry, 'data', 'postmaster.pid')]) {
      if (!fs.existsSync(pidFile)) continue;
      const pid = Number(fs.readFileSync(pidFile, 'utf8').split('\n')[0]);
      try { process.kill(pid, 'SIGINT'); } catch {}
      for (let i = 0; i < 50 && fs.existsSync(pidFile); i += 1) await sleep(200);
    }
  }
  fs.rmSync(root, { recursive: true, force: true });
}

let failed = false;
main()
  .catch((error) => {
    failed = true;
    console.log(`desktop_startup: ${error.stack ?? error}`);
  })
  .finally(async () => {
    await cleanUp();
    process.exit(failed ? 1 : 0);
  });
