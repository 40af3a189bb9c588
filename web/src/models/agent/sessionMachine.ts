// The turn state machine of one conversation: a record, the messages that
// change it and the effects those changes ask for. `reduceSession` is pure and
// reads no clock; everything that touches the native side is an effect.

export type BusyMode = 'queue' | 'interrupt';

export interface AttachmentItem {
  id: string;
  name: string;
  mime: string;
  size: number;
  base64: string;
}

export interface MentionItem {
  id: string;
  path: string;
  name: string;
}

export interface PromptRecord {
  text: string;
  outgoing: string;
  attachments: AttachmentItem[];
  mentions: MentionItem[];
  mcpNames: string[];
  skillActive: boolean;
  mode?: BusyMode;
  /** Only on a queued follow-up: its bubble is already in the transcript. */
  shown?: boolean;
}

export interface TurnEnd {
  turnId: number;
  reason: string;
  detail: string | null;
  credits: number | null;
  durationMs: number | null;
}

// `toolStarted`: the turn has begun at least one tool call. A resend would
// repeat what the tool already did (files moved, documents written), so such
// a turn is never resent without the user asking.
export type TurnState =
  | { tag: 'idle' }
  | {
      tag: 'starting';
      opId: number;
      lastPrompt: PromptRecord;
      recovered: boolean;
      cancelRequested: boolean;
      toolStarted: boolean;
      pendingTerminal?: TurnEnd;
    }
  // `lastPrompt` null: a turn this page did not send (a view attached to it
  // after a reload); with no prompt to send again, its failure is only shown.
  | { tag: 'streaming'; turnId: number; lastPrompt: PromptRecord | null; recovered: boolean; toolStarted: boolean }
  | { tag: 'cancelling'; turnId: number }
  | { tag: 'recovering'; opId: number; lastPrompt: PromptRecord; delivered?: true };

export type ProcessState =
  | { tag: 'absent' }
  | { tag: 'ready' }
  | { tag: 'resuming'; opId: number; replaySuppressed: boolean }
  | { tag: 'swapping'; opId: number; toModelId: string };

export type HistoryState = { tag: 'stable' } | { tag: 'loadingOlder'; opId: number };

export interface CachePage {
  events: unknown[];
  startSeq: number;
  total: number;
  hasMore: boolean;
}

export interface AgentSessionState {
  sessionId: string;
  opSeq: number;
  seenTurnId: number;
  turn: TurnState;
  process: ProcessState;
  history: HistoryState;
  pending: PromptRecord | null;
  cacheCursor: { startSeq: number; hasMore: boolean } | null;
  modelId?: string;
}

export type EffectKind =
  | 'SendPrompt'
  | 'CancelTurn'
  | 'ResumeAgent'
  | 'SetModel'
  | 'StopAgent'
  | 'ReadCachePage'
  | 'ReportCredits'
  | 'ScheduleWarm'
  | 'DiscardWarm'
  | 'OfferResend'
  | 'Finalise'
  | 'ShowLine'
  | 'ShowPrompt'
  | 'TurnEnded'
  | 'CreditsSpent'
  | 'Log';

export type Message =
  | { tag: 'Send'; prompt: PromptRecord; mode: BusyMode }
  | { tag: 'PromptAccepted'; opId: number; turnId: number }
  | { tag: 'TurnAttached'; turnId: number }
  | ({ tag: 'TurnDone' } & TurnEnd)
  | { tag: 'ToolCallStarted' }
  | { tag: 'RequestCancel' }
  | { tag: 'DismissPending' }
  | { tag: 'RequestModelSwap'; toModelId: string }
  | { tag: 'ScrolledNearTop' }
  | { tag: 'ResumeSucceeded'; opId: number }
  | { tag: 'ModelSet'; opId: number }
  | { tag: 'CachePageLoaded'; opId: number; page: CachePage }
  | { tag: 'CacheTailLoaded'; page: CachePage }
  | { tag: 'MarkReady' }
  | { tag: 'EffectFailed'; opId: number; effect: EffectKind; error: string }
  | { tag: 'AgentExited' };

