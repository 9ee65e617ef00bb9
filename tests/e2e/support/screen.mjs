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

// The colour that covers most of a frame (every fourth pixel each way), with its share.
export function dominantColour({ width, height, data }) {
  const counts = new Map();
  let n = 0;
  for (let y = 0; y < height; y += 4) {
    for (let x = 0; x < width; x += 4) {
      const o = (y * width + x) * 4;
      const rgb = (data[o + 2] << 16) | (data[o + 1] << 8) | data[o];
      counts.set(rgb, (counts.get(rgb) || 0) + 1);
      n += 1;
    }
  }
  let best = 0;
  let most = 0;
  for (const [rgb, count] of counts) {
    if (count > most) [best, most] = [rgb, count];
  }
  return { colour: best.toString(16).toUpperCase().padStart(6, '0'), share: most / n };
}
