// Stand-in of `kiro-cli acp`: an Agent Client Protocol agent on stdio built on
// the protocol's own library, playing a scripted scenario.
//
// The scenario is a JSON file: $KIRO_STANDIN_ACP_SCENARIO, else
// $HOME/.local/share/kiro-cli/acp-scenario.json (so a test can place it on an
// SSH host too). Every request and notification received, and every permission
// outcome, is appended to acp-received.jsonl beside it (or
// $KIRO_STANDIN_ACP_RECORD) as {"method", "params"} lines.
//
// Scenario members (all optional):
//   image: bool                        promptCapabilities.image (default true)
//   initialize: {delayMs, silent, exit} silent: never answer; exit: exit at once
//   sessionId: text                    id that session/new returns ("sess-1")
//   uniqueSessions: bool               session/new answers a new id each time
//   loadAny: bool                      session/load accepts any id, replaying nothing
//   sessions: {id: {updates: [...]} | {generate: N}}  what session/load replays;
//                                      other ids answer "Session not found"
//   turns: [[step, ...], ...]          turn i plays turns[min(i, last)]
//   byPrompt: {word: [step, ...]}      a prompt containing the word plays these
//   fullToolUpdates: bool              every tool_call_update repeats all the
//                                      call's fields (default: only what changed)
//   setModel: {delayMs, error}
//   stderr: text                       written to standard error at start
// Steps: {chunk}, {thought}, {userChunk}, {imageChunk: true}, {plan: [...]},
//   {toolCall: {...}}, {toolCallUpdate: {...}}, {permission: {toolCall, options}},
//   {permissions: [{toolCall, options}, ...]} (sent together), {metadata: {...}},
//   {sleepMs}, {waitCancel: true}, {error: {code, message, data}},
//   {crash: {stderr, code}}, {hangUp: {stderr, exitAfterMs}} (the output ends
//   first, the process exits later, as on a loaded machine), {stderrFlood: bytes}, {stream: {count, text, stamp}},
//   {clock: {count, everyMs}} (chunks that carry their send time), {stop: reason}, {mcp: {list | call}} (mcp-steps.mjs), the misbehaving
//   steps of hostile.mjs, and the scripted conversations of conversations.mjs:
//   {script: name}, {markdown: text, pieces, delayMs}.
import { appendFileSync, closeSync, mkdirSync, readFileSync } from 'node:fs';
import { createHash } from 'node:crypto';
import { dirname, join } from 'node:path';
import { Readable, Writable } from 'node:stream';
import { performance } from 'node:perf_hooks';
import * as acp from '@agentclientprotocol/sdk';
import { hostileStep, lingerIfAsked, tapInput } from './hostile.mjs';
import { expandSteps, newSessionId, pickTurn, setMarkerDir } from './conversations.mjs';
import { mcpStep, rememberServers } from './mcp-steps.mjs';
import { logAcpStart } from './host-log.mjs';
import { notePrompt, projectStep, setProjectStateDir } from './projects.mjs';

const stateDir = join(process.env.HOME ?? '.', '.local', 'share', 'kiro-cli');
const scenarioPath = process.env.KIRO_STANDIN_ACP_SCENARIO || join(stateDir, 'acp-scenario.json');
const recordPath = process.env.KIRO_STANDIN_ACP_RECORD || join(dirname(scenarioPath), 'acp-received.jsonl');
const metadataMethod = '_' + (process.env.KD_KIRO_METADATA_METHOD || 'kiro.dev/metadata');

setMarkerDir(scenarioPath);
logAcpStart(dirname(scenarioPath));
setProjectStateDir(scenarioPath);
let scenario = {};
try {
  scenario = JSON.parse(readFileSync(scenarioPath, 'utf8'));
} catch {
  scenario = {};
}

