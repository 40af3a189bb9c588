import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { relayEndpoint } from '../src/models/relay/endpoint';
import { describeOfficeCommand, isOfficeWrite, isOwnOfficeRead } from '../src/models/relay/office';
import {
  countFrame,
  backoffDelay,
  connectedFor,
  generatePairingCode,
  loadPairingSettings,
  readFrameHead,
  RELAY_FRAME_LIMIT,
  savePairingSettings,
} from '../src/models/relay/protocol';
import { pickOption, RelayClient } from '../src/models/relay/relayClient';
import { LOCAL_TARGET, workspaceKey } from '../src/models/targets';
import { ipc } from './fakeIpc';
import { FakeRelayEnv, type FakeSocket, flush } from './fakeRelay';

const WS = '/home/u/work';
const KEY = workspaceKey(LOCAL_TARGET, WS);
const ENDPOINT = 'wss://127.0.0.1:9443';

let env: FakeRelayEnv;
let client: RelayClient | null;
let modes: Map<string, string>; // by "<workspace key>|<client id>"
let sessions: number;

// The native side's participant records and its one rule for rights, as far
// as these tests need them: the room's switch, the host's grant (none: the
// least) and the device's own mode, which is kept within them.
/** How many times JSON.parse ran while a frame was taken in. */
async function parsesWhile(receive: () => void): Promise<number> {
  const parse = JSON.parse;
  let parsed = 0;
  JSON.parse = ((text: string, reviver?: never) => {
    parsed++;
    return parse(text, reviver);
  }) as typeof JSON.parse;
  try {
    receive();
    await flush();
  } finally {
    JSON.parse = parse;
  }
  return parsed;
}

const RANK = ['read-only', 'approve', 'trust-all'];
let grants: Map<string, string>;
let roomEdits: Map<string, boolean>;
const rank = (m: string) => RANK.indexOf(m);
function ceiling(key: string, id: string): string {
  return roomEdits.get(key) ? (grants.get(`${key}|${id}`) ?? 'read-only') : 'read-only';
}
function rightsOf(key: string, id: string) {
  const top = ceiling(key, id);
  const mode = modes.get(`${key}|${id}`)!;
  return { mode: rank(mode) <= rank(top) ? mode : top, allowedModes: RANK.slice(0, rank(top) + 1), allowRemoteEdits: roomEdits.get(key) === true };
}
function toolModeEvent(key: string, id: string, rejected?: unknown) {
  const r = rightsOf(key, id);
  modes.set(`${key}|${id}`, r.mode);
  const payload: Record<string, unknown> = { clientId: id, ...r, workspaceKey: key };
  if (rejected) payload.rejected = rejected;
  ipc().emit('relay://tool_mode', payload);
}

function nativeSide(): void {
  modes = new Map();
  grants = new Map();
  roomEdits = new Map();
  sessions = 0;
  const at = (a: Record<string, unknown>) => `${a.workspaceKey as string}|${a.clientId as string}`;
  ipc()
    .on('get_api_key', () => 'key&=1')
    .on('relay_endpoint', () => ENDPOINT)
    .on('relay_client_joined', (a) => {
      modes.set(at(a), 'read-only');
      roomEdits.set(a.workspaceKey as string, a.allowRemoteEdits === true);
      return rightsOf(a.workspaceKey as string, a.clientId as string);
    })
    .on('relay_client_left', (a) => {
      modes.delete(at(a));
      grants.delete(at(a));
      return null;
    })
    .on('relay_set_client_grant', (a) => {
      if (!modes.has(at(a))) throw 'Client not found';
      grants.set(at(a), a.grant as string);
      toolModeEvent(a.workspaceKey as string, a.clientId as string);
      return null;
    })
    .on('relay_set_remote_edits', (a) => {
      roomEdits.set(a.workspaceKey as string, a.allowRemoteEdits === true);
      for (const k of modes.keys()) {
        const [key, id] = k.split('|') as [string, string];
        if (key === a.workspaceKey) toolModeEvent(key, id);
      }
      return null;
    })
    .on('relay_get_client_mode', (a) => {
      if (!modes.has(at(a))) throw 'Client not found';
      return rightsOf(a.workspaceKey as string, a.clientId as string).mode;
    })
    .on('relay_set_tool_mode', (a) => {
      const key = a.workspaceKey as string;
      const id = a.clientId as string;
      if (!modes.has(at(a))) return null;
      const top = ceiling(key, id);
      if (rank(a.mode as string) <= rank(top)) {
        modes.set(at(a), a.mode as string);
        toolModeEvent(key, id);
      } else {
        toolModeEvent(key, id, { mode: a.mode, reason: roomEdits.get(key) ? 'not_granted' : 'remote_edits_disabled' });
      }
      return null;
    })
    .on('agent_start', () => `s${++sessions}`)
    .on('relay_office_bridge_start', (a) => ({ name: `office-${a.surface as string}`, command: '/bin/kd', args: ['office-mcp'] }));
}

/** Sets what the host allows a participant and its mode, straight in the native model. */
function setRights(id: string, grant: string, mode: string, key = KEY): void {
  grants.set(`${key}|${id}`, grant);
  modes.set(`${key}|${id}`, mode);
}

beforeEach(() => {
  env = new FakeRelayEnv();
  relayEndpoint.resetForTests();
  nativeSide();
  client = null;
});

afterEach(() => {
  client?.dispose();
});

function makeClient(settings = { enabled: true, allowEdits: false }, path = WS): RelayClient {
  savePairingSettings(workspaceKey(LOCAL_TARGET, path), settings);
  const c = new RelayClient(LOCAL_TARGET, path, env);
  if (path === WS) client = c;
  return c;
}

async function connected(settings?: { enabled: boolean; allowEdits: boolean }): Promise<FakeSocket> {
  const c = makeClient(settings);
  c.start();
  await flush();
  env.socket.open();
  return env.socket;
}

async function join(sock: FakeSocket, id: string): Promise<void> {
  sock.receive({ type: 'client_joined', data: { clientId: id } });
  await flush();
}

const from = (id: string, type: string, data?: unknown) => ({ type, data, _clientId: id, timestamp: 1 });
const framesTo = (sock: FakeSocket, id: string, type: string) =>
  sock.sent.filter((f) => f._targetClientId === id && f.type === type).map((f) => f.data);

describe('pairing codes and settings', () => {
  it('draws six characters of the unambiguous alphabet from the random bytes', () => {
    const code = generatePairingCode((b) => b.set([0, 31, 32, 255, 8, 14]));
    expect(code).toBe('A9A9JQ');
    for (let i = 0; i < 50; i++) expect(generatePairingCode()).toMatch(/^[A-HJ-NP-Z2-9]{6}$/);
  });

  it('keeps pairing off until the user turns it on, per workspace', () => {
    expect(loadPairingSettings(KEY)).toEqual({ enabled: false, allowEdits: false });
    localStorage.setItem('kelvra.pairing', '[1,2]');
    expect(loadPairingSettings(KEY)).toEqual({ enabled: false, allowEdits: false });
    savePairingSettings(KEY, { enabled: true, allowEdits: true });
    savePairingSettings('local::/other', { enabled: false, allowEdits: false });
    expect(loadPairingSettings(KEY)).toEqual({ enabled: true, allowEdits: true });
    expect(loadPairingSettings('local::/other').enabled).toBe(false);
  });

  it('stores the code at creation and keeps it across clients', () => {
    const a = makeClient();
    const code = a.pairingCode;
    expect(localStorage.getItem(`pairing_code:${KEY}`)).toBe(code);
    a.dispose();
    client = makeClient();
    expect(client.pairingCode).toBe(code);
  });

  it.each([
    [0, 0, '0s'],
    [59_999, 0, '59s'],
    [60_000, 0, '1m'],
    [61 * 60_000, 0, '1h 1m'],
    [-5_000, 0, '0s'],
  ])('shows %i ms of connection as %s', (elapsed, since, text) => {
    expect(connectedFor(since, since + elapsed)).toBe(text);
  });
});