/** The system lines a turn's end writes into the transcript. */
export type TurnLine = 'recovering' | 'crashed' | 'errorContinuing' | 'turnError' | 'stopped' | 'agentStopped';

// The effects from `OfferResend` to `CreditsSpent` are no commands: the store
// hands them to the panel, which paints them in the order given, so a turn's
// end looks the same whichever of its messages arrived first.
//   Finalise: the streaming bubble is complete and no permission waits.
//   ShowLine: a system line about how the turn ended.
//   ShowPrompt: a queued follow-up goes out now; its bubble enters here.
//   TurnEnded: the user's request is over (no resend follows): the summary.
//   CreditsSpent: a failed attempt's spending, while its resend goes on.
//   OfferResend: the prompt is kept with a one-click resend.
export type Effect =
  | { kind: 'SendPrompt'; opId: number; prompt: PromptRecord; recovered: boolean; resend?: true }
  | { kind: 'CancelTurn' }
  | { kind: 'ResumeAgent'; opId: number; replaySuppressed: boolean }
  | { kind: 'SetModel'; opId: number; modelId: string }
  | { kind: 'StopAgent' }
  | { kind: 'ReadCachePage'; opId: number; beforeSeq: number | null; limit: number }
  | { kind: 'ReportCredits'; credits: number }
  | { kind: 'ScheduleWarm' }
  | { kind: 'DiscardWarm' }
  | { kind: 'OfferResend'; prompt: PromptRecord; reason: string; detail: string | null }
  | { kind: 'Finalise' }
  | { kind: 'ShowLine'; line: TurnLine; detail: string | null }
  | { kind: 'ShowPrompt'; prompt: PromptRecord }
  | { kind: 'TurnEnded'; credits: number | null; durationMs: number | null }
  | { kind: 'CreditsSpent'; credits: number | null }
  | { kind: 'Log'; level: 'info' | 'warn'; message: string };

export const HISTORY_PAGE_LIMIT = 100;

export const ERROR_NOTE_INTRO = 'The previous attempt ended with this error before it could finish:';
export const ERROR_NOTE_OUTRO =
  'Take this error into account, adjust your approach to avoid it, and continue toward the goal.';

export function initialSessionState(sessionId: string): AgentSessionState {
  return {
    sessionId,
    opSeq: 0,
    seenTurnId: 0,
    turn: { tag: 'idle' },
    process: { tag: 'absent' },
    history: { tag: 'stable' },
    pending: null,
    cacheCursor: null,
  };
}

export interface Reduced {
  state: AgentSessionState;
  effects: Effect[];
}

/** The prompt with the error note that asks the agent to adjust and go on. */
export function withErrorNote(prompt: PromptRecord, detail: string | null | undefined): PromptRecord {
  const trimmed = (detail ?? '').trim();
  const note = [
    prompt.outgoing,
    '',
    ERROR_NOTE_INTRO,
    '',
    trimmed === '' ? 'an unspecified error' : trimmed,
    '',
    ERROR_NOTE_OUTRO,
  ].join('\n');
  return { ...prompt, outgoing: note };
}

function nextOp(s: AgentSessionState): [AgentSessionState, number] {
  const opId = s.opSeq + 1;
  return [{ ...s, opSeq: opId }, opId];
}

function withoutMode(prompt: PromptRecord): PromptRecord {
  const { mode: _mode, shown: _shown, ...rest } = prompt;
  return rest;
}

