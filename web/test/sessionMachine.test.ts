import { describe, expect, it, vi } from 'vitest';
import {
  initialSessionState,
  reduceSession,
  replaySuppressed,
  type AgentSessionState,
  type Effect,
  type Message,
  type PromptRecord,
} from '../src/models/agent/sessionMachine';
import { AgentSessionStore, runEffect } from '../src/models/agent/sessionStore';
import { LOCAL_TARGET } from '../src/models/targets';
import { ipc } from './fakeIpc';

const prompt = (text: string): PromptRecord => ({
  text,
  outgoing: `out:${text}`,
  attachments: [],
  mentions: [],
  mcpNames: [],
  skillActive: false,
});
const P1 = prompt('one');
const P2 = prompt('two');
const P3 = prompt('three');

const base = (over: Partial<AgentSessionState> = {}): AgentSessionState => ({
  ...initialSessionState('s'),
  process: { tag: 'ready' },
  ...over,
});
const starting = (opId: number, over: Record<string, unknown> = {}) =>
  ({ tag: 'starting', opId, lastPrompt: P1, recovered: false, cancelRequested: false, toolStarted: false, ...over }) as const;
const streaming = (turnId: number, over: Record<string, unknown> = {}) =>
  ({ tag: 'streaming', turnId, lastPrompt: P1, recovered: false, toolStarted: false, ...over }) as const;
const done = (turnId: number, reason: string, over: Partial<Extract<Message, { tag: 'TurnDone' }>> = {}): Message => ({
  tag: 'TurnDone',
  turnId,
  reason,
  detail: null,
  credits: null,
  durationMs: null,
  ...over,
});
const F: Effect = { kind: 'Finalise' };
const ended = (credits: number | null = null, durationMs: number | null = null): Effect => ({ kind: 'TurnEnded', credits, durationMs });
const line = (l: Extract<Effect, { kind: 'ShowLine' }>['line'], detail: string | null = null): Effect => ({ kind: 'ShowLine', line: l, detail });
const errorNote = (outgoing: string, detail: string) =>
  [
    outgoing,
    '',
    'The previous attempt ended with this error before it could finish:',
    '',
    detail,
    '',
    'Take this error into account, adjust your approach to avoid it, and continue toward the goal.',
  ].join('\n');

interface Case {
  name: string;
  state: AgentSessionState;
  message: Message;
  expect: Partial<AgentSessionState>;
  effects: Effect[];
}