describe('relay transport', () => {
  it('connects only once pairing is on, with the code and the key as the token', async () => {
    const c = makeClient({ enabled: false, allowEdits: false });
    c.start();
    await flush();
    expect(env.sockets).toHaveLength(0);
    expect(env.logs.some((l) => l.includes('Pairing is disabled'))).toBe(true);
    c.setPairingEnabled(true);
    await flush();
    expect(env.sockets).toHaveLength(1);
    const q = env.socket.query();
    expect(env.socket.url.startsWith(`${ENDPOINT}?role=host&code=`)).toBe(true);
    expect([q.get('role'), q.get('code'), q.get('token')]).toEqual(['host', c.pairingCode, 'key&=1']);
    expect(loadPairingSettings(KEY).enabled).toBe(true);
    // The log names the endpoint, never the key or the code.
    expect(env.logs.join('\n')).toContain(ENDPOINT);
    expect(env.logs.join('\n')).not.toContain('key&=1');
    expect(env.logs.join('\n')).not.toContain(c.pairingCode);
  });

  it('leaves the token out when there is no key', async () => {
    ipc().on('get_api_key', () => null);
    const c = makeClient();
    c.start();
    await flush();
    expect(env.socket.url).toBe(`${ENDPOINT}?role=host&code=${c.pairingCode}`);
  });

  it('pings every 25 s and closes a socket silent for more than 60 s; any frame counts as life', async () => {
    const sock = await connected();
    await env.advance(25_000);
    expect(sock.framesOf('ping')).toHaveLength(1);
    await env.advance(20_000);
    sock.receive({ type: 'room_info', data: { clientCount: 0 } });
    await env.advance(55_000); // the tick at 100 s comes 55 s after the frame
    expect(sock.readyState).toBe(1);
    expect(sock.framesOf('ping')).toHaveLength(4);
    await env.advance(25_000); // 80 s of silence by this tick
    expect(sock.readyState).toBe(3);
    expect(env.logs.some((l) => l.includes('No pong within 60000ms'))).toBe(true);
    expect(env.nextTimeoutDelay()).toBe(500); // the reconnect, at the first back-off step
  });

  it.each([
    [0, 500, 1_000],
    [1, 1_000, 2_000],
    [2, 2_000, 4_000],
    [4, 8_000, 16_000],
    [5, 15_000, 30_000],
    [9, 15_000, 30_000],
  ])('back-off step %i waits between %i and %i ms', (n, low, high) => {
    expect(backoffDelay(n, 0)).toBe(low);
    expect(backoffDelay(n, 0.999999)).toBeLessThan(high);
    expect(backoffDelay(n, 0.999999)).toBeGreaterThan(high - 1);
  });

  it('backs off further on each failure and starts again after an open', async () => {
    const sock = await connected();
    sock.serverClose(1006);
    const delays: (number | null)[] = [env.nextTimeoutDelay()];
    for (let i = 0; i < 3; i++) {
      await env.advance(env.nextTimeoutDelay()!);
      env.socket.serverClose(1006);
      delays.push(env.nextTimeoutDelay());
    }
    expect(delays).toEqual([500, 1_000, 2_000, 4_000]);
    await env.advance(4_000);
    env.socket.open();
    env.socket.serverClose(1006);
    expect(env.nextTimeoutDelay()).toBe(500);
  });

  it('answers 4002 with a new stored code and reconnects with it, leaving the old room\'s participants', async () => {
    const sock = await connected();
    await join(sock, 'c1');
    let changed = 0;
    client!.on('relay://code_changed', () => changed++);
    const before = client!.pairingCode;
    sock.serverClose(4002, 'Room already has a host');
    expect(changed).toBe(1);
    expect(client!.pairingCode).not.toBe(before);
    expect(localStorage.getItem(`pairing_code:${KEY}`)).toBe(client!.pairingCode);
    expect(env.nextTimeoutDelay()).toBe(500);
    await env.advance(1_000);
    expect(env.sockets).toHaveLength(2);
    expect(env.socket.query().get('code')).toBe(client!.pairingCode);
    expect(client!.clients).toEqual([]);
    expect(ipc().callsOf('relay_client_left').map((c) => c.args.clientId)).toEqual(['c1']);
  });

  it('stays down after 4004 until the network comes back or the window is shown', async () => {
    const sock = await connected();
    sock.serverClose(4004, 'refused');
    await env.advance(120_000);
    expect(env.sockets).toHaveLength(1);
    env.window!.dispatchEvent(new Event('online'));
    await flush();
    expect(env.sockets).toHaveLength(2);
    env.socket.serverClose(4004);
    env.document.dispatchEvent(new Event('visibilitychange'));
    await flush();
    expect(env.sockets).toHaveLength(3);
  });

  it('closes a stale socket when the window becomes visible again', async () => {
    const sock = await connected();
    env.time += 61_000;
    env.document.dispatchEvent(new Event('visibilitychange'));
    expect(sock.readyState).toBe(3);
    expect(env.logs.some((l) => l.includes('Visible again with stale socket'))).toBe(true);
  });

  it('regenerating while connected leaves exactly one new socket, and the old close changes nothing', async () => {
    const sock = await connected();
    let disconnects = 0;
    client!.on('relay://disconnected', () => disconnects++);
    client!.regenerateCode();
    await flush();
    expect(sock.closedWith).toEqual({ code: 1000, reason: 'Client stopping' });
    expect(env.sockets).toHaveLength(2);
    sock.onclose?.({ code: 1006, reason: '' }); // a late event of the old socket
    env.socket.open();
    await env.advance(60_000);
    expect(env.sockets).toHaveLength(2);
    expect(client!.isConnected).toBe(true);
    expect(disconnects).toBe(1);
  });

  it('answers a ping with an untargeted pong, ignores a pong, and survives a text that is not JSON', async () => {
    const sock = await connected();
    sock.receive(from('c1', 'ping'));
    sock.receive({ type: 'pong' });
    sock.receive('not json {');
    await flush();
    expect(sock.sent.map((f) => [f.type, f._targetClientId])).toEqual([['pong', undefined]]);
    expect(typeof sock.sent[0]!.timestamp).toBe('number');
    expect(env.logs.some((l) => l.includes('Error handling message:'))).toBe(true);
    expect(sock.readyState).toBe(1);
  });

  it('removes its window listeners on dispose and reconnects no more', async () => {
    const sock = await connected();
    client!.dispose();
    client = null;
    expect(sock.readyState).toBe(3);
    env.window!.dispatchEvent(new Event('online'));
    await env.advance(60_000);
    expect(env.sockets).toHaveLength(1);
    expect(env.pendingTimers()).toBe(0);
  });
});