function record(method, params) {
  try {
    mkdirSync(dirname(recordPath), { recursive: true });
    appendFileSync(recordPath, JSON.stringify({ method, params }) + '\n');
  } catch {
    // recording is best effort
  }
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const passthrough = (p) => p;

if (scenario.stderr) process.stderr.write(scenario.stderr);
if (scenario.initialize?.exit) process.exit(3);

let turnIndex = 0;
const cancels = new Map(); // sessionId -> () => void for the running turn
const knownCalls = new Map(); // toolCallId -> every field sent for it so far

function textChunk(kind, text) {
  return { sessionUpdate: kind, content: { type: 'text', text } };
}

async function update(client, sessionId, u, meta) {
  const params = { sessionId, update: u };
  if (meta) params._meta = meta;
  await client.notify('session/update', params);
}

async function askPermission(client, sessionId, p) {
  const res = await client.request('session/request_permission', {
    sessionId,
    toolCall: p.toolCall,
    options: p.options,
  });
  record('permission_outcome', { toolCallId: p.toolCall?.toolCallId, outcome: res.outcome });
  return res;
}

async function playTurn(client, sessionId, steps, cancelled) {
  for (const step of steps) {
    if (cancelled.done) return 'cancelled';
    const hostile = await hostileStep(step, { client, sessionId, cancelled, playTurn });
    if (hostile) {
      if (hostile.stop) return hostile.stop;
      continue;
    }
    const projectLine = projectStep(step, { sessionId });
    if (projectLine !== null) {
      await update(client, sessionId, textChunk('agent_message_chunk', projectLine));
      continue;
    }
    if ('chunk' in step) await update(client, sessionId, textChunk('agent_message_chunk', step.chunk));
    else if ('thought' in step) await update(client, sessionId, textChunk('agent_thought_chunk', step.thought));
    else if ('userChunk' in step) await update(client, sessionId, textChunk('user_message_chunk', step.userChunk));
    else if (step.imageChunk) {
      await update(client, sessionId, {
        sessionUpdate: 'agent_message_chunk',
        content: { type: 'image', data: 'iVBORw0KGgo=', mimeType: 'image/png' },
      });
    } else if ('plan' in step) await update(client, sessionId, { sessionUpdate: 'plan', entries: step.plan });
    else if ('toolCall' in step) {
      knownCalls.set(step.toolCall.toolCallId, { ...step.toolCall });
      await update(client, sessionId, { sessionUpdate: 'tool_call', ...step.toolCall });
    } else if ('toolCallUpdate' in step) {
      const call = { ...knownCalls.get(step.toolCallUpdate.toolCallId), ...step.toolCallUpdate };
      knownCalls.set(call.toolCallId, call);
      const fields = scenario.fullToolUpdates ? call : step.toolCallUpdate;
      await update(client, sessionId, { sessionUpdate: 'tool_call_update', ...fields });
    } else if ('permission' in step) await askPermission(client, sessionId, step.permission);
    else if ('permissions' in step) {
      await Promise.all(step.permissions.map((p) => askPermission(client, sessionId, p)));
    } else if ('metadata' in step) await client.notify(metadataMethod, { sessionId, ...step.metadata });
    else if ('sleepMs' in step) await sleep(step.sleepMs);
    else if (step.waitCancel) {
      await cancelled.promise;
      return 'cancelled';
    } else if ('error' in step) {
      throw new acp.RequestError(step.error.code ?? -32603, step.error.message ?? 'Internal error', step.error.data);
    } else if ('crash' in step) {
      process.stderr.write(step.crash.stderr ?? '', () => process.exit(step.crash.code ?? 1));
      await new Promise(() => {});
    } else if ('hangUp' in step) {
      process.stderr.write(step.hangUp.stderr ?? '');
      closeSync(0);
      closeSync(1);
      setTimeout(() => process.exit(101), step.hangUp.exitAfterMs ?? 1000);
      await new Promise(() => {});
    } else if ('stderrFlood' in step) {
      const line = 'x'.repeat(1023) + '\n';
      for (let n = 0; n < step.stderrFlood; n += 1024) {
        if (!process.stderr.write(line)) await new Promise((r) => process.stderr.once('drain', r));
      }
    } else if ('stream' in step) {
      const { count = 1000, text = 'x', stamp = false } = step.stream;
      for (let i = 0; i < count; i++) {
        const t = stamp ? String(performance.timeOrigin + performance.now()) : text;
        await update(client, sessionId, textChunk('agent_message_chunk', t));
      }
    } else if ('clock' in step) {
      // Each chunk says when it was sent ("<ms since the epoch>;"), so that a
      // reader knows which ones it must have.
      const { count = 100, everyMs = 10 } = step.clock;
      for (let i = 0; i < count && !cancelled.done; i++) {
        await update(client, sessionId, textChunk('agent_message_chunk', `${Date.now()};`));
        await sleep(everyMs);
      }
    } else if ('mcp' in step) {
      await update(client, sessionId, textChunk('agent_message_chunk', await mcpStep(sessionId, step.mcp)));
    } else if ('stop' in step) return step.stop;
  }
  return cancelled.done ? 'cancelled' : 'end_turn';
}

function replayUpdates(spec) {
  if (Array.isArray(spec.updates)) return spec.updates;
  const out = [];
  for (let i = 0; i < (spec.generate ?? 0); i++) {
    out.push(i % 2 === 0 ? textChunk('user_message_chunk', `u${i}`) : textChunk('agent_message_chunk', `a${i}`));
  }
  return out;
}

const app = acp.agent({ name: 'kiro-cli' })
  .onRequest('initialize', async ({ params }) => {
    // The key itself is never recorded: whether it came, and its digest.
    const key = process.env.KIRO_API_KEY;
    record('initialize', {
      ...params,
      pid: process.pid,
      cwd: process.cwd(),
      argv: process.argv.slice(2),
      keySha256: key ? createHash('sha256').update(key).digest('hex') : null,
      productKeySeen: Boolean(process.env.KELVRA_DUNVIK_API_KEY),
    });
    if (scenario.initialize?.delayMs) await sleep(scenario.initialize.delayMs);
    if (scenario.initialize?.silent) await new Promise(() => {});
    return {
      protocolVersion: 1,
      agentCapabilities: { loadSession: true, promptCapabilities: { image: scenario.image ?? true } },
      authMethods: [],
    };
  })
  .onRequest('session/new', async ({ params }) => {
    record('session/new', params);
    if (scenario.newSession?.delayMs) await sleep(scenario.newSession.delayMs);
    if (scenario.newSession?.error) {
      const e = scenario.newSession.error;
      throw new acp.RequestError(e.code ?? -32603, e.message ?? 'Internal error', e.data);
    }
    const sessionId = newSessionId(scenario);
    rememberServers(sessionId, params.mcpServers);
    return { sessionId };
  })
  .onRequest('session/load', async ({ params, client }) => {
    record('session/load', params);
    rememberServers(params.sessionId, params.mcpServers);
    const spec = scenario.sessions?.[params.sessionId] ?? (scenario.loadAny ? { updates: [] } : undefined);
    if (!spec) throw new acp.RequestError(-32002, `Session not found: ${params.sessionId}`);
    if (scenario.load?.delayMs) await sleep(scenario.load.delayMs);
    for (const u of replayUpdates(spec)) await update(client, params.sessionId, u);
    return {};
  })
  .onRequest('session/prompt', async ({ params, client }) => {
    record('session/prompt', params);
    notePrompt(params);
    const steps = expandSteps(pickTurn(scenario, params, turnIndex));
    turnIndex += 1;
    const cancelled = { done: false };
    cancelled.promise = new Promise((resolve) => {
      cancels.set(params.sessionId, () => {
        cancelled.done = true;
        resolve();
      });
    });
    try {
      return { stopReason: await playTurn(client, params.sessionId, steps, cancelled) };
    } finally {
      cancels.delete(params.sessionId);
    }
  })
  .onRequest('session/set_model', passthrough, async ({ params }) => {
    record('session/set_model', params);
    if (scenario.setModel?.delayMs) await sleep(scenario.setModel.delayMs);
    if (scenario.setModel?.error) {
      const e = scenario.setModel.error;
      throw new acp.RequestError(e.code ?? -32603, e.message ?? 'Internal error', e.data);
    }
    return {};
  })
  .onNotification('session/cancel', ({ params }) => {
    record('session/cancel', params);
    cancels.get(params.sessionId)?.();
  });

const stream = acp.ndJsonStream(Writable.toWeb(process.stdout), Readable.toWeb(tapInput(process.stdin)));
const connection = app.connect(stream);
await connection.closed;
await lingerIfAsked(scenario);
process.exit(0);