const cases: Case[] = [
  {
    name: 'send while idle and ready starts the prompt',
    state: base(),
    message: { tag: 'Send', prompt: P1, mode: 'queue' },
    expect: { opSeq: 1, turn: starting(1) },
    effects: [{ kind: 'SendPrompt', opId: 1, prompt: P1, recovered: false }],
  },
  {
    name: 'send before the process is ready only queues',
    state: base({ process: { tag: 'absent' } }),
    message: { tag: 'Send', prompt: P1, mode: 'queue' },
    expect: { pending: { ...P1, mode: 'queue' }, turn: { tag: 'idle' } },
    effects: [],
  },
  {
    name: 'a second follow-up replaces the first',
    state: base({ turn: streaming(1), pending: { ...P2, mode: 'queue' } }),
    message: { tag: 'Send', prompt: P3, mode: 'queue' },
    expect: { pending: { ...P3, mode: 'queue' }, turn: streaming(1) },
    effects: [],
  },
  {
    name: 'interrupt while streaming cancels and queues',
    state: base({ turn: streaming(4) }),
    message: { tag: 'Send', prompt: P2, mode: 'interrupt' },
    expect: { pending: { ...P2, mode: 'interrupt' }, turn: { tag: 'cancelling', turnId: 4 } },
    effects: [{ kind: 'CancelTurn' }],
  },
  {
    name: 'interrupt while starting only queues',
    state: base({ opSeq: 1, turn: starting(1) }),
    message: { tag: 'Send', prompt: P2, mode: 'interrupt' },
    expect: { pending: { ...P2, mode: 'interrupt' }, turn: starting(1) },
    effects: [],
  },
  {
    name: 'acceptance moves to streaming',
    state: base({ opSeq: 1, turn: starting(1) }),
    message: { tag: 'PromptAccepted', opId: 1, turnId: 3 },
    expect: { seenTurnId: 3, turn: streaming(3) },
    effects: [],
  },
  {
    name: 'a stale acceptance is ignored',
    state: base({ opSeq: 2, turn: starting(2) }),
    message: { tag: 'PromptAccepted', opId: 1, turnId: 3 },
    expect: { seenTurnId: 0, turn: starting(2) },
    effects: [],
  },
  {
    name: 'stop before acceptance cancels once the turn id is known',
    state: base({ opSeq: 1, turn: starting(1, { cancelRequested: true }) }),
    message: { tag: 'PromptAccepted', opId: 1, turnId: 1 },
    expect: { turn: { tag: 'cancelling', turnId: 1 } },
    effects: [{ kind: 'CancelTurn' }],
  },
  {
    name: 'stop while starting sends nothing yet',
    state: base({ opSeq: 1, turn: starting(1) }),
    message: { tag: 'RequestCancel' },
    expect: { turn: starting(1, { cancelRequested: true }) },
    effects: [],
  },
  {
    name: 'turn end before acceptance is kept and applied on acceptance',
    state: base({ opSeq: 1, turn: starting(1, { pendingTerminal: { turnId: 1, reason: 'end_turn', detail: null, credits: 0.5, durationMs: 10 } }) }),
    message: { tag: 'PromptAccepted', opId: 1, turnId: 1 },
    expect: { seenTurnId: 1, turn: { tag: 'idle' } },
    effects: [F, ended(0.5, 10), { kind: 'ReportCredits', credits: 0.5 }],
  },
  {
    name: 'a failed turn whose end came before acceptance still says so and resumes',
    state: base({ opSeq: 1, turn: starting(1, { pendingTerminal: { turnId: 1, reason: 'crashed', detail: 'gone', credits: null, durationMs: null } }) }),
    message: { tag: 'PromptAccepted', opId: 1, turnId: 1 },
    expect: { turn: { tag: 'recovering', opId: 2, lastPrompt: P1 } },
    effects: [F, line('recovering', 'gone'), { kind: 'CreditsSpent', credits: null }, { kind: 'ResumeAgent', opId: 2, replaySuppressed: true }],
  },
  {
    name: 'a kept end of another turn than the one accepted is not applied',
    state: base({ opSeq: 1, seenTurnId: 3, turn: starting(1, { pendingTerminal: { turnId: 4, reason: 'end_turn', detail: null, credits: null, durationMs: 10 } }) }),
    message: { tag: 'PromptAccepted', opId: 1, turnId: 5 },
    expect: { seenTurnId: 5, turn: streaming(5) },
    effects: [],
  },
  {
    name: 'turn end during starting for an old turn is dropped',
    state: base({ opSeq: 1, seenTurnId: 2, turn: starting(1) }),
    message: done(2, 'end_turn'),
    expect: { turn: starting(1) },
    effects: [],
  },
  {
    name: 'turn end books credits, even 0, and sends the follow-up',
    state: base({ opSeq: 1, turn: streaming(1), pending: { ...P2, mode: 'queue' } }),
    message: done(1, 'end_turn', { credits: 0 }),
    expect: { opSeq: 2, seenTurnId: 1, pending: null, turn: starting(2, { lastPrompt: P2 }) },
    effects: [
      F,
      ended(0),
      { kind: 'ReportCredits', credits: 0 },
      // The follow-up's bubble enters now, below the answer it waited for.
      { kind: 'ShowPrompt', prompt: P2 },
      { kind: 'SendPrompt', opId: 2, prompt: P2, recovered: false },
    ],
  },
  {
    name: 'a crash without tool calls resumes the session, booking the failed attempt',
    state: base({ opSeq: 1, turn: streaming(1) }),
    message: done(1, 'crashed', { credits: 1.25 }),
    expect: { opSeq: 2, turn: { tag: 'recovering', opId: 2, lastPrompt: P1 }, process: { tag: 'ready' } },
    effects: [
      F,
      line('recovering'),
      { kind: 'CreditsSpent', credits: 1.25 },
      { kind: 'ResumeAgent', opId: 2, replaySuppressed: true },
      { kind: 'ReportCredits', credits: 1.25 },
    ],
  },
  {
    name: 'an error without tool calls resends with the error note',
    state: base({ opSeq: 1, turn: streaming(1) }),
    message: done(1, 'error', { detail: '  quota hit ', credits: 2 }),
    expect: { opSeq: 2, turn: starting(2, { lastPrompt: { ...P1, outgoing: errorNote('out:one', 'quota hit') }, recovered: true }) },
    effects: [
      F,
      line('errorContinuing', '  quota hit '),
      { kind: 'SendPrompt', opId: 2, prompt: { ...P1, outgoing: errorNote('out:one', 'quota hit') }, recovered: true, resend: true },
      { kind: 'ReportCredits', credits: 2 },
    ],
  },
  {
    name: 'an error with an empty detail names an unspecified error',
    state: base({ opSeq: 1, turn: streaming(1) }),
    message: done(1, 'error', { detail: '   ' }),
    expect: { turn: starting(2, { lastPrompt: { ...P1, outgoing: errorNote('out:one', 'an unspecified error') }, recovered: true }) },
    effects: [
      F,
      line('errorContinuing', '   '),
      { kind: 'SendPrompt', opId: 2, prompt: { ...P1, outgoing: errorNote('out:one', 'an unspecified error') }, recovered: true, resend: true },
    ],
  },
  {
    name: 'a crash after a tool call ends idle and offers the resend',
    state: base({ opSeq: 1, turn: streaming(1, { toolStarted: true }) }),
    message: done(1, 'crashed', { detail: 'boom', credits: 0.3 }),
    expect: { turn: { tag: 'idle' } },
    effects: [
      F,
      line('crashed', 'boom'),
      ended(0.3),
      { kind: 'OfferResend', prompt: P1, reason: 'crashed', detail: 'boom' },
      { kind: 'ReportCredits', credits: 0.3 },
    ],
  },
  {
    name: 'an error after a tool call ends idle and offers the resend',
    state: base({ opSeq: 1, turn: streaming(1, { toolStarted: true }) }),
    message: done(1, 'error', { detail: 'x' }),
    expect: { turn: { tag: 'idle' } },
    effects: [F, line('turnError', 'x'), ended(), { kind: 'OfferResend', prompt: P1, reason: 'error', detail: 'x' }],
  },
  {
    name: 'a resent turn that crashes again is not resent a third time',
    state: base({ opSeq: 3, turn: streaming(2, { recovered: true }) }),
    message: done(2, 'crashed'),
    expect: { turn: { tag: 'idle' } },
    effects: [F, line('crashed'), ended(), { kind: 'Log', level: 'warn', message: 'crash not recovered' }],
  },
  {
    name: 'a turn ending while cancelling is never recovered',
    state: base({ opSeq: 1, turn: { tag: 'cancelling', turnId: 1 }, pending: { ...P2, mode: 'interrupt' } }),
    message: done(1, 'error'),
    expect: { turn: starting(2, { lastPrompt: P2 }), pending: null },
    effects: [F, line('turnError'), ended(), { kind: 'ShowPrompt', prompt: P2 }, { kind: 'SendPrompt', opId: 2, prompt: P2, recovered: false }],
  },
  {
    name: 'the end of a turn this page did not start completes its answer only',
    state: base({ process: { tag: 'absent' }, seenTurnId: 0 }),
    message: done(3, 'end_turn', { credits: 1 }),
    expect: { seenTurnId: 3, turn: { tag: 'idle' } },
    effects: [F],
  },
  {
    name: 'a turn end already seen while idle does nothing',
    state: base({ seenTurnId: 3 }),
    message: done(3, 'end_turn'),
    expect: { seenTurnId: 3 },
    effects: [],
  },
  {
    name: 'a stopped turn says it was stopped',
    state: base({ opSeq: 1, turn: { tag: 'cancelling', turnId: 1 } }),
    message: done(1, 'cancelled', { durationMs: 800 }),
    expect: { turn: { tag: 'idle' } },
    effects: [F, line('stopped'), ended(null, 800)],
  },
  {
    name: 'a turn end for another turn changes nothing',
    state: base({ opSeq: 1, turn: streaming(5) }),
    message: done(4, 'end_turn', { credits: 3 }),
    expect: { turn: streaming(5), seenTurnId: 0 },
    effects: [],
  },
  {
    name: 'a tool call marks the running turn',
    state: base({ opSeq: 1, turn: starting(1) }),
    message: { tag: 'ToolCallStarted' },
    expect: { turn: starting(1, { toolStarted: true }) },
    effects: [],
  },
  {
    name: 'a model swap while busy is refused',
    state: base({ turn: streaming(1) }),
    message: { tag: 'RequestModelSwap', toModelId: 'm2' },
    expect: { process: { tag: 'ready' } },
    effects: [{ kind: 'Log', level: 'info', message: 'model swap ignored (busy/not-ready)' }],
  },
  {
    name: 'a model swap while resuming is refused',
    state: base({ process: { tag: 'resuming', opId: 1, replaySuppressed: true } }),
    message: { tag: 'RequestModelSwap', toModelId: 'm2' },
    expect: { process: { tag: 'resuming', opId: 1, replaySuppressed: true } },
    effects: [{ kind: 'Log', level: 'info', message: 'model swap ignored (busy/not-ready)' }],
  },
  {
    name: 'a model swap while idle sets the model',
    state: base(),
    message: { tag: 'RequestModelSwap', toModelId: 'm2' },
    expect: { opSeq: 1, process: { tag: 'swapping', opId: 1, toModelId: 'm2' } },
    effects: [{ kind: 'SetModel', opId: 1, modelId: 'm2' }],
  },
  {
    name: 'the model set confirms the swap and sends the follow-up',
    state: base({ opSeq: 1, process: { tag: 'swapping', opId: 1, toModelId: 'm2' }, pending: { ...P2, mode: 'queue', shown: true } }),
    message: { tag: 'ModelSet', opId: 1 },
    expect: { modelId: 'm2', process: { tag: 'ready' }, pending: null, turn: starting(2, { lastPrompt: P2 }) },
    effects: [{ kind: 'SendPrompt', opId: 2, prompt: P2, recovered: false }],
  },
  {
    name: 'near the top with more history reads the older page',
    state: base({ cacheCursor: { startSeq: 900, hasMore: true } }),
    message: { tag: 'ScrolledNearTop' },
    expect: { opSeq: 1, history: { tag: 'loadingOlder', opId: 1 } },
    effects: [{ kind: 'ReadCachePage', opId: 1, beforeSeq: 900, limit: 100 }],
  },
  {
    name: 'near the top while a page loads asks for nothing',
    state: base({ opSeq: 1, history: { tag: 'loadingOlder', opId: 1 }, cacheCursor: { startSeq: 900, hasMore: true } }),
    message: { tag: 'ScrolledNearTop' },
    expect: { history: { tag: 'loadingOlder', opId: 1 } },
    effects: [],
  },
  {
    name: 'near the top without older history asks for nothing',
    state: base({ cacheCursor: { startSeq: 0, hasMore: false } }),
    message: { tag: 'ScrolledNearTop' },
    expect: { history: { tag: 'stable' } },
    effects: [],
  },
  {
    name: 'near the top with no tail painted asks for nothing',
    state: base(),
    message: { tag: 'ScrolledNearTop' },
    expect: { history: { tag: 'stable' } },
    effects: [],
  },
  {
    name: 'the loaded page moves the cursor',
    state: base({ opSeq: 1, history: { tag: 'loadingOlder', opId: 1 }, cacheCursor: { startSeq: 900, hasMore: true } }),
    message: { tag: 'CachePageLoaded', opId: 1, page: { events: [], startSeq: 800, total: 1000, hasMore: true } },
    expect: { history: { tag: 'stable' }, cacheCursor: { startSeq: 800, hasMore: true } },
    effects: [],
  },
  {
    name: 'mark ready flushes a prompt queued before the process was ready',
    state: base({ process: { tag: 'absent' }, pending: { ...P1, mode: 'queue', shown: true } }),
    message: { tag: 'MarkReady' },
    expect: { process: { tag: 'ready' }, pending: null, turn: starting(1) },
    effects: [{ kind: 'SendPrompt', opId: 1, prompt: P1, recovered: false }],
  },
  {
    name: 'an undelivered first prompt brings the agent up by resuming',
    state: base({ opSeq: 1, turn: starting(1) }),
    message: { tag: 'EffectFailed', opId: 1, effect: 'SendPrompt', error: 'no live agent' },
    expect: {
      opSeq: 2,
      process: { tag: 'resuming', opId: 2, replaySuppressed: true },
      turn: { tag: 'recovering', opId: 2, lastPrompt: P1 },
    },
    effects: [
      { kind: 'ResumeAgent', opId: 2, replaySuppressed: true },
      { kind: 'Log', level: 'warn', message: 'effect SendPrompt failed: no live agent' },
    ],
  },
  {
    name: 'a resumed agent gets the prompt again unchanged, as its first delivery after a bring-up',
    state: base({ opSeq: 2, process: { tag: 'resuming', opId: 2, replaySuppressed: true }, turn: { tag: 'recovering', opId: 2, lastPrompt: P1 } }),
    message: { tag: 'ResumeSucceeded', opId: 2 },
    expect: { process: { tag: 'ready' }, turn: starting(3, { recovered: true }) },
    effects: [{ kind: 'SendPrompt', opId: 3, prompt: P1, recovered: true }],
  },
  {
    name: 'a failed resume rolls back to idle and absent',
    state: base({ opSeq: 2, process: { tag: 'resuming', opId: 2, replaySuppressed: true }, turn: { tag: 'recovering', opId: 2, lastPrompt: P1 } }),
    message: { tag: 'EffectFailed', opId: 2, effect: 'ResumeAgent', error: 'gone' },
    expect: { process: { tag: 'absent' }, turn: { tag: 'idle' } },
    effects: [{ kind: 'Log', level: 'warn', message: 'effect ResumeAgent failed: gone' }],
  },
  {
    name: 'a failed resend rolls back to idle',
    state: base({ opSeq: 3, turn: starting(3, { recovered: true }) }),
    message: { tag: 'EffectFailed', opId: 3, effect: 'SendPrompt', error: 'busy' },
    expect: { turn: { tag: 'idle' } },
    effects: [{ kind: 'Log', level: 'warn', message: 'effect SendPrompt failed: busy' }],
  },
  {
    name: 'a failed model set returns to ready',
    state: base({ opSeq: 1, process: { tag: 'swapping', opId: 1, toModelId: 'm2' } }),
    message: { tag: 'EffectFailed', opId: 1, effect: 'SetModel', error: 'nope' },
    expect: { process: { tag: 'ready' } },
    effects: [{ kind: 'Log', level: 'warn', message: 'effect SetModel failed: nope' }],
  },
  {
    name: 'a failure of an operation no longer in flight only logs',
    state: base({ opSeq: 5, turn: streaming(2) }),
    message: { tag: 'EffectFailed', opId: 1, effect: 'SendPrompt', error: 'late' },
    expect: { turn: streaming(2) },
    effects: [{ kind: 'Log', level: 'warn', message: 'effect SendPrompt failed: late' }],
  },
  {
    name: 'the agent exiting while idle marks the process absent',
    state: base(),
    message: { tag: 'AgentExited' },
    expect: { process: { tag: 'absent' } },
    effects: [],
  },
  {
    name: 'the agent stopped mid-turn ends the turn, saying so',
    state: base({ seenTurnId: 1, turn: streaming(1) }),
    message: { tag: 'AgentExited' },
    expect: { process: { tag: 'absent' }, turn: { tag: 'idle' }, seenTurnId: 0 },
    effects: [F, line('agentStopped'), ended()],
  },
  {
    name: 'the agent stopped mid-turn sends the queued follow-up on to a new agent',
    state: base({ opSeq: 1, seenTurnId: 1, turn: streaming(1), pending: { ...P2, mode: 'queue' } }),
    message: { tag: 'AgentExited' },
    // The send finds no agent; the bring-up rule then resumes the session.
    expect: { process: { tag: 'ready' }, turn: starting(2, { lastPrompt: P2 }), pending: null },
    effects: [F, line('agentStopped'), ended(), { kind: 'ShowPrompt', prompt: P2 }, { kind: 'SendPrompt', opId: 2, prompt: P2, recovered: false }],
  },
  {
    name: 'the agent stopped before it took the prompt offers that prompt back',
    state: base({ opSeq: 1, turn: starting(1) }),
    message: { tag: 'AgentExited' },
    expect: { process: { tag: 'absent' }, turn: { tag: 'idle' } },
    effects: [F, { kind: 'OfferResend', prompt: P1, reason: 'stopped', detail: null }, ended()],
  },
  {
    name: 'the agent stopped while a stop was on its way ends the turn too',
    state: base({ turn: { tag: 'cancelling', turnId: 1 } }),
    message: { tag: 'AgentExited' },
    expect: { process: { tag: 'absent' }, turn: { tag: 'idle' } },
    effects: [F, line('agentStopped'), ended()],
  },
  {
    name: 'a stop that reaches no agent ends its turn',
    state: base({ turn: { tag: 'cancelling', turnId: 1 } }),
    message: { tag: 'EffectFailed', opId: 0, effect: 'CancelTurn', error: 'no live agent' },
    expect: { process: { tag: 'absent' }, turn: { tag: 'idle' } },
    effects: [F, line('agentStopped'), ended(), { kind: 'Log', level: 'warn', message: 'effect CancelTurn failed: no live agent' }],
  },
  {
    name: 'the crashed agent exiting during its recovery is left to the recovery',
    state: base({ opSeq: 2, turn: { tag: 'recovering', opId: 2, lastPrompt: P1 } }),
    message: { tag: 'AgentExited' },
    expect: { process: { tag: 'ready' }, turn: { tag: 'recovering', opId: 2, lastPrompt: P1 } },
    effects: [],
  },
  {
    name: 'stop during a crash recovery gives the recovery up',
    state: base({ opSeq: 2, turn: { tag: 'recovering', opId: 2, lastPrompt: P1 } }),
    message: { tag: 'RequestCancel' },
    expect: { turn: { tag: 'idle' } },
    effects: [line('stopped'), ended()],
  },
  {
    name: 'stop during a bring-up resume gives it up, and its late answer is ignored',
    state: base({ opSeq: 2, process: { tag: 'resuming', opId: 2, replaySuppressed: true }, turn: { tag: 'recovering', opId: 2, lastPrompt: P1 } }),
    message: { tag: 'RequestCancel' },
    expect: { turn: { tag: 'idle' }, process: { tag: 'absent' } },
    effects: [line('stopped'), ended()],
  },
  {
    name: 'a follow-up queued before the process was ready is not shown again when it goes',
    state: base({ opSeq: 1, process: { tag: 'resuming', opId: 1, replaySuppressed: true }, pending: { ...P1, mode: 'queue', shown: true } }),
    message: { tag: 'ResumeSucceeded', opId: 1 },
    expect: { pending: null, turn: starting(2) },
    effects: [{ kind: 'SendPrompt', opId: 2, prompt: P1, recovered: false }],
  },
  {
    name: 'a view opened on a running turn (after a reload) makes it its own',
    state: base({ process: { tag: 'absent' } }),
    message: { tag: 'TurnAttached', turnId: 4 },
    expect: { process: { tag: 'ready' }, seenTurnId: 4, turn: streaming(4, { lastPrompt: null }) },
    effects: [],
  },
  {
    name: 'a running turn whose end was already seen is not attached to',
    state: base({ seenTurnId: 4 }),
    message: { tag: 'TurnAttached', turnId: 4 },
    expect: { turn: { tag: 'idle' } },
    effects: [],
  },
  {
    name: 'a view with a turn of its own does not attach to another',
    state: base({ opSeq: 1, turn: starting(1) }),
    message: { tag: 'TurnAttached', turnId: 2 },
    expect: { turn: starting(1) },
    effects: [],
  },
  {
    name: 'an attached turn that crashes is shown crashed: there is no prompt to send again',
    state: base({ seenTurnId: 4, turn: streaming(4, { lastPrompt: null }) }),
    message: done(4, 'crashed', { detail: 'boom' }),
    expect: { turn: { tag: 'idle' } },
    effects: [F, line('crashed', 'boom'), ended(), { kind: 'Log', level: 'warn', message: 'crash not recovered' }],
  },
  {
    name: 'an attached turn that used a tool and crashed offers nothing to resend',
    state: base({ seenTurnId: 4, turn: streaming(4, { lastPrompt: null, toolStarted: true }) }),
    message: done(4, 'error', { detail: 'bad' }),
    expect: { turn: { tag: 'idle' } },
    effects: [F, line('turnError', 'bad'), ended()],
  },
  {
    name: 'an unknown message changes nothing',
    state: base(),
    message: { tag: 'Log' } as unknown as Message,
    expect: base(),
    effects: [],
  },
];