describe('participants', () => {
  it('a participant that leaves while the native side takes it in is not brought back', async () => {
    const sock = await connected();
    let answer!: () => void;
    ipc().on('relay_client_joined', () => new Promise<null>((r) => (answer = () => r(null))));
    sock.receive({ type: 'client_joined', data: { clientId: 'c1' } });
    await flush();
    sock.receive({ type: 'client_left', data: { clientId: 'c1' } });
    await flush();
    answer();
    await flush();
    expect(client!.clients).toEqual([]);
    expect(ipc().callsOf('relay_set_client_grant')).toHaveLength(0);
    expect(sock.framesOf('welcome')).toHaveLength(0);
  });

  it('welcomes a participant after the native side knows it, and names never repeat', async () => {
    const sock = await connected();
    await join(sock, 'c1');
    await join(sock, 'c2');
    sock.receive({ type: 'client_left', data: { clientId: 'c1' } });
    await join(sock, 'c3');
    expect(client!.clients.map((c) => c.name)).toEqual(['Client 2', 'Client 3']);
    const joined = ipc().callsOf('relay_client_joined')[0]!.args;
    expect(joined).toEqual({ workspaceKey: KEY, clientId: 'c1', workspacePath: WS, workspaceName: 'work', allowRemoteEdits: false, target: LOCAL_TARGET });
    const welcome = sock.framesOf('welcome').find((f) => f._targetClientId === 'c2')!;
    expect(welcome.timestamp).toBeUndefined();
    expect(welcome.data).toEqual({
      clientId: 'c2', workspaceName: 'work', kiroStatus: 'stopped', toolMode: 'read-only',
      allowedToolModes: ['read-only'], allowRemoteEdits: false,
    });
    expect(ipc().callsOf('relay_client_left').map((c) => c.args.clientId)).toEqual(['c1']);
    // Every host frame but welcome carries the time.
    expect(sock.sent.filter((f) => f.type !== 'welcome').every((f) => typeof f.timestamp === 'number')).toBe(true);
  });

  it('sends no welcome when the native side refuses the join', async () => {
    ipc().on('relay_client_joined', () => {
      throw 'relay state unavailable';
    });
    const sock = await connected();
    await join(sock, 'c1');
    expect(sock.framesOf('welcome')).toEqual([]);
  });

  it('starts one session for prompts that race, and forwards only its own events', async () => {
    let release: (v: string) => void = () => undefined;
    ipc().on('agent_start', () => new Promise((r) => (release = r)));
    const sock = await connected();
    await join(sock, 'c1');
    sock.receive(from('c1', 'send_prompt', { text: 'one' }));
    sock.receive(from('c1', 'send_prompt', { text: 'two' }));
    await flush();
    release('s1');
    await flush();
    expect(ipc().callsOf('agent_start')).toHaveLength(1);
    expect(ipc().callsOf('agent_prompt').map((c) => c.args.text)).toEqual(['one', 'two']);
    expect(framesTo(sock, 'c1', 'prompt_received')).toEqual([{ text: 'one', sent: true }, { text: 'two', sent: true }]);
    ipc().emit('agent://chunk', { cwd: WS, sessionId: 's1', text: 'hello' });
    ipc().emit('agent://chunk', { cwd: WS, sessionId: 'host-own', text: 'private' });
    ipc().emit('agent://chunk', { cwd: '/elsewhere', sessionId: 's1', text: 'other workspace' });
    ipc().emit('agent://tool_call', { cwd: WS, sessionId: 's1', toolCallId: 't1', title: 'Read', kind: 'read', status: 'pending', locations: [] });
    ipc().emit('agent://turn_done', { cwd: WS, sessionId: 's1', turnId: 1, stopReason: 'end_turn' });
    expect(framesTo(sock, 'c1', 'agent_output')).toEqual(['hello']);
    expect(framesTo(sock, 'c1', 'tool_call')).toEqual([{ toolCallId: 't1', title: 'Read', kind: 'read', status: 'pending', locations: [] }]);
    expect(framesTo(sock, 'c1', 'turn_done')).toEqual([{ stopReason: 'end_turn' }]);
  });

  it('stops a session whose start ends after its participant left', async () => {
    let release: (v: string) => void = () => undefined;
    ipc().on('agent_start', () => new Promise((r) => (release = r)));
    const sock = await connected();
    await join(sock, 'c1');
    sock.receive(from('c1', 'start_kiro'));
    await flush();
    sock.receive({ type: 'client_left', data: { clientId: 'c1' } });
    await flush();
    release('late');
    await flush();
    expect(ipc().callsOf('agent_stop').map((c) => c.args.sessionId)).toEqual(['late']);
    expect(client!.sessionOf('c1')).toBeUndefined();
  });

  it('drops participant frames from ids the relay never announced', async () => {
    const sock = await connected();
    sock.receive(from('ghost', 'send_prompt', { text: 'hi' }));
    sock.receive(from('ghost', 'get_folder_tree'));
    await flush();
    expect(ipc().callsOf('agent_start')).toEqual([]);
    expect(ipc().callsOf('relay_get_folder_tree')).toEqual([]);
  });

  it('reports a failed session start and a failed prompt to the participant', async () => {
    ipc().on('agent_start', () => {
      throw 'kiro-credits-exhausted';
    });
    const sock = await connected();
    await join(sock, 'c1');
    sock.receive(from('c1', 'send_prompt', { text: 'x' }));
    await flush();
    expect(framesTo(sock, 'c1', 'error')).toEqual([{ message: 'Không thể khởi tạo phiên agent: kiro-credits-exhausted' }]);
    ipc().on('agent_start', () => 's9').on('agent_prompt', () => {
      throw 'busy';
    });
    sock.receive(from('c1', 'send_prompt', { text: 'y' }));
    await flush();
    expect(framesTo(sock, 'c1', 'error')[1]).toEqual({ message: 'Agent không thể xử lý yêu cầu: busy' });
    expect(framesTo(sock, 'c1', 'turn_done')).toEqual([{ stopReason: 'error' }, { stopReason: 'error' }]);
  });

  it('stop_kiro reports stopped even without a session', async () => {
    const sock = await connected();
    await join(sock, 'c1');
    sock.receive(from('c1', 'stop_kiro'));
    await flush();
    expect(framesTo(sock, 'c1', 'kiro_status')).toEqual([{ status: 'stopped' }]);
  });

  it('stopping the relay client forgets participants on the native side too', async () => {
    const sock = await connected();
    await join(sock, 'c1');
    sock.receive(from('c1', 'start_kiro'));
    await flush();
    client!.setPairingEnabled(false);
    await flush();
    expect(client!.clients).toEqual([]);
    expect(ipc().callsOf('relay_client_left').map((c) => c.args.clientId)).toEqual(['c1']);
    expect(ipc().callsOf('agent_stop').map((c) => c.args.sessionId)).toEqual(['s1']);
    expect(sock.closedWith?.code).toBe(1000);
  });

  it('the host removes a participant: it is told, its session ends and its frames are dropped', async () => {
    const sock = await connected();
    await join(sock, 'c1');
    sock.receive(from('c1', 'start_kiro'));
    await flush();
    client!.removeClient('c1');
    sock.receive(from('c1', 'send_prompt', { text: 'still here?' }));
    sock.receive(from('c1', 'client_capabilities', { surface: 'word', wordAvailable: true }));
    await flush();
    expect(framesTo(sock, 'c1', 'error')[0]).toMatchObject({ code: 'removed_by_host' });
    expect(ipc().callsOf('agent_stop')).toHaveLength(1);
    expect(ipc().callsOf('agent_prompt')).toEqual([]);
    expect(ipc().callsOf('relay_office_bridge_start')).toEqual([]);
    expect(client!.clients).toEqual([]);
  });

  it('a removed device stays out: the room moves to a new code, so coming back with the old one fails', async () => {
    const sock = await connected();
    await join(sock, 'c1');
    await join(sock, 'c2');
    const oldCode = client!.pairingCode;
    client!.removeClient('c1');
    await flush();
    expect(client!.pairingCode).not.toBe(oldCode);
    expect(localStorage.getItem(`pairing_code:${KEY}`)).toBe(client!.pairingCode);
    // The error frame went out before the old room closed.
    const sentTypes = sock.sent.map((f) => [f.type, f._targetClientId]);
    expect(sentTypes).toContainEqual(['error', 'c1']);
    expect(sock.closedWith?.code).toBe(1000);
    expect(env.socket).not.toBe(sock);
    expect(env.socket.query().get('code')).toBe(client!.pairingCode);
    expect(ipc().callsOf('relay_client_left').map((c) => c.args.clientId).sort()).toEqual(['c1', 'c2']);
  });

  it('honours joins and leaves from the relay only, never from a participant', async () => {
    const sock = await connected();
    await join(sock, 'c1');
    // A participant's frames carry the relay's `_clientId` stamp.
    sock.receive(from('c1', 'client_left', { clientId: 'c1' }));
    sock.receive(from('c1', 'client_joined', { clientId: 'c9' }));
    await flush();
    expect(client!.clients.map((c) => c.id)).toEqual(['c1']);
    expect(ipc().callsOf('relay_client_left')).toEqual([]);
    expect(ipc().callsOf('relay_client_joined').map((c) => c.args.clientId)).toEqual(['c1']);
  });

  it('drops a frame over the size limit before reading it', async () => {
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    setRights('c1', 'trust-all', 'trust-all');
    const big = JSON.stringify(from('c1', 'upload_file', { fileName: 'a.bin', content: 'A'.repeat(16 * 1024 * 1024) }));
    expect(await parsesWhile(() => sock.receive(big))).toBe(0);
    expect(ipc().callsOf('relay_handle_upload')).toEqual([]);
    expect(env.logs.some((l) => l.includes('over the limit'))).toBe(true);
  });

  it.each([
    ['members', { fileName: 'a.txt', content: 'aGk=', ...Object.fromEntries(Array.from({ length: 20_001 }, (_, i) => [`k${i}`, i])) }],
    ['array elements', { fileName: 'a.txt', content: 'aGk=', rows: new Array(400_001).fill(1) }],
    ['strings', { fileName: 'a.txt', content: 'aGk=', rows: new Array(200_001).fill('x') }],
  ])('drops a frame of too many %s before reading it', async (_name, data) => {
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    setRights('c1', 'trust-all', 'trust-all');
    expect(await parsesWhile(() => sock.receive(JSON.stringify(from('c1', 'upload_file', data))))).toBe(0);
    expect(ipc().callsOf('relay_handle_upload')).toEqual([]);
    expect(env.logs.some((l) => l.includes('tokens — dropped unread'))).toBe(true);
  });

  it.each([
    ['members of every object count', '{"a":1,"b":{"c":[{"d":2},{"e":3}]}}', { members: 5, tokens: 12 }],
    ['separators and quotes inside strings do not', '{"a:b":"x:{\\"y\\":1},","c":"\\\\"}', { members: 2, tokens: 7 }],
    ['arrays hold no members', '[1,[2,3],"x:y"]', { members: 0, tokens: 4 }],
    ['an unterminated string ends the count', '{"a":1,"b', { members: 1, tokens: 3 }],
    ['the count stops past a limit', '[1,1,1,1,1,1,1,1]', { members: 0, tokens: 4 }, 3],
  ])('counting a frame: %s', (_name, text, counts, maxTokens = 100) => {
    expect(countFrame(text, 100, maxTokens)).toEqual(counts);
  });

  it.each([
    ['controls and bidi go', 'Lan\u202E\u0007 Anh\u200B', 'Lan Anh'],
    ['zero-width joiners and BOM go', '\uFEFFMi\u200Dnh\u2060', 'Minh'],
    ['blanks collapse', '  Hà   Nội\n', 'Hà Nội'],
    ['only hidden characters keep the old name', '\u200B\u202E', 'Client 1'],
    ['the name shown for another device gets a suffix', 'Client 2', 'Client 2 (2)'],
    ['case does not make a name distinct', 'client 2', 'client 2 (2)'],
  ])('device names: %s', async (_name, given, shown) => {
    const sock = await connected();
    await join(sock, 'c1');
    await join(sock, 'c2');
    sock.receive(from('c1', 'set_name', { name: given }));
    await flush();
    expect(client!.getClient('c1')!.name).toBe(shown);
  });
});

