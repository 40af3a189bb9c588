// How long the page's event loop is held while a load is handled: a 5 ms
// timer heartbeat in the page, started before the load and read 200 ms after
// it was handled, gives the longest gap between two beats.
import { page } from './conversation.mjs';

const START = `window.__beat = { last: performance.now(), worst: 0, on: true };
  (function tick() { const now = performance.now(); window.__beat.worst = Math.max(window.__beat.worst, now - window.__beat.last);
    window.__beat.last = now; if (window.__beat.on) setTimeout(tick, 5); })();`;
const STOP = `window.__beat.on = false; return Math.max(window.__beat.worst, performance.now() - window.__beat.last);`;

/** The longest hold, in ms, while `load` runs and is handled (it resolves once the host has handled it). */
export async function holdDuring(d, load) {
  await page(d, START);
  let failed = null;
  try {
    await load();
    await new Promise((r) => setTimeout(r, 200));
  } catch (err) {
    failed = err;
  }
  // The heartbeat stops either way, so a failed load leaves no timer behind.
  const worst = await page(d, STOP);
  if (failed) throw failed;
  return worst;
}

/**
 * A load's own hold is the same each time, while a loaded machine's
 * scheduling adds gaps of its own now and then: a load past its bound runs
 * again, up to `tries` times, and its least hold counts.
 */
export async function leastHold(bound, tries, run) {
  let least = Infinity;
  let runs = 0;
  for (; runs < tries && least >= bound; runs++) least = Math.min(least, await run());
  return { least, runs };
}