// Rule S: start a prompt, or queue it as the one follow-up.
function startPrompt(s: AgentSessionState, prompt: PromptRecord, mode: BusyMode): Reduced {
  const t = s.turn;
  if (t.tag !== 'idle') {
    // Its bubble waits for the answer it queued behind (ShowPrompt on flush).
    const queued: AgentSessionState = { ...s, pending: { ...withoutMode(prompt), mode } };
    if (mode === 'interrupt' && t.tag === 'streaming') {
      return { state: { ...queued, turn: { tag: 'cancelling', turnId: t.turnId } }, effects: [{ kind: 'CancelTurn' }] };
    }
    return { state: queued, effects: [] };
  }
  if (s.process.tag !== 'ready') return { state: { ...s, pending: { ...withoutMode(prompt), mode, shown: true } }, effects: [] };
  const [n, opId] = nextOp(s);
  const clean = withoutMode(prompt);
  return {
    state: {
      ...n,
      turn: { tag: 'starting', opId, lastPrompt: clean, recovered: false, cancelRequested: false, toolStarted: false },
    },
    effects: [{ kind: 'SendPrompt', opId, prompt: clean, recovered: false }],
  };
}

// Rule F: send the queued follow-up once the process is ready.
function flushPending(r: Reduced): Reduced {
  const s = r.state;
  if (!s.pending || s.process.tag !== 'ready') return r;
  const pending = s.pending;
  const next = startPrompt({ ...s, pending: null }, pending, pending.mode ?? 'queue');
  const show: Effect[] = pending.shown || next.state.turn.tag !== 'starting' ? [] : [{ kind: 'ShowPrompt', prompt: withoutMode(pending) }];
  return { state: next.state, effects: [...r.effects, ...show, ...next.effects] };
}

function credited(effects: Effect[], credits: number | null | undefined): Effect[] {
  return typeof credits === 'number' && Number.isFinite(credits) ? [...effects, { kind: 'ReportCredits', credits }] : effects;
}

// Turn ids count per agent process: a process that is new to the session
// starts again at 1, so the ids seen from the one before no longer order turns.
function freshCount(s: AgentSessionState): number {
  return s.process.tag === 'ready' ? s.seenTurnId : 0;
}

function turnDone(s: AgentSessionState, m: TurnEnd): Reduced {
  const t = s.turn;
  // A turn this page did not start (a view reopened while it ran, after a
  // reload): its answer is complete now, nothing more.
  if (t.tag === 'idle' && m.turnId > s.seenTurnId) return { state: { ...s, seenTurnId: m.turnId }, effects: [{ kind: 'Finalise' }] };
  if (t.tag === 'starting') {
    if (m.turnId > s.seenTurnId) {
      const { turnId, reason, detail, credits, durationMs } = m;
      return { state: { ...s, turn: { ...t, pendingTerminal: { turnId, reason, detail, credits, durationMs } } }, effects: [] };
    }
    return { state: s, effects: [] };
  }
  if ((t.tag !== 'streaming' && t.tag !== 'cancelling') || t.turnId !== m.turnId) return { state: s, effects: [] };
  const seen: AgentSessionState = { ...s, seenTurnId: Math.max(s.seenTurnId, m.turnId) };
  const failed = m.reason === 'crashed' || m.reason === 'error';
  const detail = m.detail ?? null;
  // The failed attempt used credits too: they are booked whatever follows.
  if (t.tag === 'streaming' && t.lastPrompt && failed && !t.recovered && !t.toolStarted) {
    const [n, opId] = nextOp(seen);
    if (m.reason === 'crashed') {
      return {
        // `delivered`: the agent had the prompt; its resend is the same message again.
        state: { ...n, turn: { tag: 'recovering', opId, lastPrompt: t.lastPrompt, delivered: true } },
        effects: credited(
          [
            { kind: 'Finalise' },
            { kind: 'ShowLine', line: 'recovering', detail },
            { kind: 'CreditsSpent', credits: m.credits },
            { kind: 'ResumeAgent', opId, replaySuppressed: true },
          ],
          m.credits,
        ),
      };
    }
    const prompt = withErrorNote(t.lastPrompt, m.detail);
    return {
      state: {
        ...n,
        turn: { tag: 'starting', opId, lastPrompt: prompt, recovered: true, cancelRequested: false, toolStarted: false },
      },
      effects: credited(
        [
          { kind: 'Finalise' },
          { kind: 'ShowLine', line: 'errorContinuing', detail },
          { kind: 'SendPrompt', opId, prompt, recovered: true, resend: true },
        ],
        m.credits,
      ),
    };
  }
  const effects: Effect[] = [{ kind: 'Finalise' }];
  if (m.reason === 'crashed') effects.push({ kind: 'ShowLine', line: 'crashed', detail });
  else if (m.reason === 'error') effects.push({ kind: 'ShowLine', line: 'turnError', detail });
  else if (m.reason === 'cancelled') effects.push({ kind: 'ShowLine', line: 'stopped', detail: null });
  effects.push({ kind: 'TurnEnded', credits: m.credits, durationMs: m.durationMs });
  if (t.tag === 'streaming' && t.lastPrompt && failed && !t.recovered && t.toolStarted) {
    effects.push({ kind: 'OfferResend', prompt: t.lastPrompt, reason: m.reason, detail });
  } else if (m.reason === 'crashed') {
    effects.push({ kind: 'Log', level: 'warn', message: 'crash not recovered' });
  }
  return flushPending({ state: { ...seen, turn: { tag: 'idle' } }, effects: credited(effects, m.credits) });
}