describe('frames that change nothing', () => {
  it('a name or capabilities sent again notify nothing; a change still does', async () => {
    const sock = await connected();
    await join(sock, 'c1');
    await join(sock, 'c2');
    const heard: string[] = [];
    for (const name of ['relay://set_name', 'relay://client_capabilities'] as const) client!.on(name, () => heard.push(name));
    const logged = env.logs.length;
    const caps = { surface: 'word', wordAvailable: false, wordProtocolVersion: 2 };
    for (const frame of [
      from('c1', 'set_name', { name: 'Lan' }),
      from('c1', 'set_name', { name: 'Lan' }),
      from('c1', 'set_name', { name: ' Lan\u200B ' }),
      from('c1', 'set_name', { name: '' }),
      from('c1', 'set_name', {}),
      // Asked for the name another device shows, it keeps the suffix it was given.
      from('c2', 'set_name', { name: 'Lan' }),
      from('c2', 'set_name', { name: 'Lan' }),
      from('c1', 'client_capabilities', caps),
      from('c1', 'client_capabilities', caps),
      from('c1', 'client_capabilities', { ...caps, wordAvailable: false }),
      from('c1', 'set_name', { name: 'Lan Anh' }),
      from('c1', 'client_capabilities', { ...caps, wordProtocolVersion: 3 }),
    ]) sock.receive(frame);
    await flush();
    expect(heard).toEqual(['relay://set_name', 'relay://set_name', 'relay://client_capabilities', 'relay://set_name', 'relay://client_capabilities']);
    expect(client!.clients.map((c) => c.name)).toEqual(['Lan Anh', 'Lan (2)']);
    expect(env.logs.slice(logged).filter((l) => l.includes('set name')).length).toBe(3);
  });
});

describe('a burst of frames', () => {
  it('is handled in order a turn\'s worth at a time, the rest waiting for the next turn; stopping drops what waits', async () => {
    const sock = await connected();
    await join(sock, 'c1');
    // Each look at the clock takes a millisecond, as heavy frames would.
    const still = env.now;
    env.now = () => (env.time += 1);
    const pongs = () => sock.framesOf('pong').length;
    sock.receive(from('c1', 'set_name', { name: 'Đầu' }));
    for (let i = 0; i < 30; i++) sock.receive(from('c1', 'ping'));
    expect(pongs()).toBeGreaterThan(0);
    expect(pongs()).toBeLessThan(30);
    // A frame arriving meanwhile waits behind those that came first.
    sock.receive(from('c1', 'set_name', { name: 'Cuối' }));
    expect(client!.getClient('c1')!.name).toBe('Đầu');
    // The next turn comes once the clock has moved past what the last one spent.
    for (let turn = 0; turn < 100 && pongs() < 30; turn++) await env.advance(10);
    expect(pongs()).toBe(30);
    expect(client!.getClient('c1')!.name).toBe('Cuối');

    for (let i = 0; i < 30; i++) sock.receive(from('c1', 'ping'));
    const handled = pongs();
    expect(handled).toBeLessThan(60);
    client!.stop();
    await env.advance(100);
    env.now = still;
    expect(pongs()).toBe(handled);
  });
});

