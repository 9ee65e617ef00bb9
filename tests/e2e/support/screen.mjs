// Screenshots of the test display (ImageMagick) and single pixels read from them.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { execFileSync } from 'node:child_process';

// Where screenshots are kept: VELMORA_SHOTS_DIR when given, else a temporary folder.
export function shotsDir() {
  const dir = process.env.VELMORA_SHOTS_DIR || fs.mkdtempSync(path.join(os.tmpdir(), 'velmora-shots-'));
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export function screenshot(file) {
  execFileSync('import', ['-window', 'root', file]);
  return file;
}

// The pixel's colour as "RRGGBB".
export function pixel(file, x, y) {
  return execFileSync('convert', [file, '-format', `%[hex:p{${x},${y}}]`, 'info:-'], { encoding: 'utf8' })
    .trim()
    .slice(0, 6)
    .toUpperCase();
}