// The agent went away while a turn ran (stopped by the native side, for a key
// change or a sign-in, without a turn end of its own): the turn ends here,
// saying so, and a queued follow-up goes to a new agent, which the bring-up
// rule starts when the first send finds none.
function agentGoneMidTurn(s: AgentSessionState): Reduced {
  const t = s.turn;
  const effects: Effect[] = [{ kind: 'Finalise' }];
  // Whether the agent still took it is unknown: the prompt is kept for the user.
  if (t.tag === 'starting') effects.push({ kind: 'OfferResend', prompt: t.lastPrompt, reason: 'stopped', detail: null });
  else effects.push({ kind: 'ShowLine', line: 'agentStopped', detail: null });
  effects.push({ kind: 'TurnEnded', credits: null, durationMs: null });
  const ended: AgentSessionState = { ...s, turn: { tag: 'idle' }, seenTurnId: 0 };
  if (!s.pending) return { state: { ...ended, process: { tag: 'absent' } }, effects };
  return flushPending({ state: { ...ended, process: { tag: 'ready' } }, effects });
}

function inFlight(s: AgentSessionState, opId: number): boolean {
  const t = s.turn;
  const p = s.process;
  return (
    ((t.tag === 'starting' || t.tag === 'recovering') && t.opId === opId) ||
    ((p.tag === 'resuming' || p.tag === 'swapping') && p.opId === opId) ||
    (s.history.tag === 'loadingOlder' && s.history.opId === opId)
  );
}

function effectFailed(s: AgentSessionState, m: { opId: number; effect: EffectKind; error: string }): Reduced {
  const log: Effect = { kind: 'Log', level: 'warn', message: `effect ${m.effect} failed: ${m.error}` };
  const t = s.turn;
  if (m.effect === 'SendPrompt' && t.tag === 'starting' && t.opId === m.opId && !t.recovered) {
    const [n, opId] = nextOp(s);
    return {
      state: {
        ...n,
        process: { tag: 'resuming', opId, replaySuppressed: true },
        turn: { tag: 'recovering', opId, lastPrompt: t.lastPrompt },
      },
      effects: [{ kind: 'ResumeAgent', opId, replaySuppressed: true }, log],
    };
  }
  // The cancel reached no agent: the turn it was for has no one left to end it.
  if (m.effect === 'CancelTurn' && t.tag === 'cancelling' && s.process.tag === 'ready') {
    const r = agentGoneMidTurn(s);
    return { state: r.state, effects: [...r.effects, log] };
  }
  if (!inFlight(s, m.opId)) return { state: s, effects: [log] };
  let next = s;
  switch (m.effect) {
    case 'SendPrompt':
      if (t.tag === 'starting' || t.tag === 'recovering') next = { ...s, turn: { tag: 'idle' } };
      break;
    case 'ResumeAgent':
      if (t.tag === 'recovering') next = { ...next, turn: { tag: 'idle' } };
      if (next.process.tag === 'resuming') next = { ...next, process: { tag: 'absent' } };
      break;
    case 'SetModel':
    case 'StopAgent':
      if (s.process.tag === 'swapping') next = { ...s, process: { tag: 'ready' } };
      break;
    case 'ReadCachePage':
      if (s.history.tag === 'loadingOlder') next = { ...s, history: { tag: 'stable' } };
      break;
    default:
      break;
  }
  return { state: next, effects: [log] };
}