describe('folder trees asked in a flood', () => {
  it('answer every request with one native call at a time, each answer as new as its request', async () => {
    let calls = 0;
    let failing = false;
    ipc().on('relay_get_folder_tree', () => {
      calls += 1;
      if (failing) throw 'disk gone';
      return { tree: [], rootName: `lần ${calls}` };
    });
    const sock = await connected();
    await join(sock, 'c1');
    await join(sock, 'c2');
    for (let i = 0; i < 5; i++) sock.receive(from('c1', 'get_folder_tree'));
    sock.receive(from('c2', 'get_folder_tree'));
    await flush();
    // c1's first request, then one call for the four that came while it ran; c2 has its own.
    expect(calls).toBe(3);
    expect(framesTo(sock, 'c1', 'folder_tree').map((t) => (t as { rootName: string }).rootName)).toEqual(['lần 1', 'lần 3', 'lần 3', 'lần 3', 'lần 3']);
    expect(framesTo(sock, 'c2', 'folder_tree').map((t) => (t as { rootName: string }).rootName)).toEqual(['lần 2']);
    sock.receive(from('c1', 'get_folder_tree'));
    await flush();
    expect(calls).toBe(4);
    // A failed call answers none of the requests it covered; the next request calls again.
    failing = true;
    sock.receive(from('c1', 'get_folder_tree'));
    sock.receive(from('c1', 'get_folder_tree'));
    await flush();
    failing = false;
    sock.receive(from('c1', 'get_folder_tree'));
    await flush();
    expect(calls).toBe(7);
    expect(framesTo(sock, 'c1', 'folder_tree')).toHaveLength(7);
  });
});

describe('the head of a frame too large to parse', () => {
  const content = 'QUJD'.repeat(1000);
  it.each([
    ['the relay stamps its sender last', { type: 'upload_file', data: { fileName: 'a.bin', content }, _clientId: 'c1' },
      { type: 'upload_file', clientId: 'c1', fileName: 'a.bin', contentChars: 4000 }],
    ['a repeated member counts by its last value, as the parser takes it',
      '{"_clientId":"c9","type":"x","data":{"fileName":"a","content":"QQ=="},"type":"upload_file","data":{"fileName":"b","fileName":"c\\"d"},"_clientId":"c1"}',
      { type: 'upload_file', clientId: 'c1', fileName: 'c"d' }],
    ['members of nested objects and arrays are not the frame\'s', '{"data":{"x":{"_clientId":"c9","fileName":"n"},"l":[{"type":"t"},"_clientId"]},"_clientId":"c1"}',
      { clientId: 'c1' }],
    ['a member that is no text gives nothing', '{"type":7,"_clientId":"c9","_clientId":null,"data":{"fileName":"a"},"data":[1]}', {}],
    ['separators inside texts are text', '{"type":"a,b:{c}[d]","_clientId":"c:1","data":{"fileName":"x\\\\","content":"}]"}}',
      { type: 'a,b:{c}[d]', clientId: 'c:1', fileName: 'x\\', contentChars: 2 }],
  ])('%s', (_name, frame, head) => {
    expect(readFrameHead(typeof frame === 'string' ? frame : JSON.stringify(frame))).toEqual(head);
  });

  it.each([
    ['an unterminated frame', '{"type":"upload_file","_clientId":"c1"'],
    ['a text that is no object', '["_clientId","c1"]'],
    ['a frame past its steps', `{"data":[${'1,'.repeat(20_000)}1],"_clientId":"c1"}`],
  ])('gives no head for %s', (_name, text) => {
    expect(readFrameHead(text)).toBeNull();
  });
});

describe('tool modes within the host grant', () => {
  it('a device starts with the least; the host grants a ceiling and the device chooses within it', async () => {
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    expect(ipc().callsOf('relay_client_joined')[0]!.args.allowRemoteEdits).toBe(true);
    expect(ipc().callsOf('relay_set_client_grant')).toEqual([]);
    expect(framesTo(sock, 'c1', 'welcome')[0]).toMatchObject({ toolMode: 'read-only', allowedToolModes: ['read-only'], allowRemoteEdits: true });
    sock.receive(from('c1', 'set_tool_mode', { mode: 'trust-all' }));
    await flush();
    expect(ipc().callsOf('relay_set_tool_mode')[0]!.args).toEqual({ workspaceKey: KEY, clientId: 'c1', mode: 'trust-all' });
    expect(framesTo(sock, 'c1', 'tool_mode').at(-1)).toEqual({
      mode: 'read-only', allowedModes: ['read-only'], allowRemoteEdits: true, rejected: { mode: 'trust-all', reason: 'not_granted' },
    });
    await client!.setClientGrant('c1', 'approve');
    expect(ipc().callsOf('relay_set_client_grant').at(-1)!.args).toEqual({ workspaceKey: KEY, clientId: 'c1', grant: 'approve' });
    expect(framesTo(sock, 'c1', 'tool_mode').at(-1)).toEqual({ mode: 'read-only', allowedModes: ['read-only', 'approve'], allowRemoteEdits: true });
    sock.receive(from('c1', 'set_tool_mode', { mode: 'approve' }));
    await flush();
    expect(framesTo(sock, 'c1', 'tool_mode').at(-1)).toEqual({ mode: 'approve', allowedModes: ['read-only', 'approve'], allowRemoteEdits: true });
    // Lowering the grant brings the mode down with it.
    await client!.setClientGrant('c1', 'read-only');
    expect(framesTo(sock, 'c1', 'tool_mode').at(-1)).toEqual({ mode: 'read-only', allowedModes: ['read-only'], allowRemoteEdits: true });
  });

  it('the host\'s switch goes to the native side, which takes every device down and tells each', async () => {
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    await join(sock, 'c2');
    setRights('c1', 'trust-all', 'trust-all');
    client!.setAllowRemoteEdits(false);
    await flush();
    expect(ipc().callsOf('relay_set_remote_edits')[0]!.args).toEqual({ workspaceKey: KEY, allowRemoteEdits: false });
    for (const id of ['c1', 'c2'])
      expect(framesTo(sock, id, 'tool_mode').at(-1)).toEqual({ mode: 'read-only', allowedModes: ['read-only'], allowRemoteEdits: false });
    sock.receive(from('c1', 'set_tool_mode', { mode: 'trust-all' }));
    await flush();
    expect(framesTo(sock, 'c1', 'tool_mode').at(-1)).toMatchObject({ rejected: { mode: 'trust-all', reason: 'remote_edits_disabled' } });
  });

  it('hears only its own room\'s native events, though another room reuses a relay id', async () => {
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    const before = framesTo(sock, 'c1', 'tool_mode').length;
    ipc().emit('relay://tool_mode', { clientId: 'c1', mode: 'trust-all', allowedModes: RANK, allowRemoteEdits: true, workspaceKey: 'ssh:box::/home/u/work' });
    ipc().emit('relay://office_command', { controlId: '9', clientId: 'c1', surface: 'excel', command: { op: 'read_range', commandId: 'x' }, workspaceKey: 'ssh:box::/home/u/work' });
    await flush();
    expect(framesTo(sock, 'c1', 'tool_mode')).toHaveLength(before);
    expect(ipc().callsOf('relay_office_command_result')).toEqual([]);
  });
});

