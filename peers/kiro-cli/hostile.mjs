// Misbehaving-agent steps of the ACP stand-in: lines written past the protocol
// library, answers of the wrong shape, an exit right after the last answer,
// endless lines and an agent that outlives the end of its input. They let the
// client's tests show that nothing an agent sends can take the program down.
//
// Steps (see acp.mjs for the ordinary ones):
//   {raw: text}                 the text and a line feed, as is
//   {rawAnswer: {...}}          {"jsonrpc", "id": the running prompt's id, ...members}
//   {deepId: depth}             a request whose id is nested `depth` lists deep
//   {answerAndExit: {chunks}}   `chunks` updates, the prompt's answer, exit 0 at once
//   {hugeLine: bytes}           one unterminated line of that many bytes
//   {afterCancel: [steps]}      waits for the cancel, plays the steps, answers "cancelled"
// Scenario member `lingers: true`: the agent keeps running after its input ends.
import { writeSync } from 'node:fs';
import { Transform } from 'node:stream';

let promptId = null; // id of the latest session/prompt request read

// Passes the agent's input through, noting the ids of prompt requests.
export function tapInput(input) {
  let pending = '';
  const tap = new Transform({
    transform(chunk, _enc, done) {
      pending += chunk.toString('utf8');
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        try {
          const msg = JSON.parse(line);
          if (msg && msg.method === 'session/prompt') promptId = msg.id;
        } catch {
          // not ours to judge
        }
      }
      done(null, chunk);
    },
  });
  return input.pipe(tap);
}

const pause = new Int32Array(new SharedArrayBuffer(4));

function writeOut(text) {
  const buf = Buffer.from(text, 'utf8');
  let off = 0;
  while (off < buf.length) {
    try {
      off += writeSync(1, buf, off, Math.min(buf.length - off, 1 << 20));
    } catch (e) {
      if (e.code !== 'EAGAIN') throw e;
      Atomics.wait(pause, 0, 0, 2);
    }
  }
}

const line = (obj) => JSON.stringify(obj) + '\n';

// Plays `step` when it is one of the steps above: {stop} ends the turn with
// that reason, {} goes on; undefined when the step is not one of these.
export async function hostileStep(step, ctx) {
  if ('raw' in step) {
    writeOut(step.raw + '\n');
  } else if ('rawAnswer' in step) {
    writeOut(line({ jsonrpc: '2.0', id: promptId, ...step.rawAnswer }));
  } else if ('deepId' in step) {
    const d = step.deepId;
    writeOut('{"jsonrpc":"2.0","id":' + '['.repeat(d) + ']'.repeat(d) + ',"method":"ping"}\n');
  } else if ('answerAndExit' in step) {
    let out = '';
    for (let i = 0; i < (step.answerAndExit.chunks ?? 0); i++) {
      const u = { sessionUpdate: 'agent_message_chunk', content: { type: 'text', text: `c${i} ` } };
      out += line({ jsonrpc: '2.0', method: 'session/update', params: { sessionId: ctx.sessionId, update: u } });
    }
    out += line({ jsonrpc: '2.0', id: promptId, result: { stopReason: 'end_turn' } });
    writeOut(out);
    process.exit(0);
  } else if ('hugeLine' in step) {
    writeOut('{"jsonrpc":"2.0","method":"session/update","params":{"pad":"');
    const piece = 'x'.repeat(1 << 20);
    for (let n = 0; n < step.hugeLine; n += piece.length) writeOut(piece);
    await new Promise(() => {}); // never ends the line
  } else if ('afterCancel' in step) {
    await ctx.cancelled.promise;
    const ignored = { done: false, promise: new Promise(() => {}) };
    await ctx.playTurn(ctx.client, ctx.sessionId, step.afterCancel, ignored);
    return { stop: 'cancelled' };
  } else {
    return undefined;
  }
  return {};
}

// After the input has ended: an agent that lingers never exits by itself.
export function lingerIfAsked(scenario) {
  if (!scenario.lingers) return Promise.resolve();
  setInterval(() => {}, 1 << 30);
  return new Promise(() => {});
}