export function reduceSession(s: AgentSessionState, m: Message): Reduced {
  const none: Reduced = { state: s, effects: [] };
  switch (m.tag) {
    case 'Send':
      return startPrompt(s, m.prompt, m.mode);

    case 'PromptAccepted': {
      const t = s.turn;
      if (t.tag !== 'starting' || t.opId !== m.opId) return none;
      const seen = { ...s, seenTurnId: Math.max(s.seenTurnId, m.turnId) };
      let r: Reduced = t.cancelRequested
        ? { state: { ...seen, turn: { tag: 'cancelling', turnId: m.turnId } }, effects: [{ kind: 'CancelTurn' }] }
        : {
            state: {
              ...seen,
              turn: { tag: 'streaming', turnId: m.turnId, lastPrompt: t.lastPrompt, recovered: t.recovered, toolStarted: t.toolStarted },
            },
            effects: [],
          };
      if (t.pendingTerminal && t.pendingTerminal.turnId === m.turnId) {
        const done = turnDone(r.state, t.pendingTerminal);
        r = { state: done.state, effects: [...r.effects, ...done.effects] };
      }
      return r;
    }

    case 'TurnDone':
      return turnDone(s, m);

    // A view opened on a session whose turn still runs (after a reload): the
    // turn is this page's to stop, to queue behind and to see end. A turn whose
    // end was seen already, or a view busy with a turn of its own, stays as is.
    case 'TurnAttached':
      if (s.turn.tag !== 'idle' || m.turnId <= s.seenTurnId || s.process.tag === 'resuming' || s.process.tag === 'swapping') return none;
      return {
        state: {
          ...s,
          process: { tag: 'ready' },
          seenTurnId: m.turnId,
          turn: { tag: 'streaming', turnId: m.turnId, lastPrompt: null, recovered: false, toolStarted: false },
        },
        effects: [],
      };

    case 'ToolCallStarted': {
      const t = s.turn;
      if ((t.tag === 'starting' || t.tag === 'streaming') && !t.toolStarted) {
        return { state: { ...s, turn: { ...t, toolStarted: true } }, effects: [] };
      }
      return none;
    }

    case 'RequestCancel': {
      const t = s.turn;
      if (t.tag === 'streaming') {
        return { state: { ...s, turn: { tag: 'cancelling', turnId: t.turnId } }, effects: [{ kind: 'CancelTurn' }] };
      }
      if (t.tag === 'starting') return { state: { ...s, turn: { ...t, cancelRequested: true } }, effects: [] };
      if (t.tag === 'recovering') {
        // Stop gives the recovery up: a resume that still answers is late and ignored.
        const p = s.process;
        const process = p.tag === 'resuming' && p.opId === t.opId ? ({ tag: 'absent' } as const) : p;
        return flushPending({
          state: { ...s, turn: { tag: 'idle' }, process },
          effects: [
            { kind: 'ShowLine', line: 'stopped', detail: null },
            { kind: 'TurnEnded', credits: null, durationMs: null },
          ],
        });
      }
      return none;
    }

    case 'DismissPending':
      return { state: { ...s, pending: null }, effects: [] };

    case 'RequestModelSwap': {
      if (s.turn.tag !== 'idle' || s.process.tag !== 'ready') {
        return { state: s, effects: [{ kind: 'Log', level: 'info', message: 'model swap ignored (busy/not-ready)' }] };
      }
      const [n, opId] = nextOp(s);
      return {
        state: { ...n, process: { tag: 'swapping', opId, toModelId: m.toModelId } },
        effects: [{ kind: 'SetModel', opId, modelId: m.toModelId }],
      };
    }

    case 'ModelSet': {
      const p = s.process;
      if (p.tag !== 'swapping' || p.opId !== m.opId) return none;
      return flushPending({ state: { ...s, process: { tag: 'ready' }, modelId: p.toModelId }, effects: [] });
    }

    case 'ScrolledNearTop': {
      if (s.history.tag !== 'stable' || !s.cacheCursor || !s.cacheCursor.hasMore) return none;
      const [n, opId] = nextOp(s);
      return {
        state: { ...n, history: { tag: 'loadingOlder', opId } },
        effects: [{ kind: 'ReadCachePage', opId, beforeSeq: s.cacheCursor.startSeq, limit: HISTORY_PAGE_LIMIT }],
      };
    }

    case 'CachePageLoaded': {
      if (s.history.tag !== 'loadingOlder' || s.history.opId !== m.opId) return none;
      return {
        state: { ...s, history: { tag: 'stable' }, cacheCursor: { startSeq: m.page.startSeq, hasMore: m.page.hasMore } },
        effects: [],
      };
    }

    case 'CacheTailLoaded':
      return { state: { ...s, cacheCursor: { startSeq: m.page.startSeq, hasMore: m.page.hasMore } }, effects: [] };

    case 'MarkReady':
      if (s.process.tag === 'resuming' || s.process.tag === 'swapping') return none;
      return flushPending({ state: { ...s, process: { tag: 'ready' }, seenTurnId: freshCount(s) }, effects: [] });

    case 'ResumeSucceeded': {
      const t = s.turn;
      const p = s.process;
      const recovering = t.tag === 'recovering' && t.opId === m.opId;
      if (!recovering && !(p.tag === 'resuming' && p.opId === m.opId)) return none;
      // A resumed session runs in a new agent process, whose turns count from 1 again.
      const ready: AgentSessionState = { ...s, process: { tag: 'ready' }, seenTurnId: 0 };
      if (recovering) {
        const [n, opId] = nextOp(ready);
        return {
          state: {
            ...n,
            turn: { tag: 'starting', opId, lastPrompt: t.lastPrompt, recovered: true, cancelRequested: false, toolStarted: false },
          },
          // A bring-up resends a prompt that never reached an agent: that is its first delivery.
          effects: [{ kind: 'SendPrompt', opId, prompt: t.lastPrompt, recovered: true, ...(t.delivered ? { resend: true as const } : {}) }],
        };
      }
      return flushPending({ state: ready, effects: [] });
    }

    case 'EffectFailed':
      return effectFailed(s, m);

    case 'AgentExited': {
      const t = s.turn;
      if (t.tag === 'idle' && s.process.tag === 'ready') return { state: { ...s, process: { tag: 'absent' }, seenTurnId: 0 }, effects: [] };
      // A crash tells its turn's end first; the exit then belongs to the
      // recovery, which brings a new agent up itself.
      if (t.tag === 'starting' || t.tag === 'streaming' || t.tag === 'cancelling') {
        if (s.process.tag === 'ready') return agentGoneMidTurn(s);
      }
      return none;
    }

    default:
      return none;
  }
}

/** Events the native side replays while it reloads a session stay out of the transcript. */
export function replaySuppressed(s: AgentSessionState | undefined): boolean {
  if (!s) return false;
  return (
    s.process.tag === 'swapping' ||
    s.turn.tag === 'recovering' ||
    (s.process.tag === 'resuming' && s.process.replaySuppressed)
  );
}