describe('what the host changes settles what a device holds open', () => {
  const allowReject = [
    { optionId: 'a1', name: 'Allow', kind: 'allow_once' },
    { optionId: 'r1', name: 'Reject', kind: 'reject_once' },
  ];
  it.each([
    ['edits switched off', () => client!.setAllowRemoteEdits(false)],
    ['the grant lowered to read-only', () => void client!.setClientGrant('c1', 'read-only')],
  ])('%s: a held approval is refused to the agent, and a late "allow" changes nothing', async (_name, change) => {
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    setRights('c1', 'approve', 'approve');
    sock.receive(from('c1', 'start_kiro'));
    await flush();
    ipc().emit('agent://permission_request', { cwd: WS, sessionId: 's1', requestId: 'p1', title: 'Edit a.md', kind: 'edit', options: allowReject });
    await flush();
    expect(framesTo(sock, 'c1', 'permission_request')).toHaveLength(1);
    change();
    await flush();
    expect(ipc().callsOf('agent_respond_permission').map((c) => c.args.outcome)).toEqual([{ kind: 'selected', optionId: 'r1' }]);
    sock.receive(from('c1', 'permission_response', { requestId: 'p1', outcome: { outcome: 'selected', optionId: 'a1' } }));
    await flush();
    expect(ipc().callsOf('agent_respond_permission')).toHaveLength(1);
  });

  it.each([
    ['edits switched off', () => client!.setAllowRemoteEdits(false)],
    ['the grant lowered to read-only', () => void client!.setClientGrant('c1', 'read-only')],
  ])('%s: an Office write asked before never reaches the add-in', async (_name, change) => {
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    sock.receive(from('c1', 'client_capabilities', { surface: 'excel', excelAvailable: true }));
    await flush();
    setRights('c1', 'approve', 'approve');
    ipc().emit('relay://office_command', { controlId: '7', clientId: 'c1', surface: 'excel', command: { op: 'set_range', commandId: 'k1', range: 'A1' }, workspaceKey: KEY });
    await flush();
    expect(framesTo(sock, 'c1', 'permission_request')).toHaveLength(1);
    change();
    await flush();
    sock.receive(from('c1', 'permission_response', { requestId: 'excel-k1', outcome: { outcome: 'selected', optionId: 'allow' } }));
    await flush();
    expect(framesTo(sock, 'c1', 'excel_command')).toEqual([]);
    const result = ipc().callsOf('relay_office_command_result')[0]!.args.result as { ok: boolean; error: { code: string } };
    expect([result.ok, result.error.code]).toEqual([false, 'permission_denied']);
  });

  it('an approval answered "allow" is checked again before the write goes out', async () => {
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    sock.receive(from('c1', 'client_capabilities', { surface: 'excel', excelAvailable: true }));
    await flush();
    setRights('c1', 'approve', 'approve');
    ipc().emit('relay://office_command', { controlId: '7', clientId: 'c1', surface: 'excel', command: { op: 'set_range', commandId: 'k1', range: 'A1' }, workspaceKey: KEY });
    await flush();
    // The native side lowered the mode with no event reaching this room yet.
    setRights('c1', 'read-only', 'read-only');
    sock.receive(from('c1', 'permission_response', { requestId: 'excel-k1', outcome: { outcome: 'selected', optionId: 'allow' } }));
    await flush();
    expect(framesTo(sock, 'c1', 'excel_command')).toEqual([]);
  });
});

describe('uploads', () => {
  it.each([
    ['a file of 12.5 MiB (over the frame once encoded)', 12.5 * 1024 * 1024],
    ['a file of 64 MiB and one byte', 64 * 1024 * 1024 + 1],
  ])('%s from a device that may upload is a line naming the device, never parsed', async (_name, bytes) => {
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    await join(sock, 'c2');
    setRights('c1', 'trust-all', 'trust-all');
    sock.receive(from('c1', 'set_name', { name: 'Điện thoại của An' }));
    await flush();
    const heard: string[] = [];
    client!.on('relay://activity', () => heard.push('activity'));
    // Written out by hand: the encoder would take seconds over 85 MB.
    const text = `{"type":"upload_file","data":{"fileName":"phim.mp4","content":"${'A'.repeat(Math.ceil(bytes / 3) * 4)}"},"timestamp":1,"_clientId":"c1"}`;
    expect(text.length).toBeGreaterThan(RELAY_FRAME_LIMIT);
    expect(await parsesWhile(() => sock.receive(text))).toBe(0);
    expect(ipc().callsOf('relay_handle_upload')).toEqual([]);
    expect(heard).toEqual(['activity']);
    expect(client!.activity.map((l) => [l.kind, l.clientId, l.device, l.fileName, l.bytes])).toEqual([
      ['too_large', 'c1', 'Điện thoại của An', 'phim.mp4', Math.ceil(bytes / 3) * 3],
    ]);
    // Any other frame too large is a line of its sender too; one that names no device of the room is only logged.
    const big = 'x'.repeat(RELAY_FRAME_LIMIT);
    sock.receive(`{"type":"set_name","data":{"name":"${big}"},"_clientId":"c2"}`);
    sock.receive(`{"type":"upload_file","data":{"fileName":"x","content":"${big}"},"_clientId":"stranger"}`);
    sock.receive(`{"type":"room_info","data":{"pad":"${big}"}}`);
    await flush();
    expect(client!.activity.map((l) => [l.kind, l.device, l.fileName])).toEqual([
      ['too_large', 'Điện thoại của An', 'phim.mp4'],
      ['too_large', 'Client 2', ''],
    ]);
    expect(env.logs.filter((l) => l.includes('over the limit')).length).toBe(4);
  }, 60_000);

  it('each upload shows as a line of the room, written or refused', async () => {
    ipc().on('relay_handle_upload', (a) => {
      const data = a.data as { fileName: string };
      if (data.fileName === 'no.txt') throw 'This device paired with remote edits disabled, so it cannot upload files.';
      ipc().emit('relay://file_uploaded', { clientId: a.clientId, fileName: data.fileName, path: `${WS}/${data.fileName}`, workspaceKey: a.workspaceKey });
      ipc().emit('relay://file_uploaded', { clientId: a.clientId, fileName: 'elsewhere', path: '/x', workspaceKey: 'ssh:box::/w' });
      return null;
    });
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    sock.receive(from('c1', 'upload_file', { fileName: 'a.txt', content: 'aGk=', targetPath: 'tai-lieu', k1: 1, k2: 2 }));
    sock.receive(from('c1', 'upload_file', { fileName: 'no.txt', content: 'aGk=' }));
    await flush();
    // Only an upload's own members cross to the native side.
    expect(ipc().callsOf('relay_handle_upload').map((c) => c.args.data)).toEqual([
      { fileName: 'a.txt', content: 'aGk=', targetPath: 'tai-lieu' },
      { fileName: 'no.txt', content: 'aGk=' },
    ]);
    expect(client!.activity.map((l) => [l.kind, l.device, l.fileName, l.detail])).toEqual([
      ['uploaded', 'Client 1', 'a.txt', `${WS}/a.txt`],
      ['upload_refused', 'Client 1', 'no.txt', 'This device paired with remote edits disabled, so it cannot upload files.'],
    ]);
  });
});

