// A stand-in of the maker's pairing relay: a WebSocket service over TLS that
// keeps one room per pairing code.
//
// Admission (query of the upgrade request):
//   role=host&code=CODE[&token=KEY]   the room's host; one per code. A second
//                                     host is closed with 4002; a token the
//                                     relay does not accept (or none, when
//                                     one is required) is closed with 4004.
//   role=client&code=CODE             a participant ("participant" is taken
//                                     too); refused with 4004 when the room
//                                     does not exist (no host has opened it).
// Routing: every frame a participant sends reaches the host with `_clientId`
// stamped (whatever the participant put there); a host frame with
// `_targetClientId` reaches that participant alone (the member removed), one
// without it the whole room. A participant's frame nested too deep to write
// out again goes on as it came, `_clientId` added as its last member (a JSON
// reader keeps the last of a repeated name), as a relay that stamps without
// writing frames out again would pass it; such a host frame is recorded and
// dropped. Neither is ever the end of the relay. The relay announces `client_joined` and `client_left` {clientId} to
// the host in its own name (no `_clientId`: that marks participants' frames), sends `room_info` {clientCount} after
// each change, answers the host's `ping` with a `pong` itself (so a lone host
// hears something within its silence limit) and keeps the host's `ping` to
// itself. When the host reconnects, the participants still in the room are
// announced to it again. A host closing on purpose (code 1000, or a close
// frame without a code) closes its room: the participants are closed with 4003 "Host closed the room".
//
// Test controls (in process, and over the control port of server.mjs):
// rooms(), log (every frame the relay saw or made, with its direction),
// drop(code, who, closeCode?, reason?), setSilent(code|null, on),
// configure({token, requireToken}).
import { createServer } from 'node:https';
import { randomBytes } from 'node:crypto';
import { WebSocketServer } from 'ws';

export const CLOSE_HOST_EXISTS = 4002;
export const CLOSE_ROOM_CLOSED = 4003;
export const CLOSE_REFUSED = 4004;

const PARTICIPANT_ROLES = new Set(['client', 'participant']);

export class RelayServer {
  // tls: {key, cert}; token: the accepted API key (absent: any or none);
  // requireToken: refuse a host that brings no token.
  constructor({ tls, token = null, requireToken = false, now = () => Date.now() } = {}) {
    this.tls = tls;
    this.token = token;
    this.requireToken = requireToken;
    this.now = now;
    this.roomsByCode = new Map(); // code -> {code, host, clients: Map(id -> {ws, joinedAt})}
    this.silent = new Set(); // codes, or '*' for every room
    this.log = [];
    this.nextId = 1;
    this.https = createServer(tls);
    this.wss = new WebSocketServer({ server: this.https });
    this.wss.on('connection', (ws, req) => this.admit(ws, req));
  }

  async listen(port = 0) {
    await new Promise((resolve) => this.https.listen(port, '127.0.0.1', resolve));
    this.port = this.https.address().port;
    this.url = `wss://127.0.0.1:${this.port}`;
    return this.url;
  }

  async close() {
    for (const ws of this.wss.clients) ws.terminate();
    await new Promise((resolve) => this.wss.close(() => resolve()));
    await new Promise((resolve) => this.https.close(() => resolve()));
  }

  configure({ token, requireToken } = {}) {
    if (token !== undefined) this.token = token;
    if (requireToken !== undefined) this.requireToken = !!requireToken;
  }

  rooms() {
    return [...this.roomsByCode.values()].map((r) => ({
      code: r.code,
      host: !!r.host,
      clients: [...r.clients.entries()].map(([clientId, c]) => ({ clientId, joinedAt: c.joinedAt })),
    }));
  }

  // Frames of one room (or all), in the order the relay saw them.
  frames(code = null) {
    return this.log.filter((e) => code === null || e.code === code);
  }

  // who: "host" or a participant's id. Without closeCode the TCP connection
  // is cut without a close frame (the peer sees 1006).
  drop(code, who, closeCode = null, reason = '') {
    const room = this.roomsByCode.get(code);
    if (!room) return false;
    const ws = who === 'host' ? room.host : room.clients.get(who)?.ws;
    if (!ws) return false;
    if (closeCode === null) ws.terminate();
    else ws.close(closeCode, reason);
    return true;
  }

  // A silent room keeps its sockets open but delivers nothing either way and
  // answers no ping: what a half-dead connection looks like to its ends.
  setSilent(code, on) {
    const key = code ?? '*';
    if (on) this.silent.add(key);
    else this.silent.delete(key);
  }

  isSilent(code) {
    return this.silent.has('*') || this.silent.has(code);
  }

  record(code, dir, clientId, frame) {
    this.log.push({ at: this.now(), code, dir, clientId, frame });
  }

  // False when the frame cannot be written (a hostile one nested past the
  // engine's stack); nothing is sent then.
  sendFrame(ws, frame) {
    if (!ws || ws.readyState !== ws.OPEN) return true;
    let text;
    try {
      text = JSON.stringify(frame);
    } catch {
      return false;
    }
    ws.send(text);
    return true;
  }

