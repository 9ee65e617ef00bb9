// The tray menu as a desktop panel sees it: the program's status-notifier item on the session
// bus exports its menu over the dbusmenu protocol; a panel shows the layout and sends a
// "clicked" event for the chosen item. Done here with the system's gdbus.
import fs from 'node:fs';
import { execFile, execFileSync } from 'node:child_process';

const GDBUS = '/usr/bin/gdbus';

function call(dest, objectPath, method, ...args) {
  return execFileSync(GDBUS, ['call', '--session', '--dest', dest, '--object-path', objectPath, '--method', method, '--', ...args], {
    encoding: 'utf8',
    stdio: ['ignore', 'pipe', 'pipe'],
    timeout: 15000,
  });
}

function callAsync(dest, objectPath, method, ...args) {
  return new Promise((resolve, reject) => {
    execFile(GDBUS, ['call', '--session', '--timeout', '10', '--dest', dest, '--object-path', objectPath, '--method', method, '--', ...args],
      { encoding: 'utf8', timeout: 15000 }, (error, stdout) => (error ? reject(error) : resolve(stdout)));
  });
}

// The bus names (unique) owned by the process `pid`.
function busNamesOf(pid) {
  const listing = call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.ListNames');
  const names = [...listing.matchAll(/'(:[0-9.]+)'/g)].map((m) => m[1]);
  return names.filter((name) => {
    try {
      const answer = call('org.freedesktop.DBus', '/org/freedesktop/DBus', 'org.freedesktop.DBus.GetConnectionUnixProcessID', name);
      return Number(/uint32 (\d+)/.exec(answer)?.[1]) === pid;
    } catch {
      return false; // the name went away meanwhile
    }
  });
}

// The process of `binary` whose HOME is `home` (the one the driver started), or null.
export function programPid(binary, home) {
  const real = fs.realpathSync(binary);
  for (const entry of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      if (fs.readlinkSync(`/proc/${entry}/exe`) !== real) continue;
      const environ = fs.readFileSync(`/proc/${entry}/environ`, 'latin1').split('\0');
      if (environ.includes(`HOME=${home}`)) return Number(entry);
    } catch {
      // gone, or not ours to read
    }
  }
  return null;
}

// The menu exported by one bus connection, or an error when it exports none.
async function menuOf(name) {
  const xml = await callAsync(name, '/org/ayatana/NotificationItem', 'org.freedesktop.DBus.Introspectable.Introspect');
  const nodes = [...xml.matchAll(/<node name=\\?"([^"\\]+)\\?"/g)].map((m) => m[1]);
  for (const node of nodes) {
    const item = `/org/ayatana/NotificationItem/${node}`;
    const menuProp = await callAsync(name, item, 'org.freedesktop.DBus.Properties.Get', 'org.kde.StatusNotifierItem', 'Menu');
    const menuPath = /objectpath '([^']+)'/.exec(menuProp)?.[1];
    if (!menuPath) continue;
    const layout = await callAsync(name, menuPath, 'com.canonical.dbusmenu.GetLayout', '0', '-1', '[]');
    const items = [...layout.matchAll(/<\((\d+), \{([^}]*)\}/g)].map((m) => ({
      id: Number(m[1]),
      label: /'label': <'([^']*)'>/.exec(m[2])?.[1] ?? '',
      type: /'type': <'([^']*)'>/.exec(m[2])?.[1] ?? 'standard',
    }));
    return { name, menuPath, items };
  }
  throw new Error(`${name} exports no menu`);
}

// The program's tray menu: its bus name, the menu's object path and its items { id, label },
// or null. The process has other connections too, some of which never answer a call: they
// are all asked at once and the one that exports the menu wins.
export async function trayMenu(pid) {
  try {
    return await Promise.any(busNamesOf(pid).map(menuOf));
  } catch {
    return null;
  }
}

// Sends the "clicked" event for the item labelled `label`, as a panel does.
export function clickTrayItem(menu, label) {
  const item = menu.items.find((i) => i.label === label);
  if (!item) throw new Error(`no tray item "${label}" in ${JSON.stringify(menu.items)}`);
  call(menu.name, menu.menuPath, 'com.canonical.dbusmenu.Event', String(item.id), 'clicked', '<int32 0>', '0');
}