describe('permission decisions', () => {
  const allowReject = [
    { optionId: 'a1', name: 'Allow', kind: 'allow_once' },
    { optionId: 'r1', name: 'Reject', kind: 'reject_once' },
  ];
  const allowOnly = [{ optionId: 'a2', name: 'Always', kind: 'allow_always' }];
  const officeRead = { toolCall: { _meta: { serverName: 'office-excel', toolName: 'read_range' } } };

  it.each([
    ['edits off refuses and tells the participant', false, 'trust-all', 'trust-all', allowReject, null, 'r1', true],
    ['edits off without a reject option is cancelled', false, 'trust-all', 'trust-all', allowOnly, null, 'cancelled', true],
    ['trust-all within the grant allows', true, 'trust-all', 'trust-all', allowReject, null, 'a1', false],
    ['a mode above the grant counts as the grant', true, 'trust-all', 'read-only', allowReject, null, 'r1', false],
    ['read-only refuses quietly', true, 'read-only', 'trust-all', allowReject, null, 'r1', false],
    ['a read of its own Office server is allowed even while edits are off', false, 'read-only', 'read-only', allowReject, officeRead, 'a1', false],
    ['a read of another server by the same names is not', false, 'read-only', 'read-only', allowReject,
      { toolCall: { _meta: { serverName: 'office-word', toolName: 'read_document' } } }, 'r1', true],
    ['a title alone proves nothing', false, 'read-only', 'read-only', allowReject, { toolCall: { title: '@office-excel/read_range' } }, 'r1', true],
  ])('%s', async (_name, edits, mode, grant, options, raw, want, toldEditsOff) => {
    const sock = await connected({ enabled: true, allowEdits: edits });
    await join(sock, 'c1');
    sock.receive(from('c1', 'client_capabilities', { surface: 'excel', excelAvailable: true }));
    await flush();
    setRights('c1', grant, mode);
    const session = client!.sessionOf('c1')!;
    ipc().emit('agent://permission_request', {
      cwd: WS, sessionId: session, requestId: 'p1', toolCallId: 't', title: 'Write x', kind: 'edit', options, raw,
    });
    await flush();
    const answer = ipc().callsOf('agent_respond_permission')[0]!.args;
    expect(answer.outcome).toEqual(want === 'cancelled' ? { kind: 'cancelled' } : { kind: 'selected', optionId: want });
    expect(framesTo(sock, 'c1', 'error').some((e) => (e as { code?: string }).code === 'remote_edits_disabled')).toBe(toldEditsOff);
  });

  it('asks in approve mode: only the participant asked may answer, and silence times out at 5 minutes', async () => {
    const sock = await connected({ enabled: true, allowEdits: true });
    await join(sock, 'c1');
    await join(sock, 'c2');
    setRights('c1', 'approve', 'approve');
    sock.receive(from('c1', 'start_kiro'));
    await flush();
    const ask = (requestId: string) =>
      ipc().emit('agent://permission_request', { cwd: WS, sessionId: 's1', requestId, title: 'Edit a.md', kind: 'edit', options: allowReject });
    ask('p1');
    await flush();
    expect(framesTo(sock, 'c1', 'permission_request')[0]).toEqual({ requestId: 'p1', toolCallId: '', title: 'Edit a.md', kind: 'edit', options: allowReject });
    sock.receive(from('c2', 'permission_response', { requestId: 'p1', outcome: { outcome: 'selected', optionId: 'a1' } }));
    await flush();
    expect(ipc().callsOf('agent_respond_permission')).toEqual([]);
    sock.receive(from('c1', 'permission_response', { requestId: 'p1', outcome: { outcome: 'selected', optionId: 'a1' } }));
    await flush();
    expect(ipc().callsOf('agent_respond_permission')[0]!.args.outcome).toEqual({ kind: 'selected', optionId: 'a1' });
    expect(framesTo(sock, 'c1', 'permission_resolved')[0]).toEqual({ requestId: 'p1', outcome: { kind: 'selected', optionId: 'a1' } });

    ask('p2');
    await flush();
    // The relay's own pongs keep the socket alive meanwhile.
    for (let t = 0; t < 275_000; t += 25_000) {
      await env.advance(25_000);
      sock.receive({ type: 'pong' });
    }
    await env.advance(24_999);
    expect(ipc().callsOf('agent_respond_permission')).toHaveLength(1);
    await env.advance(1);
    expect(ipc().callsOf('agent_respond_permission')[1]!.args.outcome).toEqual({ kind: 'cancelled' });
    expect(framesTo(sock, 'c1', 'permission_resolved')[1]).toEqual({ requestId: 'p2', outcome: 'timeout' });
  });

  it('picks options by kind', () => {
    const opts = [{ optionId: 'x', kind: 'other' }, { optionId: 'aa', kind: 'allow_always' }, { optionId: 'ra', kind: 'reject_always' }];
    expect(pickOption(opts, 'allow')).toEqual({ kind: 'selected', optionId: 'aa' });
    expect(pickOption(opts, 'refuse')).toEqual({ kind: 'selected', optionId: 'ra' });
    expect(pickOption([{ optionId: 'x', kind: 'other' }], 'allow')).toEqual({ kind: 'selected', optionId: 'x' });
    expect(pickOption([], 'allow')).toEqual({ kind: 'cancelled' });
  });
});

describe('Office vocabulary', () => {
  it.each([
    ['excel', { op: 'read_range', range: 'A1:B2' }, false, 'read A1:B2'],
    ['excel', { op: 'set_range', range: 'A1:B2' }, true, 'set A1:B2'],
    ['excel', { op: 'insert_rows', range: 'A3' }, true, 'insert 1 row(s) at A3'],
    ['excel', { op: 'read_used_range' }, false, 'read used range (active sheet)'],
    ['excel', { op: 'batch', commands: [{ op: 'read_range' }, { op: 'list_sheets' }] }, false, 'batch of 2 operation(s)'],
    ['excel', { op: 'batch', commands: [{ op: 'read_range' }, { op: 'clear_range' }] }, true, 'batch of 2 operation(s)'],
    ['excel', { op: 'batch' }, true, 'batch of 0 operation(s)'],
    ['word', { op: 'replace_text', query: 'a', replacement: 'b' }, true, 'replace "a" → "b"'],
    ['word', { op: 'insert_table', rows: [[1], [2], [3]] }, true, 'insert 3-row table'],
    ['powerpoint', { op: 'move_slide', slide: 2, toIndex: 0 }, true, 'move slide 2 → 0'],
    ['powerpoint', { op: 'list_slides' }, false, 'list slides'],
  ] as const)('%s %j: write %s, "%s"', (surface, command, write, description) => {
    expect(isOfficeWrite(surface, command)).toBe(write);
    expect(describeOfficeCommand(surface, command)).toBe(description);
  });

  it('auto-allows only reads of the named own server', () => {
    const raw = (serverName: string, toolName: string) => ({ toolCall: { _meta: { serverName, toolName } } });
    expect(isOwnOfficeRead(raw('office-word', 'read_document'), 'office-word')).toBe(true);
    expect(isOwnOfficeRead(raw('office-word', 'insert_text'), 'office-word')).toBe(false);
    expect(isOwnOfficeRead(raw('office-word', 'batch'), 'office-word')).toBe(false);
    expect(isOwnOfficeRead(raw('office-word', 'read_document'), null)).toBe(false);
    expect(isOwnOfficeRead(raw('office-word', 'read_document'), 'office-excel')).toBe(false);
  });
});

