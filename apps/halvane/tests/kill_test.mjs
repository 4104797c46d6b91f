// The real desktop killed with SIGKILL under Xvfb: the server and worker
// children it started die with it, the private cluster stays, and the next
// start adopts that cluster (the same postmaster keeps running) and starts
// new children; a polite stop then ends the children and the cluster.
//   node kill_test.mjs   (HALVANE in the environment)
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checks, desktopEnvironment, sleep, startLogged, startXvfb, stopLeftCluster, until } from './webdriver_support.mjs';

const halvane = process.env.HALVANE;
const root = fs.mkdtempSync(path.join(os.tmpdir(), 'halvane-kill-'));
// Run as root, the private cluster runs as its own system user, which must pass through.
fs.chmodSync(root, 0o711);
const children = [];
const pidFile = path.join(root, 'data', 'postgresql', 'data', 'postmaster.pid');
const traceFile = path.join(root, 'trace.log');
const { check, run } = checks();

// A process that is gone or only waits to be reaped.
function alive(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2)[0] !== 'Z';
  } catch {
    return false;
  }
}

// The children of `parent` by program name.
function childrenOf(parent) {
  const found = {};
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${entry}/stat`, 'utf8');
      const name = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === parent && alive(Number(entry))) found[name] = Number(entry);
    } catch {}
  }
  return found;
}

const postmaster = () => (fs.existsSync(pidFile) ? Number(fs.readFileSync(pidFile, 'utf8').split('\n')[0]) : 0);
const readyStarts = () =>
  fs.existsSync(traceFile) ? fs.readFileSync(traceFile, 'utf8').split('\n').filter((l) => l.endsWith(':state complete')).length : 0;

const startDesktop = (env) => startLogged(children, halvane, [], env);

async function main() {
  const env = desktopEnvironment(root, { DISPLAY: await startXvfb(children), AMBRISA_BACKEND_TRACE_FILE: traceFile });

  const first = startDesktop(env);
  await until('the first start is complete', () => readyStarts() === 1, 120);
  const started = await until('corbrin and tessit run', () => {
    const found = childrenOf(first.pid);
    return found.corbrin && found.tessit ? found : null;
  }, 60);
  const cluster = postmaster();
  check(cluster > 0 && alive(cluster), 'the private cluster runs');

  process.kill(first.pid, 'SIGKILL');
  await until('the killed desktop is gone', () => first.exitCode !== null || first.signalCode !== null, 10);
  const gone = await until('its children are gone', () => (!alive(started.corbrin) && !alive(started.tessit)) || null, 10)
    .then(() => true, () => false);
  check(gone, `no corbrin (${started.corbrin}) or tessit (${started.tessit}) of the killed desktop is left`);
  check(alive(cluster), 'the private cluster is left for adoption');

  const second = startDesktop(env);
  await until('the second start is complete', () => readyStarts() === 2, 120);
  check(postmaster() === cluster && alive(cluster), 'the next start adopts the running cluster');
  const restarted = await until('new children run', () => {
    const found = childrenOf(second.pid);
    return found.corbrin && found.tessit ? found : null;
  }, 60);
  check(restarted.corbrin !== started.corbrin, 'the next start runs its own server child');

  second.kill('SIGTERM');
  await until('the desktop ends', () => second.exitCode !== null || second.signalCode !== null, 30);
  check(second.exitCode === 0, `a polite stop ends the desktop with code 0 (got ${second.exitCode})`);
  check(!alive(restarted.corbrin) && !alive(restarted.tessit), 'its children end with it');
  check(!alive(cluster), 'and the cluster is stopped');
}

async function cleanUp() {
  for (const child of children.reverse()) if (child.exitCode === null) child.kill('SIGKILL');
  await sleep(500);
  await stopLeftCluster(pidFile);
  fs.rmSync(root, { recursive: true, force: true });
}

run(main, cleanUp);
