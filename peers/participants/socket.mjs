// A relay connection for scripted participants and tests: frames in order,
// awaited by type, and the close code and reason once the socket ends.
import WebSocket from 'ws';

export function connectRelay(url, query, { ca } = {}) {
  const u = new URL(url);
  for (const [k, v] of Object.entries(query)) u.searchParams.set(k, v);
  const ws = new WebSocket(u, { ca, servername: u.hostname === '127.0.0.1' ? undefined : u.hostname });
  const queue = [];
  const waiters = [];
  let resolveClosed;
  const closed = new Promise((r) => (resolveClosed = r));
  const deliver = () => {
    for (let i = 0; i < waiters.length; ) {
      const w = waiters[i];
      const at = queue.findIndex((f) => w.type === null || f.type === w.type);
      if (at < 0) {
        i++;
        continue;
      }
      const [frame] = queue.splice(at, 1);
      waiters.splice(i, 1);
      clearTimeout(w.timer);
      w.resolve(frame);
    }
  };
  ws.on('message', (raw) => {
    let frame;
    try {
      frame = JSON.parse(raw.toString('utf8'));
    } catch {
      return;
    }
    queue.push(frame);
    conn.onFrame?.(frame);
    deliver();
  });
  ws.on('error', () => {});
  ws.on('close', (code, reason) => {
    resolveClosed({ code, reason: reason.toString('utf8') });
    for (const w of waiters.splice(0)) {
      clearTimeout(w.timer);
      w.reject(new Error(`the relay socket closed (${code}) while waiting for ${w.type ?? 'a frame'}`));
    }
  });
  const conn = {
    ws,
    closed,
    onFrame: null,
    send(frame) {
      if (ws.readyState === WebSocket.OPEN) ws.send(JSON.stringify(frame));
    },
    // The next frame of that type (any type when null); frames of other types
    // stay queued for later calls.
    next(type = null, timeoutMs = 5000) {
      return new Promise((resolve, reject) => {
        const timer = setTimeout(() => {
          const i = waiters.indexOf(w);
          if (i >= 0) waiters.splice(i, 1);
          reject(new Error(`no ${type ?? 'frame'} within ${timeoutMs} ms`));
        }, timeoutMs);
        const w = { type, resolve, reject, timer };
        waiters.push(w);
        deliver();
      });
    },
    pending: () => queue.length,
    // Drops the frames of that type received and not yet awaited.
    discard(type) {
      for (let i = queue.length - 1; i >= 0; i--) if (queue[i].type === type) queue.splice(i, 1);
    },
    // Takes every frame received and not yet awaited.
    drain: () => queue.splice(0),
    close(code, reason) {
      ws.close(code, reason);
      return closed;
    },
  };
  return new Promise((resolve, reject) => {
    ws.once('open', () => resolve(conn));
    ws.once('close', () => resolve(conn));
    ws.once('unexpected-response', (_req, res) => reject(new Error(`the relay answered ${res.statusCode}`)));
  });
}
