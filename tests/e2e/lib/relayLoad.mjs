// Traffic a hostile device can put on the host, as the e2e relay suite and
// bench/relay both send it: a flood of small frames from one device, and a
// storm of devices joining at once. Each resolves once the host has handled
// all of it, so a page heartbeat around it measures the whole of its hold.
import { Participant } from '../../../peers/participants/participant.mjs';
import { floodFrames } from '../../../peers/relay/hostile-frames.mjs';
import { eventually } from './harness.mjs';

export const FLOOD_FRAMES = 10_000;
export const STORM_JOINS = 60;
/** What a hostile device's refused uploads put in the pairing panel: its whole history. */
export const HISTORY_LINES = 50;

/** Sends the flood from `device`; resolves once every ping and folder-tree request of it was answered. */
export async function flood(device, frames = floodFrames(FLOOD_FRAMES)) {
  const pings = frames.filter((f) => f.type === 'ping').length;
  const trees = frames.filter((f) => f.type === 'get_folder_tree').length;
  let pongs = 0;
  let answered = 0;
  const off = device.on((f) => {
    if (f.type === 'pong') pongs++;
    else if (f.type === 'folder_tree') answered++;
  });
  try {
    for (const f of frames) device.send(f.type, f.data);
    await eventually(() => pongs >= pings && answered >= trees, 180000, 'the flood answered');
  } finally {
    off();
    device.conn.drain();
  }
}

/** Joins `count` named devices at once; resolves with them once the host has welcomed all and read their names. */
export async function storm({ url, code, ca }, count = STORM_JOINS, prefix = 'Thiết bị') {
  const devices = Array.from({ length: count }, (_, i) => new Participant({ url, code, ca, name: `${prefix} ${i + 1}` }));
  await Promise.all(devices.map((p) => p.join()));
  // Sent after every name: its pong comes once the host has read them.
  const last = devices.at(-1);
  last.conn.discard('pong');
  last.send('ping');
  await last.next('pong', 60000);
  return devices;
}

/** Fills the panel's history with refused uploads of `device` (in the least mode every upload is refused). */
export function refusedUploads(device, count = HISTORY_LINES) {
  for (let i = 0; i < count; i++) device.upload(`rac-${i}.txt`, 'x');
}