describe('Office command gating', () => {
  async function withAddin(settings: { enabled: boolean; allowEdits: boolean }, mode = 'read-only') {
    const sock = await connected(settings);
    await join(sock, 'c1');
    sock.receive(from('c1', 'client_capabilities', { surface: 'excel', excelAvailable: true, excelProtocolVersion: 2 }));
    await flush();
    setRights('c1', 'trust-all', mode);
    return sock;
  }
  const command = (op: string, commandId: string, extra: Record<string, unknown> = {}) => ({ op, commandId, range: 'A1:B2', ...extra });
  function officeEvent(controlId: string, cmd: Record<string, unknown>, clientId = 'c1', surface = 'excel') {
    ipc().emit('relay://office_command', { controlId, clientId, surface, command: cmd, workspaceKey: KEY });
  }
  const results = () =>
    ipc().callsOf('relay_office_command_result').map((c) => c.args).sort((a, b) => String(a.controlId).localeCompare(String(b.controlId)));

  it('starts the Office bridge and a session with its launch record when an add-in is available', async () => {
    await withAddin({ enabled: true, allowEdits: false });
    expect(ipc().callsOf('relay_office_bridge_start')[0]!.args).toEqual({ workspaceKey: KEY, clientId: 'c1', surface: 'excel' });
    // The workspace's own target, whichever tab the window shows.
    expect(ipc().callsOf('agent_start')[0]!.args).toEqual({
      cwd: WS, mcpServers: [{ name: 'office-excel', command: '/bin/kd', args: ['office-mcp'] }], target: LOCAL_TARGET,
    });
  });

  it.each([
    ['a read runs while edits are off', { enabled: true, allowEdits: false }, 'read-only', 'read_range', 'sent', null],
    ['a write with edits off is refused', { enabled: true, allowEdits: false }, 'trust-all', 'set_range', 'permission_denied',
      'Refused: the session owner has remote edits turned off, so "set A1:B2" cannot run.'],
    ['a write in read-only is refused', { enabled: true, allowEdits: true }, 'read-only', 'set_range', 'permission_denied',
      'Refused: "set A1:B2" is a write and this session is in read-only mode.'],
    ['a write in trust-all is sent', { enabled: true, allowEdits: true }, 'trust-all', 'set_range', 'sent', null],
  ])('%s', async (_name, settings, mode, op, want, message) => {
    const sock = await withAddin(settings, mode);
    officeEvent('7', command(op, 'k1'));
    await flush();
    if (want === 'sent') {
      expect(framesTo(sock, 'c1', 'excel_command')).toEqual([command(op, 'k1')]);
      sock.receive(from('c1', 'excel_result', { commandId: 'k1', ok: true, value: [[1]] }));
      await flush();
      expect(results()).toEqual([{ controlId: '7', result: { commandId: 'k1', ok: true, value: [[1]] } }]);
    } else {
      expect(framesTo(sock, 'c1', 'excel_command')).toEqual([]);
      expect(results()).toEqual([{ controlId: '7', result: { commandId: 'k1', ok: false, error: { code: want, message } } }]);
    }
  });

  it('tells the participant of a write refused because edits are off, titled by the description', async () => {
    const sock = await withAddin({ enabled: true, allowEdits: false }, 'trust-all');
    officeEvent('7', command('set_range', 'k1'));
    await flush();
    expect((framesTo(sock, 'c1', 'error')[0] as { message: string }).message).toContain('("set A1:B2")');
  });

  it('asks in approve mode and reports a refusal as declined', async () => {
    const sock = await withAddin({ enabled: true, allowEdits: true }, 'approve');
    officeEvent('7', command('set_range', 'k1'));
    await flush();
    const ask = framesTo(sock, 'c1', 'permission_request')[0] as Record<string, unknown>;
    expect([ask.requestId, ask.title, ask.kind]).toEqual(['excel-k1', 'Ghi vào Excel: set A1:B2', 'excel_write']);
    sock.receive(from('c1', 'permission_response', { requestId: 'excel-k1', outcome: { outcome: 'selected', optionId: 'reject' } }));
    await flush();
    expect(results()[0]!.result).toEqual({ commandId: 'k1', ok: false, error: { code: 'permission_denied', message: 'User declined: "set A1:B2".' } });
  });

  it('settles each command once: another participant cannot answer it, and silence times out at 30 s', async () => {
    const sock = await withAddin({ enabled: true, allowEdits: true }, 'trust-all');
    await join(sock, 'c2');
    officeEvent('1', command('read_range', 'k1'));
    await flush();
    sock.receive(from('c2', 'excel_result', { commandId: 'k1', ok: true, value: 'forged' }));
    await flush();
    expect(results()).toEqual([]);
    await env.advance(30_000);
    sock.receive(from('c1', 'excel_result', { commandId: 'k1', ok: true, value: 'late' }));
    await flush();
    expect(results()).toEqual([
      { controlId: '1', result: { commandId: 'k1', ok: false, error: { code: 'unknown', message: 'excel_command timed out (add-in did not reply)' } } },
    ]);
  });

  it('fails the pending commands of a participant that leaves with "client left"', async () => {
    const sock = await withAddin({ enabled: true, allowEdits: true }, 'trust-all');
    officeEvent('1', command('read_range', 'k1'));
    officeEvent('2', command('set_range', 'k2'));
    await flush();
    sock.receive({ type: 'client_left', data: { clientId: 'c1' } });
    await flush();
    expect(results().map((r) => [r.controlId, (r.result as { error: { code: string; message: string } }).error])).toEqual([
      ['1', { code: 'office_unavailable', message: 'client left' }],
      ['2', { code: 'office_unavailable', message: 'client left' }],
    ]);
    expect(ipc().callsOf('relay_office_bridge_stop').map((c) => c.args.clientId)).toContain('c1');
  });

  it('answers an add-in reported gone as unavailable, and leaves other workspaces\' commands alone', async () => {
    const sock = await withAddin({ enabled: true, allowEdits: true }, 'trust-all');
    sock.receive(from('c1', 'client_capabilities', { excelAvailable: false }));
    await flush();
    officeEvent('1', command('read_range', 'k1'));
    officeEvent('2', command('read_range', 'k2'), 'someone-else');
    officeEvent('3', command('read_range', 'k3'), 'c1', 'visio');
    await flush();
    expect(results()).toEqual([
      { controlId: '1', result: { commandId: 'k1', ok: false, error: { code: 'office_unavailable', message: 'This session has no connected Excel add-in.' } } },
      { controlId: '3', result: { commandId: 'k3', ok: false, error: { code: 'invalid_op', message: 'Unknown Office surface: visio' } } },
    ]);
  });

  it('a prompt racing the capabilities report runs in the session that has the Office server', async () => {
    let releaseBridge: (v: unknown) => void = () => undefined;
    ipc().on('relay_office_bridge_start', () => new Promise((r) => (releaseBridge = r)));
    const sock = await connected({ enabled: true, allowEdits: false });
    await join(sock, 'c1');
    sock.receive(from('c1', 'client_capabilities', { surface: 'excel', excelAvailable: true }));
    sock.receive(from('c1', 'send_prompt', { text: 'read it' }));
    await flush();
    releaseBridge({ name: 'office-excel' });
    await flush();
    const starts = ipc().callsOf('agent_start').map((c) => c.args.mcpServers);
    expect(starts).toEqual([[{ name: 'office-excel' }]]);
    expect(ipc().callsOf('agent_prompt').map((c) => c.args.sessionId)).toEqual(['s1']);
  });

  it('a report while a plain start is under way replaces that session, and the prompt follows', async () => {
    let releaseStart: (v: string) => void = () => undefined;
    ipc().on('agent_start', (a) =>
      (a.mcpServers as unknown[]).length === 0 ? new Promise((r) => (releaseStart = r)) : 's-office');
    const sock = await connected({ enabled: true, allowEdits: false });
    await join(sock, 'c1');
    sock.receive(from('c1', 'send_prompt', { text: 'hi' }));
    await flush();
    sock.receive(from('c1', 'client_capabilities', { surface: 'excel', excelAvailable: true }));
    await flush();
    releaseStart('s-plain');
    await flush();
    expect(ipc().callsOf('agent_stop').map((c) => c.args.sessionId)).toEqual(['s-plain']);
    expect(ipc().callsOf('agent_prompt').map((c) => c.args.sessionId)).toEqual(['s-office']);
  });

  it('degrades to a chat-only session when the bridge cannot start', async () => {
    ipc().on('relay_office_bridge_start', () => {
      throw 'no port';
    });
    await withAddin({ enabled: true, allowEdits: true }, 'trust-all');
    expect(ipc().callsOf('agent_start').map((c) => c.args.mcpServers)).toEqual([[]]);
    expect(env.logs.some((l) => l.includes('Office bridge unavailable for c1'))).toBe(true);
  });
});