describe('reduceSession', () => {
  it.each(cases)('$name', (c) => {
    const frozen = structuredClone(c.state);
    const { state, effects } = reduceSession(c.state, c.message);
    expect(state).toMatchObject(c.expect as Record<string, unknown>);
    expect(effects).toEqual(c.effects);
    // Pure: the input record is never changed in place.
    expect(c.state).toEqual(frozen);
  });

  it('plays a whole crash-and-recover turn, suppressing the replay while it recovers', () => {
    let s = base();
    const step = (m: Message) => {
      const r = reduceSession(s, m);
      s = r.state;
      return r.effects;
    };
    step({ tag: 'Send', prompt: P1, mode: 'queue' });
    step({ tag: 'PromptAccepted', opId: 1, turnId: 1 });
    expect(step(done(1, 'crashed'))).toContainEqual({ kind: 'ResumeAgent', opId: 2, replaySuppressed: true });
    expect(replaySuppressed(s)).toBe(true);
    // The agent had the prompt before it crashed: the resend is marked so (the cache keeps the message once).
    expect(step({ tag: 'ResumeSucceeded', opId: 2 })).toEqual([{ kind: 'SendPrompt', opId: 3, prompt: P1, recovered: true, resend: true }]);
    expect(replaySuppressed(s)).toBe(false);
    step({ tag: 'PromptAccepted', opId: 3, turnId: 2 });
    expect(step(done(2, 'crashed'))).toContainEqual({ kind: 'Log', level: 'warn', message: 'crash not recovered' });
    expect(s.turn).toEqual({ tag: 'idle' });
  });
  it('after a resume the new process counts turns from 1, and its turn end may come before the acceptance', () => {
    let s = base();
    const step = (m: Message) => {
      const r = reduceSession(s, m);
      s = r.state;
      return r.effects;
    };
    for (const [op, turn] of [[1, 1], [2, 2], [3, 3]]) {
      step({ tag: 'Send', prompt: P1, mode: 'queue' });
      step({ tag: 'PromptAccepted', opId: op, turnId: turn });
      step(done(turn, 'end_turn'));
    }
    step({ tag: 'Send', prompt: P2, mode: 'queue' });
    step({ tag: 'PromptAccepted', opId: 4, turnId: 4 });
    step(done(4, 'crashed'));
    step({ tag: 'ResumeSucceeded', opId: 5 });
    // The resent prompt is turn 1 of the new process; the next is turn 2, ended
    // before the native side's acceptance reached the page.
    step({ tag: 'PromptAccepted', opId: 6, turnId: 1 });
    step(done(1, 'end_turn'));
    step({ tag: 'Send', prompt: P3, mode: 'queue' });
    step(done(2, 'end_turn'));
    step({ tag: 'PromptAccepted', opId: 7, turnId: 2 });
    expect(s.turn).toEqual({ tag: 'idle' });
  });

  it('an agent that exited and came back counts turns from 1 again', () => {
    let s = base({ seenTurnId: 5 });
    s = reduceSession(s, { tag: 'AgentExited' }).state;
    s = reduceSession(s, { tag: 'MarkReady' }).state;
    s = reduceSession(s, { tag: 'Send', prompt: P1, mode: 'queue' }).state;
    s = reduceSession(s, done(1, 'end_turn')).state;
    s = reduceSession(s, { tag: 'PromptAccepted', opId: 1, turnId: 1 }).state;
    expect(s.turn).toEqual({ tag: 'idle' });
  });
});

