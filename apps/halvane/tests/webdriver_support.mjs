// What the programs that drive halvane's real web view share: a free loopback
// port, an Xvfb display of its own, the desktop's environment, logged child
// programs, and WebDriver requests.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export function freePort() {
  return new Promise((resolve) => {
    const server = net.createServer();
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// Starts Xvfb on a display it picks itself; the process goes into `children`.
export async function startXvfb(children) {
  const xvfb = spawn('Xvfb', ['-displayfd', '1', '-screen', '0', '1280x800x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  children.push(xvfb);
  return new Promise((resolve, reject) => {
    xvfb.stdout.once('data', (d) => resolve(`:${String(d).trim()}`));
    xvfb.once('exit', () => reject(new Error('Xvfb did not start')));
  });
}

// The environment a desktop runs in under the test: its XDG folders and data
// root below `root`, no Wayland display, no accessibility bridge (there is no
// accessibility bus to reach, and the bridge keeps what it allocated to the
// end), and the test's own `extra` variables.
export function desktopEnvironment(root, extra = {}) {
  const env = {
    ...process.env,
    XDG_DATA_HOME: path.join(root, 'xdg-data'),
    XDG_CONFIG_HOME: path.join(root, 'xdg-config'),
    AMBRISA_DATA_ROOT: path.join(root, 'data'),
    NO_AT_BRIDGE: '1',
    ...extra,
  };
  delete env.WAYLAND_DISPLAY;
  return env;
}

// Starts a program whose output is printed under its name; its standard output
// lines are kept in `child.lines`, and the process goes into `children`.
export function startLogged(children, program, args, env) {
  const child = spawn(program, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const name = path.basename(program);
  child.lines = [];
  child.stdout.on('data', (d) => {
    for (const line of String(d).split('\n')) if (line) child.lines.push(line);
    process.stdout.write(`[${name}] ${d}`);
  });
  child.stderr.on('data', (d) => process.stdout.write(`[${name}] ${d}`));
  children.push(child);
  return child;
}

// One WebDriver request; a refusal throws with the driver's answer.
export async function webdriver(base, method, route, body) {
  const response = await fetch(`${base}${route}`, {
    method,
    headers: { 'content-type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const json = await response.json();
  if (!response.ok) throw new Error(`${method} ${route}: ${JSON.stringify(json.value)}`);
  return json.value;
}

// Printed checks, counted; `run` runs the test's main, then its clean-up, and
// ends the process with the outcome.
export function checks() {
  let failures = 0;
  return {
    failures: () => failures,
    check(condition, what) {
      if (condition) console.log(`ok: ${what}`);
      else {
        failures += 1;
        console.log(`FAILED: ${what}`);
      }
    },
    run(main, cleanUp) {
      main()
        .catch((error) => {
          failures += 1;
          console.log(`FAILED: ${error.stack ?? error}`);
        })
        .finally(async () => {
          await cleanUp();
          console.log(failures === 0 ? 'all checks passed' : `${failures} checks failed`);
          process.exit(failures === 0 ? 0 : 1);
        });
    },
  };
}

// A private cluster the desktop had no time to stop: fast shutdown through its pid file.
export async function stopLeftCluster(pidFile) {
  if (!fs.existsSync(pidFile)) return;
  const pid = Number(fs.readFileSync(pidFile, 'utf8').split('\n')[0]);
  try { process.kill(pid, 'SIGINT'); } catch {}
  for (let i = 0; i < 50 && fs.existsSync(pidFile); i += 1) await sleep(200);
}

// The first truthy value of `condition`, polled every 100 ms; throws after `seconds`.
export async function until(what, condition, seconds) {
  for (let i = 0; i < seconds * 10; i += 1) {
    const value = condition();
    if (value) return value;
    await sleep(100);
  }
  throw new Error(`timed out waiting until ${what}`);
}
