// Processes and fixtures shared by the browser tests and the web benchmark:
// a fresh catalog (through the fixture program), corbrin and tessit on it, the
// built interface in Vite's preview, and the system's Chromium.
import { spawn, execFileSync } from 'node:child_process';
import { createServer } from 'node:net';
import { mkdtempSync, mkdirSync, rmSync, openSync, readFileSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, delimiter } from 'node:path';
import { createInterface } from 'node:readline';
import { randomBytes, randomUUID } from 'node:crypto';

export const webRoot = resolve(new URL('../..', import.meta.url).pathname);

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set; run this through CTest (make test or make bench).`);
  return value;
}

export function freePort() {
  return new Promise((done, fail) => {
    const server = createServer();
    server.on('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => done(port));
    });
  });
}

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function until(what, probe, { timeout = 60000, every = 250 } = {}) {
  const end = Date.now() + timeout;
  let last;
  while (Date.now() < end) {
    last = await probe();
    if (last) return last;
    await sleep(every);
  }
  throw new Error(`Timed out waiting for ${what}.`);
}

// Every process started here, ended (by its own id) on exit.
const children = [];
export function start(name, program, args, { env = {}, logDir, stdin = 'ignore' } = {}) {
  const log = openSync(join(logDir, `${name}.log`), 'w');
  const child = spawn(program, args, { env: { ...process.env, ...env }, stdio: [stdin, log, log] });
  child.name = name;
  child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
  children.push(child);
  return child;
}

export async function stopAll() {
  for (const child of children.reverse()) {
    if (child.exitCode === null && child.signalCode === null) {
      child.kill('SIGTERM');
      const ended = await Promise.race([child.exited, sleep(5000).then(() => null)]);
      if (!ended) child.kill('SIGKILL');
    }
  }
  children.length = 0;
}

// The fixture program: one command a line in, one JSON line out.
export class Catalog {
  static async open(program, space, cacheRoot, logDir) {
    const log = openSync(join(logDir, 'fixture.log'), 'w');
    const child = spawn(program, [space, cacheRoot], { stdio: ['pipe', 'pipe', log] });
    children.push(child);
    child.exited = new Promise((r) => child.on('exit', (code, signal) => r({ code, signal })));
    const catalog = new Catalog(child);
    const first = await catalog.next();
    if (!first.url) throw new Error(`The catalog fixture did not start: ${JSON.stringify(first)}`);
    catalog.url = first.url;
    return catalog;
  }
  constructor(child) {
    this.child = child;
    this.lines = [];
    this.waiting = [];
    createInterface({ input: child.stdout }).on('line', (line) => {
      const waiter = this.waiting.shift();
      if (waiter) waiter(line);
      else this.lines.push(line);
    });
    child.exited.then(() => {
      for (const w of this.waiting.splice(0)) w(JSON.stringify({ error: 'the catalog fixture ended' }));
    });
  }
  next() {
    const line = this.lines.shift();
    if (line !== undefined) return Promise.resolve(JSON.parse(line));
    return new Promise((r) => this.waiting.push(r)).then((l) => JSON.parse(l));
  }
  async call(line) {
    this.child.stdin.write(line + '\n');
    const answer = await this.next();
    if (answer.error) throw new Error(`${line.split(' ')[0]}: ${answer.error}`);
    return answer;
  }
  async close() {
    this.child.stdin.end();
    await Promise.race([this.child.exited, sleep(10000)]);
  }
}

export const API_TOKEN = randomBytes(24).toString('hex');
const WORKER_TOKEN = randomBytes(24).toString('hex');

// corbrin and (when asked) tessit over a fresh catalog, and the preview server.
export async function bringUp({ name, withWorker = true }) {
  const dist = required('AMBRISA_WEB_DIST');
  const corbrin = required('AMBRISA_CORBRIN');
  const fixture = required('AMBRISA_WEB_FIXTURE');
  required('AMBRISA_TEST_DATABASE_URL');
  const work = mkdtempSync(join(tmpdir(), `ambrisa-${name}-`));
  const logDir = join(work, 'logs');
  const cache = join(work, 'cache');
  const runtime = join(work, 'runtime');
  for (const dir of [logDir, cache, runtime]) mkdirSync(dir, { recursive: true });
  const space = randomUUID();
  const catalog = await Catalog.open(fixture, space, cache, logDir);
  const apiPort = await freePort();
  const previewPort = await freePort();
  const origin = `http://127.0.0.1:${previewPort}`;
  const endpoint = `http://127.0.0.1:${apiPort}`;
  const common = {
    AMBRISA_DATABASE_URL: catalog.url,
    AMBRISA_CACHE_ROOT: cache,
    AMBRISA_RUNTIME_ROOT: runtime,
    AMBRISA_DATA_ROOT: work,
    AMBRISA_SPACE_ID: space,
  };
  const server = start('corbrin', corbrin, [], {
    logDir,
    env: {
      ...common,
      AMBRISA_API_TOKEN: API_TOKEN,
      TESSIT_TOKEN: WORKER_TOKEN,
      AMBRISA_API_BIND: `127.0.0.1:${apiPort}`,
      AMBRISA_API_ALLOWED_ORIGINS: origin,
      AMBRISA_COMPUTE_PLACEMENT: 'disabled',
    },
  });
  let worker = null;
  if (withWorker) worker = start('tessit', required('AMBRISA_TESSIT'), ['--watch'], { logDir, env: common });
  const preview = start('preview', process.execPath, [join(webRoot, 'node_modules/vite/bin/vite.js'), 'preview', '--outDir', dist, '--host', '127.0.0.1', '--port', String(previewPort), '--strictPort'], { logDir, env: {} });
  const tail = (file) => (existsSync(join(logDir, file)) ? readFileSync(join(logDir, file), 'utf8').slice(-2000) : '');
  await until('corbrin to answer', async () => {
    if (server.exitCode !== null) throw new Error(`corbrin ended: ${tail('corbrin.log')}`);
    try {
      const r = await fetch(`${endpoint}/ambrisa-api/v1/system/capabilities`);
      return r.status < 500;
    } catch {
      return false;
    }
  }, { timeout: 30000 });
  await until('the preview server', async () => {
    try {
      return (await fetch(origin)).ok;
    } catch {
      return false;
    }
  }, { timeout: 30000 });
  return {
    work, logDir, cache, space, catalog, server, worker, preview, origin, endpoint, tail,
    async command(name, args = {}) {
      const r = await fetch(`${endpoint}/ambrisa-api/v1/commands/${name}`, {
        method: 'POST',
        headers: { authorization: `Bearer ${API_TOKEN}`, 'content-type': 'application/json' },
        body: JSON.stringify(args),
      });
      const body = await r.json();
      if (!r.ok) throw new Error(`${name}: ${body?.error?.message ?? r.status}`);
      return body;
    },
    async tearDown() {
      await catalog.close();
      await stopAll();
      if (!process.env.AMBRISA_KEEP_WORK) rmSync(work, { recursive: true, force: true });
    },
  };
}

// The Chromium on PATH (or the setting), without its background networking.
export function chromiumPath() {
  const set = process.env.AMBRISA_CHROMIUM;
  if (set && existsSync(set)) return set;
  for (const dir of (process.env.PATH ?? '').split(delimiter)) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = join(dir, name);
      if (existsSync(candidate)) return candidate;
    }
  }
  throw new Error('Chromium was not found on PATH; scripts/setup installs the chromium package.');
}

export async function launchChromium() {
  const { chromium } = await import('playwright-core');
  const args = [
    '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--autoplay-policy=no-user-gesture-required',
  ];
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  return chromium.launch({ executablePath: chromiumPath(), headless: true, args });
}

export function run(program, args) {
  return execFileSync(program, args, { stdio: ['ignore', 'pipe', 'pipe'] }).toString();
}