describe('AgentSessionStore', () => {
  it('runs effects against the native commands and feeds their answers back', async () => {
    const fake = ipc();
    fake.on('agent_prompt', () => 7);
    const render = vi.fn();
    const store = new AgentSessionStore('/w', LOCAL_TARGET, {
      render,
      activeSessionId: () => 's',
      paintCachePage: vi.fn(),
      notifyBringupFailed: vi.fn(),
      paint: vi.fn(),
    });
    store.dispatch('s', { tag: 'MarkReady' });
    store.dispatch('s', { tag: 'Send', prompt: { ...P1, attachments: [{ id: 'a', name: 'x.png', mime: 'image/png', size: 3, base64: 'AAA' }] }, mode: 'queue' });
    await vi.waitFor(() => expect(store.get('s')!.turn.tag).toBe('streaming'));
    expect(fake.callsOf('agent_prompt')[0]!.args).toEqual({
      cwd: '/w',
      sessionId: 's',
      text: 'out:one',
      attachments: [{ name: 'x.png', mime: 'image/png', base64: 'AAA' }],
      skillActive: false,
      displayText: 'one',
    });
    expect(render).toHaveBeenCalledWith('s');
    expect(store.get('s')!.turn).toMatchObject({ tag: 'streaming', turnId: 7 });
    // The machine's own resend is told apart, so that the cache keeps the message once.
    await runEffect({ kind: 'SendPrompt', opId: 9, prompt: P2, recovered: true, resend: true }, { cwd: '/w', sessionId: 's', target: LOCAL_TARGET });
    expect(fake.callsOf('agent_prompt')[1]!.args).toMatchObject({ text: 'out:two', displayText: 'two', resend: true });
    await runEffect({ kind: 'SendPrompt', opId: 9, prompt: P2, recovered: true }, { cwd: '/w', sessionId: 's', target: LOCAL_TARGET });
    expect(fake.callsOf('agent_prompt')[2]!.args).not.toHaveProperty('resend');
    // An answer without a turn id is no acceptance.
    fake.on('agent_prompt', () => null);
    expect(await runEffect({ kind: 'SendPrompt', opId: 10, prompt: P2, recovered: false }, { cwd: '/w', sessionId: 's', target: LOCAL_TARGET })).toEqual([
      { tag: 'EffectFailed', opId: 10, effect: 'SendPrompt', error: 'no turn id in the answer: null' },
    ]);
    store.dispose();
  });

  it('tells the panel when a bring-up failed and when a tool-running turn was interrupted', async () => {
    const fake = ipc();
    fake.on('agent_prompt', () => {
      throw 'no live agent for this session — start or resume it first';
    });
    fake.on('agent_resume', () => {
      throw 'Session not found';
    });
    const bringup = vi.fn();
    const painted = vi.fn();
    const store = new AgentSessionStore('/w', LOCAL_TARGET, {
      render: () => undefined,
      activeSessionId: () => null,
      paintCachePage: vi.fn(),
      notifyBringupFailed: bringup,
      paint: painted,
    });
    store.dispatch('s', { tag: 'MarkReady' });
    store.dispatch('s', { tag: 'Send', prompt: P1, mode: 'queue' });
    await vi.waitFor(() => expect(bringup).toHaveBeenCalledWith('s', P1));
    expect(store.get('s')!.turn.tag).toBe('idle');

    fake.on('agent_prompt', () => 1);
    store.dispatch('t', { tag: 'MarkReady' });
    store.dispatch('t', { tag: 'Send', prompt: P2, mode: 'queue' });
    await vi.waitFor(() => expect(store.get('t')!.turn.tag).toBe('streaming'));
    store.dispatch('t', { tag: 'ToolCallStarted' });
    store.dispatch('t', done(1, 'crashed', { detail: 'exit 1', credits: 0.5 }));
    expect(painted.mock.calls.filter(([id]) => id === 't').map(([, e]) => e.kind)).toEqual(['Finalise', 'ShowLine', 'TurnEnded', 'OfferResend']);
    expect(painted).toHaveBeenCalledWith('t', { kind: 'OfferResend', prompt: P2, reason: 'crashed', detail: 'exit 1' });
    await vi.waitFor(() => expect(fake.callsOf('agent_consume_credits')).toHaveLength(1));
    expect(fake.callsOf('agent_resume')).toHaveLength(1); // only the bring-up of 's'
    store.dispose();
  });

  it('gives a resume up after its time-out', async () => {
    vi.useFakeTimers();
    try {
      ipc().on('agent_resume', () => new Promise(() => undefined));
      const out = runEffect({ kind: 'ResumeAgent', opId: 4, replaySuppressed: true }, { cwd: '/w', sessionId: 's', target: LOCAL_TARGET });
      await vi.advanceTimersByTimeAsync(300_000);
      expect(await out).toEqual([{ tag: 'EffectFailed', opId: 4, effect: 'ResumeAgent', error: 'resume timed out after 300000ms' }]);
    } finally {
      vi.useRealTimers();
    }
  });
});
