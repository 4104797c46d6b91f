// The tray item of the real desktop on a private session bus: a stand-in
// StatusNotifier watcher (with a host) sees the item register, the item
// answers its properties and its menu holds the two entries, and the menu's
// quit entry ends the program.
//   node tray_test.mjs   (HALVANE, STATUS_NOTIFIER_WATCHER in the environment)
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { checks, desktopEnvironment, sleep, startLogged, startXvfb, until } from './webdriver_support.mjs';

const root = fs.mkdtempSync(path.join(os.tmpdir(), 'halvane-tray-'));
const children = [];
const { check, run } = checks();

const start = (program, args, env) => startLogged(children, program, args, env);

async function main() {
  // The private bus prints its address on its first line.
  const bus = start('dbus-daemon', ['--session', '--nofork', '--print-address=1'], process.env);
  const address = await until('the session bus runs', () => bus.lines[0], 10);
  const env = desktopEnvironment(root, {
    DBUS_SESSION_BUS_ADDRESS: address,
    // The built-in page: the tray needs no back end.
    AMBRISA_STARTUP_FALLBACK: '1',
  });
  const watcher = start(process.env.STATUS_NOTIFIER_WATCHER, [], env);
  await until('the watcher owns its name', () => watcher.lines.includes('ready'), 10);
  env.DISPLAY = await startXvfb(children);

  const desktop = start(process.env.HALVANE, [], env);
  const line = await until('the tray item registers', () => watcher.lines.find((l) => l.startsWith('registered ')), 30);
  const [, service, objectPath] = line.split(' ');
  check(service.startsWith(':'), `the item registers from the desktop's connection (${line})`);

  const gdbus = (...args) =>
    execFileSync('gdbus', ['call', '--session', '--dest', service, '--object-path', ...args], { env, encoding: 'utf8' }).trim();
  const get = (name) => gdbus(objectPath, '--method', 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', name);
  check(get('Id') === "(<'com.kestorin.ambrisa'>,)", `the item's Id (${get('Id')})`);
  check(get('Title') === "(<'Ambrisa'>,)", `the item's Title (${get('Title')})`);
  check(get('Status') === "(<'Active'>,)", `the item's Status (${get('Status')})`);
  const menuPath = /objectpath '([^']+)'/.exec(get('Menu'))?.[1];
  check(Boolean(menuPath), `the item names its menu (${get('Menu')})`);
  const layout = gdbus(menuPath, '--method', 'com.canonical.dbusmenu.GetLayout', '--', '0', '-1', '[]');
  check(layout.includes("'Open Ambrisa'") && layout.includes("'Quit Ambrisa'"), 'the menu holds the open and quit entries');

  // The quit entry's id in the layout: the entry whose label is "Quit Ambrisa".
  const entries = [...layout.matchAll(/\((\d+), \{([^}]*)\}/g)];
  const quit = entries.find(([, , props]) => props.includes("'Quit Ambrisa'"))?.[1];
  check(quit !== undefined, `the quit entry has an id (${quit})`);
  gdbus(menuPath, '--method', 'com.canonical.dbusmenu.Event', quit, 'clicked', '<0>', '0');
  await until('the desktop ends', () => desktop.exitCode !== null || desktop.signalCode !== null, 20);
  check(desktop.exitCode === 0, `the quit entry ends the desktop with code 0 (got ${desktop.exitCode})`);
}

async function cleanUp() {
  for (const child of children.reverse()) if (child.exitCode === null) child.kill('SIGTERM');
  await sleep(300);
  fs.rmSync(root, { recursive: true, force: true });
}

run(main, cleanUp);
