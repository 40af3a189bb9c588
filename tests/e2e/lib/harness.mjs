// Starts the real kelvra-dunvik through WebKitWebDriver (it launches the
// program with --automation and its inspector address) on the current X
// display, with a throw-away HOME, and hands back a selenium driver.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { join, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Builder, By } from 'selenium-webdriver';

const here = dirname(fileURLToPath(import.meta.url));
// A run as another account points it at a folder that account may write.
export const artifactsDir = process.env.KD_E2E_ARTIFACTS || join(here, '..', 'artifacts');

export function appBinary() {
  const app = process.env.KD_APP;
  if (!app) throw new Error('KD_APP must name the kelvra-dunvik binary');
  return app;
}

/** A port on 127.0.0.1 that nothing listens on (once free, closed again). */
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.listen(0, '127.0.0.1', () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
    srv.on('error', reject);
  });
}

async function waitForDriver(port, child, deadlineMs) {
  const until = Date.now() + deadlineMs;
  while (Date.now() < until) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver exited with ${child.exitCode}`);
    try {
      const res = await fetch(`http://127.0.0.1:${port}/status`);
      if (res.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('WebKitWebDriver did not start');
}

// How long a session's quit may take before its program is ended without it.
const QUIT_WAIT_MS = 20000;
// A program that dies while it starts leaves the driver's new session unanswered.
const SESSION_WAIT_MS = 90000;

// Ends the driver (which ends the program it started) and waits for it.
async function stopDriver(driver) {
  if (driver.exitCode !== null || driver.signalCode !== null) return;
  const gone = new Promise((r) => driver.once('exit', r));
  driver.kill('SIGTERM');
  const timer = setTimeout(() => driver.kill('SIGKILL'), 5000);
  await gone;
  clearTimeout(timer);
}

function alive(pid) {
  try {
    process.kill(pid, 0);
  } catch {
    return false;
  }
  // An orphan that has ended waits only for init to reap it.
  try {
    return !/^\S+ \(.*\) Z/.test(readFileSync(`/proc/${pid}/stat`, 'utf8'));
  } catch {
    return false;
  }
}

// Asks each program still running to end, and kills those that do not.
async function endPrograms(pids) {
  let left = pids.filter(alive);
  if (left.length === 0) return;
  for (const pid of left) {
    try {
      process.kill(pid, 'SIGTERM');
    } catch {
      // already gone
    }
  }
  const until = Date.now() + 5000;
  while ((left = left.filter(alive)).length > 0 && Date.now() < until) await new Promise((r) => setTimeout(r, 50));
  for (const pid of left) {
    try {
      process.kill(pid, 'SIGKILL');
    } catch {
      // already gone
    }
  }
}

// The program's last writes (caches) may still land while it ends.
function removeHome(home) {
  if (process.env.KD_E2E_KEEP_HOME) { console.error(`kept home ${home}`); return; }
  try {
    rmSync(home, { recursive: true, force: true, maxRetries: 5, retryDelay: 200 });
  } catch {
    // a leftover temporary folder is not a test failure
  }
}

// One application session. `env` adds to the program's environment. With
// `keepHome` the session starts in that HOME (a restart) and leaves it in place.
export async function startApp({ env = {}, prepare, keepHome } = {}) {
  if (!process.env.DISPLAY) throw new Error('no X display: run under xvfb-run');
  const home = keepHome ?? mkdtempSync(join(tmpdir(), 'kd-e2e-'));
  const dropHome = keepHome ? () => undefined : removeHome;
  for (const d of ['.config', '.local/share', '.cache']) mkdirSync(join(home, d), { recursive: true });
  if (prepare) prepare(home);
  const port = await freePort();
  const driverLog = [];
  const driver = spawn('WebKitWebDriver', [`--port=${port}`], {
    env: {
      ...process.env,
      HOME: home,
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_DATA_HOME: join(home, '.local/share'),
      XDG_CACHE_HOME: join(home, '.cache'),
      ...env,
    },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  driver.stdout.on('data', (d) => driverLog.push(String(d)));
  driver.stderr.on('data', (d) => driverLog.push(String(d)));
  try {
    await waitForDriver(port, driver, 20000);
    const caps = {
      browserName: 'kelvra-dunvik',
      'webkitgtk:browserOptions': { binary: appBinary(), args: ['--automation'] },
    };
    let timer;
    const session = await Promise.race([
      new Builder().usingServer(`http://127.0.0.1:${port}`).forBrowser('kelvra-dunvik').withCapabilities(caps).build(),
      new Promise((_, reject) => {
        timer = setTimeout(() => reject(new Error(`no session after ${SESSION_WAIT_MS / 1000} s: the program may have ended at its start`)), SESSION_WAIT_MS);
      }),
    ]).finally(() => clearTimeout(timer));
    // The program the driver started, to end it should the driver not.
    const programPids = await new Promise((r) =>
      execFile('pgrep', ['-P', String(driver.pid)], (_e, out) => r(String(out ?? '').split(/\s+/).filter(Boolean).map(Number))),
    );
    return {
      driver: session,
      home,
      log: () => driverLog.join(''),
      // ended: the test itself ended the program (a signal), so its end is no news.
      async stop({ ended = false } = {}) {
        // A program that ended before its suite stopped it (a window lost,
        // or one a test closed) says so, and keeps what it wrote.
        if (!ended && programPids.length > 0 && !programPids.some(alive)) {
          const out = driverLog.join('');
          let kept = '';
          if (out.trim()) {
            mkdirSync(artifactsDir, { recursive: true });
            kept = join(artifactsDir, `ended-early-${Date.now()}.log`);
            writeFileSync(kept, out);
          }
          console.error(`the program had ended before its suite stopped it${kept ? `; its output is in ${kept}` : ', writing nothing'}`);
        }
        // Now and then the driver never answers a quit, or is ended before it
        // ends the program: a program left behind would hold the driver's
        // output open and keep this run alive, so it is ended here.
        let timer;
        const quit = session.quit().catch(() => undefined); // the program may already be gone
        await Promise.race([quit, new Promise((r) => { timer = setTimeout(r, QUIT_WAIT_MS); })]);
        clearTimeout(timer);
        await stopDriver(driver);
        await endPrograms(programPids);
        dropHome(home);
      },
    };
  } catch (err) {
    await stopDriver(driver);
    dropHome(home);
    throw new Error(`${err.message}\n${driverLog.join('')}`);
  }
}

// Runs `fn`; when it throws, keeps a screenshot of the window for the failure.
export async function withScreenshotOnFailure(driver, name, fn) {
  try {
    return await fn();
  } catch (err) {
    try {
      const file = await saveScreenshot(driver, `failed-${name.replace(/[^A-Za-z0-9_-]+/g, '_')}`);
      err.message += `\n(screenshot: ${file})`;
    } catch {
      // the window may be gone
    }
    throw err;
  }
}

// Polls `probe` until it returns a truthy value; `detail` says, on a time-out, what was seen.
export async function eventually(probe, timeoutMs = 20000, what = 'condition', detail = null) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const v = await probe();
    if (v) return v;
    if (Date.now() > until) throw new Error(`timed out waiting for ${what}${detail ? ` (${await detail()})` : ''}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

/** Clicks the first element matching `css`, again if it was redrawn between finding and clicking. */
export async function clickSettled(d, css, what = css, timeoutMs = 20000) {
  await eventually(async () => {
    try {
      // The driver can also find a node that is gone before it hands it over.
      const [el] = await d.findElements(By.css(css));
      if (!el) return false;
      await el.click();
      return true;
    } catch (err) {
      if (err.name === 'StaleElementReferenceError') return false;
      throw err;
    }
  }, timeoutMs, what);
}

// The page's bridge is no global: a body that names `kdIpc` gets the one the
// application's module took, through the module a driven window loads for its
// driver (importing it from the page gives that same instance).
const TAKE_IPC = `const kdIpc = await (async () => {
  const find = () => document.documentElement.dataset.kdAutomation;
  for (let i = 0; i < 100 && !find() && document.querySelector('script[type="module"][src]'); i++) await new Promise((r) => setTimeout(r, 100));
  const url = find();
  return url ? (await import(url)).bridge : undefined;
})();`;

// Runs `script` as an async function body in the page; `done` is the last argument.
export function inPage(driver, body, ...args) {
  const prelude = /\bkdIpc\b/.test(body) ? TAKE_IPC : '';
  return driver.executeAsyncScript(
    `const done = arguments[arguments.length - 1];
     const args = Array.prototype.slice.call(arguments, 0, -1);
     (async () => { ${prelude} ${body} })().then((v) => done({ ok: true, v }), (e) => done({ ok: false, v: String(e) }));`,
    ...args,
  );
}

export async function saveScreenshot(driver, name) {
  mkdirSync(artifactsDir, { recursive: true });
  // A dialog caught while it fades in is half drawn: finite animations and
  // transitions end first (up to a second), endless ones (spinners) are left.
  await inPage(driver, `
    const running = document.getAnimations().filter((a) => a.playState === 'running' && Number.isFinite(a.effect?.getComputedTiming().endTime));
    await Promise.race([Promise.all(running.map((a) => a.finished.catch(() => undefined))), new Promise((r) => setTimeout(r, 1000))]);
    await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));`).catch(() => undefined);
  const png = await driver.takeScreenshot();
  const file = join(artifactsDir, `${name}.png`);
  writeFileSync(file, Buffer.from(png, 'base64'));
  return file;
}