  // raw: the participant's own text of the frame, for one that cannot be written out again.
  toHost(room, frame, clientId = null, raw = null) {
    if (this.isSilent(room.code)) return;
    if (this.sendFrame(room.host, frame)) {
      this.record(room.code, 'to-host', clientId, frame);
      return;
    }
    const type = { type: typeof frame.type === 'string' ? frame.type : null };
    if (raw === null || !room.host || room.host.readyState !== room.host.OPEN) {
      this.record(room.code, 'unforwardable', clientId, type);
      return;
    }
    const body = raw.slice(0, raw.lastIndexOf('}')).trimEnd();
    room.host.send(`${body}${body.endsWith('{') ? '' : ','}"_clientId":${JSON.stringify(clientId)}}`);
    this.record(room.code, 'to-host-as-sent', clientId, type);
  }

  roomInfo(room) {
    if (room.host) this.toHost(room, { type: 'room_info', data: { clientCount: room.clients.size }, timestamp: this.now() });
  }

  admit(ws, req) {
    const q = new URL(req.url, 'wss://127.0.0.1').searchParams;
    const role = q.get('role') ?? '';
    const code = q.get('code') ?? '';
    if (!code) {
      ws.close(CLOSE_REFUSED, 'Missing room code');
      return;
    }
    if (role === 'host') this.admitHost(ws, code, q.get('token'));
    else if (PARTICIPANT_ROLES.has(role)) this.admitParticipant(ws, code);
    else ws.close(CLOSE_REFUSED, 'Unknown role');
  }

  admitHost(ws, code, token) {
    const tokenOk = token ? this.token === null || token === this.token : !this.requireToken;
    if (!tokenOk) {
      this.record(code, 'refused', null, { role: 'host', close: CLOSE_REFUSED });
      ws.close(CLOSE_REFUSED, 'Invalid token');
      return;
    }
    let room = this.roomsByCode.get(code);
    if (room?.host) {
      this.record(code, 'refused', null, { role: 'host', close: CLOSE_HOST_EXISTS });
      ws.close(CLOSE_HOST_EXISTS, 'Room already has a host');
      return;
    }
    if (!room) {
      room = { code, host: null, clients: new Map() };
      this.roomsByCode.set(code, room);
    }
    room.host = ws;
    this.record(code, 'host-joined', null, null);
    for (const clientId of room.clients.keys()) {
      this.toHost(room, { type: 'client_joined', data: { clientId }, timestamp: this.now() }, clientId);
    }
    this.roomInfo(room);
    ws.on('message', (raw, binary) => this.fromHost(room, ws, raw, binary));
    ws.on('close', (closeCode) => {
      if (room.host !== ws) return;
      room.host = null;
      this.record(code, 'host-left', null, { close: closeCode });
      if (closeCode === 1000 || closeCode === 1005) {
        for (const c of room.clients.values()) c.ws.close(CLOSE_ROOM_CLOSED, 'Host closed the room');
      }
      this.forgetIfEmpty(room);
    });
    ws.on('error', () => {});
  }

  admitParticipant(ws, code) {
    const room = this.roomsByCode.get(code);
    if (!room) {
      this.record(code, 'refused', null, { role: 'client', close: CLOSE_REFUSED });
      ws.close(CLOSE_REFUSED, 'Room not found');
      return;
    }
    const clientId = `client-${this.nextId++}-${randomBytes(3).toString('hex')}`;
    room.clients.set(clientId, { ws, joinedAt: this.now() });
    this.toHost(room, { type: 'client_joined', data: { clientId }, timestamp: this.now() }, clientId);
    this.roomInfo(room);
    ws.on('message', (raw, binary) => this.fromParticipant(room, clientId, raw, binary));
    ws.on('close', () => {
      if (room.clients.get(clientId)?.ws !== ws) return;
      room.clients.delete(clientId);
      this.toHost(room, { type: 'client_left', data: { clientId }, timestamp: this.now() }, clientId);
      this.roomInfo(room);
      this.forgetIfEmpty(room);
    });
    ws.on('error', () => {});
  }

  forgetIfEmpty(room) {
    if (!room.host && room.clients.size === 0 && this.roomsByCode.get(room.code) === room) this.roomsByCode.delete(room.code);
  }

  parse(raw, binary) {
    if (binary) return null;
    try {
      const frame = JSON.parse(raw.toString('utf8'));
      return frame && typeof frame === 'object' && !Array.isArray(frame) ? frame : null;
    } catch {
      return null;
    }
  }

  fromHost(room, ws, raw, binary) {
    if (room.host !== ws) return;
    if (this.isSilent(room.code)) {
      this.record(room.code, 'silenced', null, raw.toString('utf8'));
      return;
    }
    const frame = this.parse(raw, binary);
    if (!frame) {
      this.record(room.code, 'from-host-invalid', null, raw.toString('utf8'));
      return;
    }
    this.record(room.code, 'from-host', frame._targetClientId ?? null, frame);
    if (frame.type === 'ping' && frame._targetClientId === undefined) {
      this.toHost(room, { type: 'pong', timestamp: this.now() });
      return;
    }
    const { _targetClientId: target, ...out } = frame;
    if (target !== undefined) {
      this.sendFrame(room.clients.get(String(target))?.ws, out);
      return;
    }
    for (const c of room.clients.values()) this.sendFrame(c.ws, out);
  }

  fromParticipant(room, clientId, raw, binary) {
    if (this.isSilent(room.code)) {
      this.record(room.code, 'silenced', clientId, raw.toString('utf8'));
      return;
    }
    const text = binary ? null : raw.toString('utf8');
    const frame = this.parse(raw, binary);
    if (!frame) {
      this.record(room.code, 'from-client-invalid', clientId, text ?? raw.toString('utf8'));
      return;
    }
    this.toHost(room, { ...frame, _clientId: clientId }, clientId, text);
  }
}
