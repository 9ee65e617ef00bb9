// Start-up without a home folder: HOME unset and a user id that has no passwd entry.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { spawnSync } from 'node:child_process';
import { BINARY, CONFIG_FOLDER } from './support/app.mjs';

const NOBODY = 54321; // no passwd entry on the test machine
const SETUP_FAILURE = 'Failed to setup app: error encountered during setup hook: 无法确定用户目录。';

const cases = [
  { name: 'without XDG_CONFIG_HOME', withConfigHome: false },
  // The configuration folder can be found and is created; the home folder is still needed.
  { name: 'with XDG_CONFIG_HOME', withConfigHome: true },
];

for (const c of cases) {
  test(`no home folder ${c.name}: start-up ends with "无法确定用户目录。"`, (t) => {
    const probe = spawnSync('getent', ['passwd', String(NOBODY)]);
    assert.notEqual(probe.status, 0, `uid ${NOBODY} must have no passwd entry`);

    const scratch = fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-e2e-nohome-'));
    t.after(() => fs.rmSync(scratch, { recursive: true, force: true }));
    fs.chownSync(scratch, NOBODY, NOBODY);
    const env = { ...process.env };
    for (const name of ['HOME', 'XDG_CONFIG_HOME', 'XDG_RUNTIME_DIR', 'DBUS_SESSION_BUS_ADDRESS']) delete env[name];
    if (c.withConfigHome) env.XDG_CONFIG_HOME = scratch;

    const run = spawnSync(
      'setpriv',
      [`--reuid=${NOBODY}`, `--regid=${NOBODY}`, '--clear-groups', BINARY],
      { env, cwd: scratch, encoding: 'utf8', timeout: 60000 },
    );
    assert.equal(run.error, undefined);
    assert.equal(run.signal, null);
    assert.notEqual(run.status, 0);
    assert.ok(run.stderr.split('\n').includes(SETUP_FAILURE), run.stderr);
    const created = fs.readdirSync(scratch);
    assert.deepEqual(created, c.withConfigHome ? [CONFIG_FOLDER] : []);
  });
}
