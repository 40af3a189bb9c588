// A scripted participant of a workspace's relay room: what the participant
// web page does, driven by a test. It joins by code, keeps what `welcome`
// and `tool_mode` said, answers `ping`, and offers one method per frame it
// can send. Permission requests are answered by `permissionPolicy`:
// "allow" (the first option whose kind starts with "allow"), "reject" (the
// first "reject" one), "none" (left unanswered) or a function of the request
// returning an optionId or null.
import { connectRelay } from './socket.mjs';

export class Participant {
  constructor({ url, code, ca, name = null, permissionPolicy = 'none', role = 'client' } = {}) {
    Object.assign(this, { url, code, ca, name, permissionPolicy, role });
    this.conn = null;
    this.welcome = null;
    this.toolMode = null;
    this.frames = []; // every frame received, in order
    this.output = ''; // agent_output text since the last prompt
    this.listeners = new Set();
  }

  get clientId() {
    return this.welcome?.clientId ?? null;
  }

  // Joins the room; resolves with the `welcome` data, or throws with the
  // close code when the relay or the host refused.
  async join({ waitForWelcome = true } = {}) {
    this.conn = await connectRelay(this.url, { role: this.role, code: this.code }, { ca: this.ca });
    this.conn.onFrame = (frame) => this.receive(frame);
    if (!waitForWelcome) return null;
    let welcome;
    try {
      welcome = await this.conn.next('welcome', 10000);
    } catch (e) {
      if (this.conn.ws.readyState !== this.conn.ws.CLOSED) throw e;
      const c = await this.conn.closed;
      const refused = new Error(`the relay closed the participant (${c.code} ${c.reason})`);
      refused.closeCode = c.code;
      throw refused;
    }
    if (this.name) this.send('set_name', { name: this.name });
    await this.afterWelcome();
    return welcome.data;
  }

  async afterWelcome() {}

  receive(frame) {
    this.frames.push(frame);
    switch (frame.type) {
      case 'welcome':
        this.welcome = frame.data;
        this.toolMode = { mode: frame.data?.toolMode, allowedModes: frame.data?.allowedToolModes, allowRemoteEdits: frame.data?.allowRemoteEdits };
        break;
      case 'tool_mode':
        this.toolMode = { ...this.toolMode, ...frame.data };
        break;
      case 'agent_output':
        if (typeof frame.data === 'string') this.output += frame.data;
        break;
      case 'ping':
        this.send('pong');
        break;
      case 'permission_request':
        this.answerPermission(frame.data);
        break;
      default:
        break;
    }
    this.handle(frame);
    for (const l of this.listeners) l(frame);
  }

  // Subclasses answer their own frames here.
  handle() {}

  answerPermission(request) {
    const policy = this.permissionPolicy;
    if (policy === 'none') return;
    const options = request?.options ?? [];
    let optionId = null;
    if (typeof policy === 'function') optionId = policy(request);
    else optionId = options.find((o) => String(o.kind ?? '').startsWith(policy))?.optionId ?? null;
    if (optionId === null) return;
    this.respondPermission(request.requestId, { outcome: 'selected', optionId });
  }

  send(type, data) {
    const frame = { type, timestamp: Date.now() };
    if (data !== undefined) frame.data = data;
    this.conn?.send(frame);
  }

  next(type = null, timeoutMs = 10000) {
    return this.conn.next(type, timeoutMs);
  }

  // Sends a prompt and resolves at the turn's end with what came back.
  async prompt(text, { timeoutMs = 30000 } = {}) {
    this.output = '';
    const from = this.frames.length;
    this.send('send_prompt', { text });
    const done = await this.next('turn_done', timeoutMs);
    const turn = this.frames.slice(from);
    return {
      stopReason: done.data?.stopReason,
      output: this.output,
      toolCalls: turn.filter((f) => f.type === 'tool_call').map((f) => f.data),
      frames: turn,
    };
  }

  respondPermission(requestId, outcome) {
    this.send('permission_response', { requestId, outcome });
  }

  setName(name) {
    this.name = name;
    this.send('set_name', { name });
  }

  cancelTurn() {
    this.send('cancel_turn');
  }

  // Resolves with the host's answer to this request: tool_mode frames that
  // came before it (a grant or a switch the test did not wait on) are not it.
  async setToolMode(mode) {
    this.conn.discard('tool_mode');
    this.send('set_tool_mode', { mode });
    return (await this.next('tool_mode')).data;
  }

  startAgent() {
    this.send('start_kiro');
  }

  stopAgent() {
    this.send('stop_kiro');
  }

  resetAgent() {
    this.send('reset_kiro');
  }

  async folderTree() {
    this.send('get_folder_tree');
    return (await this.next('folder_tree')).data;
  }

  // content: a Buffer or text; sent as base64.
  upload(fileName, content, targetPath) {
    const data = { fileName, content: Buffer.from(content).toString('base64') };
    if (targetPath !== undefined) data.targetPath = targetPath;
    this.send('upload_file', data);
  }

  on(listener) {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  }

  async leave() {
    if (this.conn) await this.conn.close(1000, 'bye');
  }
}
