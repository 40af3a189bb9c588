// The conversation area of a workspace tab: conversation tabs, the plan, an
// error strip, one transcript pane per open conversation and the composer.
// One panel serves one folder on one target; it owns the turn records of its
// conversations and routes the agent's events to the right transcript.

import { Disposables, domListener } from '../../base/disposables';
import { h } from '../../base/dom';
import { errorText, type Unlisten } from '../../base/ipc';
import { planEntries, replayEntries, type PlanEntry } from '../../models/agent/cacheEvents';
import { effectLines, type RecordedLine } from '../../models/agent/turnLines';
import { pendingSnippet, promptSummary } from '../../models/agent/compose';
import {
  asSummaries,
  cacheSessions,
  cachedSessions,
  setCustomTitle,
  withTitles,
  type ConversationSummary,
} from '../../models/agent/conversations';
import { replaySuppressed, type CachePage, type PromptRecord } from '../../models/agent/sessionMachine';
import { AgentSessionStore, asCachePage, type PaintEffect } from '../../models/agent/sessionStore';
import { agentApi } from '../../models/commands';
import {
  EVENTS,
  onAgentChunk,
  onAgentPlan,
  onAgentStatus,
  onPermissionRequest,
  onResumeProgress,
  onToolCall,
  onToolCallUpdate,
  onTurnDone,
  onUserChunk,
} from '../../models/events';
import { onLanguageChange, translate, type TextKey } from '../../models/i18n';
import type { Target } from '../../models/targets';
import { icons } from '../icons';
import { Composer } from './composer';
import { ConversationTabs, HistoryModal } from './conversationTabs';
import { refreshTexts, setText } from './liveText';
import { ModelPicker } from './modelPicker';
import { Transcript } from './transcript';

export const FRESH_ID = '__fresh__';
const NEAR_TOP_PX = 100;
const CACHE_TAIL_LIMIT = 100;
const RESTORE_SCROLL_FRAMES = 30;

export interface AgentPanelOptions {
  chromeless?: boolean;
  onSessionCreated?: (sessionId: string) => void;
  /** Opens a workspace file that a link in agent text names. */
  onOpenFile?: (path: string) => void;
}

interface ConversationView {
  sessionId: string;
  transcript: Transcript;
  pane: HTMLDivElement;
  bar: HTMLDivElement;
  status: HTMLSpanElement;
  killButton: HTMLButtonElement;
  modelPicker: ModelPicker;
  planEntries: PlanEntry[];
  /** The plan came during the turn that runs now (once that turn ends it is an earlier turn's). */
  planLive: boolean;
  /** The user's own choice of open (true) or folded, kept until the turn ends; null follows the turn. */
  planOpen: boolean | null;
  agentReady: boolean;
  hasAgent: boolean;
  scrollTop: number;
  modelId: string | null;
  turnStartedAt: number | null;
  pendingSummarySync: boolean;
  // The lines a turn's end showed, on their way to the record; the turn whose
  // end they are, when the native side recorded that end.
  endLines: RecordedLine[];
  endTurnId: number | null;
  store: Disposables;
}

let planIds = 0;

export class AgentPanel {
  readonly element: HTMLDivElement;
  private readonly store = new Disposables();
  private subscriptions = new Disposables();
  private readonly sessions: AgentSessionStore;
  private readonly views = new Map<string, ConversationView>();
  private fresh: ConversationView;
  private activeSessionId: string | null = null;
  private startingFresh = false;
  // The agent_start in flight for the fresh view: a send meanwhile waits for
  // it, then starts a conversation of its own in the next fresh view.
  private freshStart: Promise<unknown> | null = null;
  private rawSessions: ConversationSummary[] = [];
  private sessionsLoaded = false;
  private readonly isRemote: boolean;
  private onSessionCreated: ((id: string) => void) | null;
  private onOpenFile: ((path: string) => void) | null;
  private readonly composer: Composer;
  private readonly tabs: ConversationTabs;
  private readonly history: HistoryModal;
  private readonly header: HTMLDivElement;
  private readonly planRegion: HTMLDivElement;
  private readonly planHead: HTMLButtonElement;
  private readonly planList: HTMLOListElement;
  private planShown: PlanEntry[] | null = null;
  private readonly errorStrip: HTMLDivElement;
  private readonly panes: HTMLDivElement;
  private disposed = false;
  private restoreFrame: number | null = null;

  constructor(
    private readonly cwd: string,
    private readonly target: Target,
    options: AgentPanelOptions = {},
  ) {
    this.isRemote = target.kind === 'ssh';
    this.onSessionCreated = options.onSessionCreated ?? null;
    this.onOpenFile = options.onOpenFile ?? null;

    const strip = h('div', { class: 'conv-tabs' });
    const newChat = h('button', { class: 'icon-btn agent-new', type: 'button' });
    newChat.innerHTML = icons.plus(16); // our own markup
    setText(newChat, 'agent.newChat', undefined, 'title');
    setText(newChat, 'agent.newChat', undefined, 'aria-label');
    const historyBtn = h('button', { class: 'icon-btn agent-history', type: 'button' });
    historyBtn.innerHTML = icons.clock(16); // our own markup
    setText(historyBtn, 'agent.history', undefined, 'title');
    setText(historyBtn, 'agent.history', undefined, 'aria-label');
    this.header = h('div', { class: 'agent-header' }, strip, h('div', { class: 'agent-header-actions' }, newChat, historyBtn));
    // The plan of the running turn shows whole; an ended turn's folds to its
    // title line (the transcript keeps the room), and opens on a click.
    this.planList = h('ol', { class: 'plan-list', id: `agent-plan-${++planIds}` });
    this.planHead = h('button', { class: 'agent-plan-head', type: 'button', 'aria-expanded': 'true', 'aria-controls': this.planList.id });
    const chevron = h('span', { class: 'agent-plan-chevron' });
    chevron.innerHTML = icons.chevronDown(14); // our own markup
    this.planHead.append(chevron, setText(h('span', { class: 'agent-plan-title' }), 'agent.plan'));
    this.planRegion = h('div', { class: 'agent-plan', hidden: true }, this.planHead, this.planList);
    this.errorStrip = h('div', { class: 'agent-errors', role: 'alert', hidden: true });
    this.panes = h('div', { class: 'agent-panes' });

    this.sessions = new AgentSessionStore(cwd, target, {
      render: () => this.render(),
      activeSessionId: () => this.activeSessionId,
      paintCachePage: (id, page) => this.paintCachePage(id, page),
      notifyBringupFailed: (id, prompt) => this.bringupFailed(id, prompt),
      paint: (id, effect) => this.paintTurn(id, effect),
    });

    this.composer = new Composer({
      cwd,
      target,
      isRemote: this.isRemote,
      onSend: () => this.sendFromComposer(),
      onStop: () => {
        if (this.activeSessionId) this.sessions.dispatch(this.activeSessionId, { tag: 'RequestCancel' });
      },
      onChange: () => undefined,
      onError: (text) => this.addError(text),
      onDismissPending: () => {
        if (this.activeSessionId) this.sessions.dispatch(this.activeSessionId, { tag: 'DismissPending' });
      },
    });

    this.element = h(
      'div',
      { class: options.chromeless ? 'agent-panel agent-panel--chromeless' : 'agent-panel' },
      this.header,
      this.planRegion,
      this.errorStrip,
      this.panes,
      this.composer.element,
    );

    this.tabs = new ConversationTabs(strip, cwd, {
      onActivate: (id) => void this.openSession(id),
      onClose: (id) => this.closeConversation(id),
      onRename: (id, name) => this.rename(id, name),
    });
    this.history = new HistoryModal(historyBtn, cwd, target, {
      onResume: (id) => {
        const known = this.rawSessions.find((s) => s.sessionId === id) ?? { sessionId: id, summary: '', relativeTime: '', messageCount: null };
        this.tabs.open(withTitles(cwd, [known])[0]!);
        void this.openSession(id);
      },
      onRename: (id, name) => this.rename(id, name),
    });

    this.fresh = this.createView(FRESH_ID, true);

    this.store.add(domListener(newChat, 'click', () => this.newConversation()));
    this.store.add(domListener(this.planHead, 'click', () => {
      const v = this.activeView();
      v.planOpen = !this.planIsOpen(v);
      this.render();
    }));
    this.store.add(this.composer);
    this.store.add(this.history);
    this.store.add(this.tabs);
    this.store.add(
      onLanguageChange(() => {
        refreshTexts(this.element);
        for (const v of this.allViews()) v.transcript.refreshStamps();
      }),
    );
    this.render();
  }

  // Life cycle

  init(): void {
    this.subscriptions.dispose();
    this.subscriptions = new Disposables();
    const subs: [string, () => Promise<Unlisten>][] = [
      [EVENTS.agentStatus, () => onAgentStatus((c, s, st) => this.onStatus(c, s, st))],
      [EVENTS.resumeProgress, () => onResumeProgress(() => undefined)],
      [EVENTS.agentChunk, () => onAgentChunk((c, s, t) => this.routeText(c, s, 'agent', t))],
      [EVENTS.userChunk, () => onUserChunk((c, s, t) => this.routeText(c, s, 'user', t))],
      [EVENTS.toolCall, () => onToolCall((c, s, p) => this.onToolCall(c, s, p, false))],
      [EVENTS.toolCallUpdate, () => onToolCallUpdate((c, s, p) => this.onToolCall(c, s, p, true))],
      [EVENTS.permissionRequest, () => onPermissionRequest((c, s, p) => this.onPermission(c, s, p))],
      [EVENTS.turnDone, () => onTurnDone((c, s, turnId, reason, detail, credits, durationMs) => this.onTurnDone(c, s, { turnId, reason, detail, credits, durationMs }))],
      [EVENTS.agentPlan, () => onAgentPlan((c, s, e) => this.onPlan(c, s, e))],
    ];
    const subscriptions = this.subscriptions;
    for (const [name, subscribe] of subs) {
      let pending: Promise<Unlisten>;
      try {
        pending = subscribe();
      } catch (err) {
        pending = Promise.reject(err);
      }
      pending.then(
        (off) => subscriptions.add(off),
        (err) => this.addError(translate('agent.initError', { error: `${name}: ${errorText(err)}` }), 'agent.initError', { error: `${name}: ${errorText(err)}` }),
      );
    }
    this.sync();
    this.warm();
  }

  sync(): void {
    void this.composer.modelPicker.load();
    void this.composer.loadSkills();
    this.refreshSessions();
  }

  suspend(): void {
    const v = this.activeView();
    v.scrollTop = v.transcript.element.scrollTop;
    for (const view of this.allViews()) view.transcript.stopClock();
  }

  resume(): void {
    const v = this.activeView();
    for (const view of this.allViews()) view.transcript.startClock();
    const want = v.scrollTop;
    let frames = 0;
    let last = -1;
    const step = () => {
      this.restoreFrame = null;
      const el = v.transcript.element;
      el.scrollTop = want;
      frames += 1;
      const now = el.scrollTop;
      if (Math.abs(now - want) <= 1 || now === last || frames >= RESTORE_SCROLL_FRAMES) return;
      last = now;
      this.restoreFrame = requestAnimationFrame(step);
    };
    if (this.restoreFrame !== null) cancelAnimationFrame(this.restoreFrame);
    this.restoreFrame = requestAnimationFrame(step);
    this.sync();
  }

  dispose(): void {
    if (this.disposed) return;
    this.disposed = true;
    if (this.restoreFrame !== null) cancelAnimationFrame(this.restoreFrame);
    this.subscriptions.dispose();
    for (const view of [...this.views.values()]) {
      this.sessions.delete(view.sessionId);
      agentApi.stop(this.cwd, view.sessionId).catch(() => undefined);
      this.disposeView(view);
    }
    this.views.clear();
    this.disposeView(this.fresh);
    this.sessions.dispose();
    agentApi.discardWarm(this.cwd).catch(() => undefined);
    this.store.dispose();
    this.element.remove();
  }

  setChromeless(on: boolean): void {
    this.element.classList.toggle('agent-panel--chromeless', on);
  }

  setOnSessionCreated(cb: ((id: string) => void) | null): void {
    this.onSessionCreated = cb;
  }

  /** Where a link in agent text to a workspace file opens it (the view that holds the panel). */
  setOnOpenFile(cb: ((path: string) => void) | null): void {
    this.onOpenFile = cb;
  }

  private warm(): void {
    agentApi.warm(this.cwd, this.target).catch(() => undefined);
  }

  // Views

  /** What an empty conversation shows (the stylesheet shows it while the transcript is empty). */
  private emptyState(): HTMLElement {
    const mark = h('div', { class: 'agent-empty-mark', 'aria-hidden': 'true' });
    mark.innerHTML = icons.sparkle(28); // our own markup
    const hint = this.target.kind === 'ssh' ? setText(h('p', { class: 'agent-empty-hint' }), 'agent.emptyHintSsh', { host: this.target.host }) : null;
    return h(
      'div',
      { class: 'agent-empty' },
      mark,
      setText(h('p', { class: 'agent-empty-title' }), 'agent.emptyTitle'),
      setText(h('p', { class: 'agent-empty-hint' }), 'agent.emptyHint'),
      ...(hint ? [hint] : []),
    );
  }

  private createView(sessionId: string, ready: boolean): ConversationView {
    const transcript = new Transcript();
    const store = new Disposables();
    const status = h('span', { class: 'pane-status' });
    const killButton = h('button', { class: 'btn btn--sm pane-kill', type: 'button' });
    killButton.innerHTML = icons.power(14); // our own markup
    killButton.append(setText(h('span'), 'agent.stopAgent'));
    setText(killButton, 'agent.stopAgentHint', undefined, 'title');
    const view: ConversationView = {
      sessionId,
      transcript,
      pane: h('div', { class: 'agent-pane', 'data-session-id': sessionId, hidden: true }),
      bar: h('div', { class: 'pane-bar', hidden: true }),
      status,
      killButton,
      modelPicker: new ModelPicker({ cwd: this.cwd, target: this.target, onPick: (id) => this.onPaneModelPick(view, id) }),
      planEntries: [],
      planLive: false,
      planOpen: null,
      agentReady: ready,
      hasAgent: false,
      scrollTop: 0,
      modelId: this.composer.modelPicker.selectedModel(),
      turnStartedAt: null,
      pendingSummarySync: false,
      endLines: [],
      endTurnId: null,
      store,
    };
    view.bar.append(view.modelPicker.element, status, h('span', { class: 'composer-spacer' }), killButton);
    view.pane.append(view.bar, transcript.element, this.emptyState());
    void view.modelPicker.load();
    transcript.workspace = this.cwd;
    transcript.onOpenFile = (path) => this.onOpenFile?.(path);
    transcript.onRespondPermission = (requestId, outcome) => {
      agentApi.respondPermission(this.cwd, view.sessionId, requestId, outcome).catch((err) => {
        console.warn('permission answer failed', errorText(err));
      });
    };
    store.add(transcript);
    store.add(view.modelPicker);
    store.add(domListener(killButton, 'click', () => this.stopConversationAgent(view)));
    store.add(
      domListener(transcript.element, 'scroll', () => {
        view.scrollTop = transcript.element.scrollTop;
        if (view.scrollTop < NEAR_TOP_PX && view.sessionId !== FRESH_ID && view.agentReady) {
          this.sessions.dispatch(view.sessionId, { tag: 'ScrolledNearTop' });
        }
      }),
    );
    this.panes.append(view.pane);
    transcript.startClock();
    return view;
  }

  private disposeView(view: ConversationView): void {
    view.store.dispose();
    view.pane.remove();
  }

  private allViews(): ConversationView[] {
    return [this.fresh, ...this.views.values()];
  }

  private activeView(): ConversationView {
    return (this.activeSessionId && this.views.get(this.activeSessionId)) || this.fresh;
  }

  private viewFor(cwd: string, sessionId: string): ConversationView | null {
    if (cwd !== this.cwd) return null;
    return this.views.get(sessionId) ?? null;
  }

  // While a reopened view reads its cache tail, the agent's live events are
  // already in that tail (the native side stores the open text before it
  // reads): shown again they would stand before it, twice.
  private suppressed(sessionId: string): boolean {
    const view = this.views.get(sessionId);
    return (!!view && !view.agentReady) || replaySuppressed(this.sessions.get(sessionId));
  }

  // Events

  private onStatus(cwd: string, sessionId: string, status: string): void {
    const view = this.viewFor(cwd, sessionId);
    if (!view) return;
    if (status === 'running') view.hasAgent = true;
    else if (status === 'stopped' || status === 'error') {
      const rec = this.sessions.get(sessionId);
      if (rec?.process.tag !== 'swapping') view.hasAgent = false;
      // An agent stopped mid-turn: the native record holds that turn's end.
      if (rec && (rec.turn.tag === 'streaming' || rec.turn.tag === 'cancelling')) view.endTurnId = rec.turn.turnId;
      if (rec) this.sessions.dispatch(sessionId, { tag: 'AgentExited' });
      // A turn being recovered goes on for the user: its summary counts from their message.
      if (rec?.turn.tag !== 'recovering') view.turnStartedAt = null;
    }
    this.render();
  }

  private routeText(cwd: string, sessionId: string, role: 'agent' | 'user', text: string): void {
    const view = this.viewFor(cwd, sessionId);
    if (!view || this.suppressed(sessionId) || typeof text !== 'string') return;
    view.transcript.appendChunk(role, text);
  }

  private onToolCall(cwd: string, sessionId: string, payload: Record<string, unknown>, isUpdate: boolean): void {
    const view = this.viewFor(cwd, sessionId);
    if (!view || this.suppressed(sessionId)) return;
    if (isUpdate) view.transcript.updateToolCall(payload);
    else {
      view.transcript.renderToolCall(payload);
      this.sessions.dispatch(sessionId, { tag: 'ToolCallStarted' });
    }
  }

  private onPermission(cwd: string, sessionId: string, payload: Record<string, unknown>): void {
    const view = this.viewFor(cwd, sessionId);
    if (!view || replaySuppressed(this.sessions.get(sessionId))) return;
    const options = Array.isArray(payload.options) ? (payload.options as { optionId?: unknown; kind?: unknown }[]) : [];
    const allow = this.composer.autoApprove ? options.find((o) => typeof o?.kind === 'string' && o.kind.startsWith('allow')) : undefined;
    if (allow) {
      agentApi
        .respondPermission(this.cwd, sessionId, String(payload.requestId ?? ''), { kind: 'selected', optionId: String(allow.optionId) })
        .catch((err) => console.warn('permission answer failed', errorText(err)));
      return;
    }
    view.transcript.renderPermission(payload);
  }

  private onPlan(cwd: string, sessionId: string, entries: unknown): void {
    const view = this.viewFor(cwd, sessionId);
    if (!view) return;
    view.planEntries = planEntries(entries);
    const turn = this.sessions.get(sessionId)?.turn;
    // A plan of this turn's own replaces an earlier one, and the choice made on that one.
    if (!view.planLive) view.planOpen = null;
    view.planLive = !!turn && turn.tag !== 'idle';
    if (view === this.activeView()) this.render();
  }

  private onTurnDone(
    cwd: string,
    sessionId: string,
    m: { turnId: number; reason: string; detail: string | null; credits: number | null; durationMs: number | null },
  ): void {
    const view = this.viewFor(cwd, sessionId);
    if (!view) return;
    view.endTurnId = m.turnId;
    // What the end shows comes back from the machine as effects (paintTurn),
    // also when the end arrived before the prompt's acceptance.
    this.sessions.dispatch(sessionId, {
      tag: 'TurnDone',
      turnId: m.turnId,
      reason: m.reason,
      detail: m.detail ?? null,
      credits: typeof m.credits === 'number' ? m.credits : null,
      durationMs: typeof m.durationMs === 'number' ? m.durationMs : null,
    });
  }

  private paintTurn(sessionId: string, effect: PaintEffect): void {
    const view = this.views.get(sessionId);
    if (!view) return;
    const t = view.transcript;
    const lines = effectLines(effect, view.turnStartedAt, Date.now());
    for (const line of lines) {
      if (effect.kind === 'OfferResend') {
        const prompt = effect.prompt;
        t.addSystemWithAction(line.text, { label: 'agent.resend', handler: () => void this.submit(view, prompt) });
      } else if (line.kind === 'system') t.addSystem(line.text);
      else t.addNotice(line.text);
    }
    this.keepLines(view, lines);
    switch (effect.kind) {
      case 'Finalise':
        t.finalizeTurn();
        t.withdrawPermissions();
        break;
      case 'ShowPrompt':
        t.addUser(effect.prompt.text, effect.prompt.attachments, effect.prompt.mentions, effect.prompt.mcpNames);
        t.resetStreaming();
        view.turnStartedAt = Date.now();
        if (this.activeView() === view) t.scrollToBottom();
        break;
      case 'TurnEnded':
        this.planEnded(view);
        view.turnStartedAt = null;
        this.markRunning(view);
        if (view.pendingSummarySync) {
          view.pendingSummarySync = false;
          this.refreshSessions(true);
          this.tabs.setActive(this.activeSessionId);
        }
        break;
      default:
        break;
    }
  }

  /**
   * The lines a turn's end showed go to the record with that turn, all of one
   * end together (they are painted in one pass), so that the conversation
   * reopens with them in their place.
   */
  private keepLines(view: ConversationView, lines: RecordedLine[]): void {
    if (lines.length === 0 || view === this.fresh) return;
    const first = view.endLines.length === 0;
    view.endLines.push(...lines);
    if (!first) return;
    queueMicrotask(() => {
      const batch = view.endLines;
      const turnId = view.endTurnId;
      view.endLines = [];
      view.endTurnId = null;
      if (batch.length === 0 || this.disposed) return;
      agentApi.recordLines(this.cwd, view.sessionId, turnId, batch).catch((err) => console.warn('recording the turn lines failed', errorText(err)));
    });
  }

  private bringupFailed(sessionId: string, prompt: PromptRecord): void {
    const view = this.views.get(sessionId);
    if (!view) return;
    view.turnStartedAt = null;
    view.transcript.addSystemWithAction([{ key: 'agent.bringupFailed' }], {
      label: 'agent.resend',
      handler: () => void this.submit(view, prompt),
    });
  }

  // Sending

  private sendFromComposer(): void {
    const view = this.activeView();
    if (!view.agentReady || (view === this.fresh && this.startingFresh)) return;
    const rec = view === this.fresh ? undefined : this.sessions.get(view.sessionId);
    if (rec && rec.process.tag === 'swapping') return;
    const prompt = this.composer.composeFromInput();
    if (!prompt) return;
    if (rec && rec.turn.tag !== 'idle') {
      // The chip shows it queued; its bubble enters when it is sent, after the
      // answer it waits for (a bubble now would cut that answer in two).
      this.sessions.dispatch(view.sessionId, { tag: 'Send', prompt, mode: this.composer.busyMode });
      return;
    }
    void this.submit(view, prompt);
  }

  private async submit(view: ConversationView, prompt: PromptRecord): Promise<string | null> {
    while (view === this.fresh && this.freshStart) {
      await this.freshStart.catch(() => undefined);
      if (this.disposed) return null;
      view = this.fresh;
    }
    view.transcript.addUser(prompt.text, prompt.attachments, prompt.mentions, prompt.mcpNames);
    view.transcript.resetStreaming();
    view.turnStartedAt = Date.now();
    let id = view.sessionId;
    if (view === this.fresh) {
      this.startingFresh = true;
      this.render();
      let started: unknown;
      const starting = agentApi.start(this.cwd, []);
      this.freshStart = starting;
      try {
        started = await starting;
      } catch (err) {
        this.freshStart = null;
        if (this.disposed) return null;
        this.startingFresh = false;
        const text = errorText(err);
        view.transcript.addSystem(
          text.includes('kiro-credits-exhausted') ? [{ key: 'agent.creditsExhausted' }] : [{ key: 'agent.unreachable', params: { error: text } }],
        );
        view.turnStartedAt = null;
        this.render();
        return null;
      }
      this.freshStart = null;
      if (this.disposed) {
        agentApi.stop(this.cwd, String(started)).catch(() => undefined);
        return null;
      }
      this.startingFresh = false;
      id = String(started);
      this.promote(view, id, prompt);
      this.warm();
    }
    const rec = this.sessions.ensure(id);
    if (rec.process.tag !== 'ready') this.sessions.dispatch(id, { tag: 'MarkReady' });
    this.sessions.dispatch(id, { tag: 'Send', prompt, mode: this.composer.busyMode });
    this.markRunning(view);
    if (this.activeView() === view) view.transcript.scrollToBottom();
    return id;
  }

  private promote(view: ConversationView, id: string, prompt: PromptRecord): void {
    view.sessionId = id;
    view.pane.dataset.sessionId = id;
    this.views.set(id, view);
    view.modelId = this.composer.modelPicker.selectedModel();
    view.hasAgent = true;
    view.pendingSummarySync = true;
    this.fresh = this.createView(FRESH_ID, true);
    const entry: ConversationSummary = { sessionId: id, summary: promptSummary(prompt), relativeTime: '', messageCount: null };
    this.rawSessions = [entry, ...this.rawSessions.filter((s) => s.sessionId !== id)];
    cacheSessions(this.cwd, this.rawSessions);
    this.tabs.setSessions(withTitles(this.cwd, this.rawSessions));
    this.tabs.setReady(id, true);
    this.tabs.setRunning(id, true);
    this.activeSessionId = id;
    this.tabs.setActive(id);
    this.render();
    this.onSessionCreated?.(id);
  }

  private markRunning(view: ConversationView): void {
    if (view === this.fresh) return;
    const turn = this.sessions.get(view.sessionId)?.turn;
    this.tabs.setRunning(view.sessionId, !!turn && turn.tag !== 'idle');
  }

  // Public operations

  newConversation(): void {
    this.composer.clearAll();
    this.activeSessionId = null;
    this.tabs.setActive(null);
    this.render();
    this.refreshSessions();
  }

  seedPrompt(text: string, hiddenLabel?: string): void {
    if (!text || text.trim() === '') return;
    this.newConversation();
    if (hiddenLabel) this.composer.setPreamble({ text, label: hiddenLabel });
    else this.composer.setInput(text);
    this.composer.focus();
  }

  async sendComposed(text: string, outgoing: string): Promise<string | null> {
    this.newConversation();
    return this.submit(this.fresh, { text, outgoing, attachments: [], mentions: [], mcpNames: [], skillActive: false });
  }

  refreshSkills(): void {
    void this.composer.loadSkills();
  }

  /** Reopens a conversation: its own view when open, else a new one painted from the events cache. */
  async openSession(sessionId: string): Promise<void> {
    if (this.activeSessionId === sessionId) return;
    this.composer.setPreamble(null);
    const existing = this.views.get(sessionId);
    if (existing) {
      this.activate(sessionId);
      return;
    }
    const view = this.createView(sessionId, false);
    this.views.set(sessionId, view);
    this.activate(sessionId);
    let painted = false;
    try {
      const raw = await agentApi.readCachePage(this.cwd, sessionId, null, CACHE_TAIL_LIMIT);
      const page = asCachePage(raw);
      if (this.disposed || this.views.get(sessionId) !== view) return;
      view.agentReady = true;
      // A turn that still runs becomes this view's: Stop, the queue and its end
      // behave as for a turn sent from here, and its answer stays open for more.
      const turnId = (raw as { turnRunning?: unknown; turnId?: unknown } | null)?.turnId;
      if ((raw as { turnRunning?: unknown } | null)?.turnRunning === true && typeof turnId === 'number') {
        this.sessions.dispatch(sessionId, { tag: 'TurnAttached', turnId });
      }
      const turn = this.sessions.get(sessionId)?.turn;
      const running = turn?.tag === 'streaming' && turn.turnId === turnId;
      if (page.events.length > 0) {
        this.replayTail(view, page.events, running, (raw as { turnOpen?: unknown } | null)?.turnOpen === true);
        this.sessions.dispatch(sessionId, { tag: 'CacheTailLoaded', page });
        painted = true;
      }
      if (running) this.markRunning(view);
    } catch {
      if (this.disposed || this.views.get(sessionId) !== view) return;
      view.agentReady = true;
    }
    if (this.activeSessionId === sessionId) {
      this.render();
      if (painted) {
        // At the end from the first frame on, laid out once: in that frame.
        view.transcript.pinned = true;
        requestAnimationFrame(() => view.transcript.scrollToBottom());
        this.fillIfShort(view);
      }
    }
  }

  private activate(sessionId: string | null): void {
    const old = this.activeView();
    old.scrollTop = old.transcript.element.scrollTop;
    this.activeSessionId = sessionId;
    this.tabs.setActive(sessionId);
    this.render();
    const v = this.activeView();
    v.transcript.element.scrollTop = v.scrollTop;
  }

  /** `running`: a turn still streams; its answer goes on in the last bubble, which its end closes. */
  private replayTail(view: ConversationView, events: unknown[], running: boolean, openBefore: boolean): void {
    const plan = view.transcript.paintReplay(replayEntries(events, { newest: true, running, openBefore }), running);
    if (plan) {
      view.planEntries = plan;
      view.planLive = running;
    }
  }

  private paintCachePage(sessionId: string, page: CachePage): void {
    const view = this.views.get(sessionId);
    if (!view || page.events.length === 0) return;
    const el = view.transcript.element;
    const fragment = view.transcript.renderHistoryPage(page.events);
    const before = el.scrollHeight;
    const top = el.scrollTop;
    el.prepend(fragment);
    if (view === this.activeView()) el.scrollTop = top + (el.scrollHeight - before);
    this.fillIfShort(view);
  }

  // A log too short to scroll gets no scroll event: it asks for older pages
  // itself until it can scroll or nothing older is left.
  private fillIfShort(view: ConversationView): void {
    requestAnimationFrame(() => {
      if (this.disposed || view !== this.activeView() || !this.views.has(view.sessionId)) return;
      const el = view.transcript.element;
      if (el.scrollHeight <= el.clientHeight + NEAR_TOP_PX) this.sessions.dispatch(view.sessionId, { tag: 'ScrolledNearTop' });
    });
  }

  private stopConversationAgent(view: ConversationView): void {
    if (view === this.fresh) return;
    const rec = this.sessions.get(view.sessionId);
    view.turnStartedAt = null;
    view.hasAgent = false;
    this.planEnded(view);
    this.sessions.delete(view.sessionId);
    view.transcript.finalizeTurn();
    view.transcript.withdrawPermissions();
    if (rec && rec.turn.tag !== 'idle') view.transcript.addSystem([{ key: 'agent.turnStopped' }]);
    // A follow-up that waited for the stopped turn is not lost: offered back.
    const pending = rec?.pending;
    if (pending) {
      const { mode: _mode, shown: _shown, ...prompt } = pending;
      view.transcript.addSystemWithAction([{ key: 'agent.pendingKept', params: { text: pendingSnippet(prompt.text) } }], {
        label: 'agent.resend',
        handler: () => void this.submit(view, prompt),
      });
    }
    this.tabs.setRunning(view.sessionId, false);
    this.tabs.setReady(view.sessionId, false);
    this.render();
    agentApi.stop(this.cwd, view.sessionId).catch(() => undefined);
  }

  private onPaneModelPick(view: ConversationView, id: string): void {
    if (view === this.fresh || !view.hasAgent) return;
    const rec = this.sessions.get(view.sessionId);
    if (id !== (rec?.modelId ?? view.modelId)) this.sessions.dispatch(view.sessionId, { tag: 'RequestModelSwap', toModelId: id });
  }

  private closeConversation(id: string): void {
    const view = this.views.get(id);
    if (view) {
      view.transcript.stopClock();
      this.views.delete(id);
      this.disposeView(view);
    }
    this.sessions.delete(id);
    agentApi.stop(this.cwd, id).catch(() => undefined);
    agentApi.discardWarm(this.cwd).catch(() => undefined);
    const wasActive = this.tabs.close(id);
    if (wasActive || this.activeSessionId === id) {
      this.activeSessionId = null;
      this.newConversation();
    } else this.render();
  }

  private rename(id: string, name: string): void {
    setCustomTitle(this.cwd, id, name);
    this.tabs.setSessions(withTitles(this.cwd, this.rawSessions));
  }

  // Conversation list

  refreshSessions(force = false): void {
    if (this.rawSessions.length === 0) {
      const cached = cachedSessions(this.cwd);
      if (cached && cached.length > 0) {
        this.rawSessions = cached;
        this.tabs.setSessions(withTitles(this.cwd, cached));
      }
    }
    if (this.sessionsLoaded && !force) return;
    this.sessionsLoaded = true;
    agentApi.listSessions(this.cwd, this.target).then(
      (answer) => {
        if (this.disposed) return;
        const list = asSummaries(answer);
        if (list.length === 0 && this.rawSessions.length > 0) return;
        this.rawSessions = list;
        cacheSessions(this.cwd, list);
        this.tabs.setSessions(withTitles(this.cwd, list));
      },
      (err) => console.warn(`effect listSessions failed: ${errorText(err)}`),
    );
  }

  // Error strip

  private addError(text: string, key?: TextKey, params?: Record<string, string>): void {
    const label = h('span', { class: 'agent-error-text' });
    if (key) setText(label, key, params);
    else label.textContent = text;
    const dismiss = h('button', { class: 'icon-btn', type: 'button' });
    dismiss.innerHTML = icons.x(14); // our own markup
    setText(dismiss, 'agent.dismiss', undefined, 'aria-label');
    setText(dismiss, 'agent.dismiss', undefined, 'title');
    const row = h('div', { class: 'agent-error' }, label, dismiss);
    dismiss.addEventListener('click', () => {
      row.remove();
      this.errorStrip.hidden = this.errorStrip.childElementCount === 0;
    });
    this.errorStrip.append(row);
    this.errorStrip.hidden = false;
  }

  // Rendering

  private render(): void {
    if (this.disposed) return;
    const view = this.activeView();
    const rec = view === this.fresh ? undefined : this.sessions.get(view.sessionId);
    for (const v of this.allViews()) v.pane.hidden = v !== view;
    const swapping = rec?.process.tag === 'swapping';
    for (const v of this.views.values()) {
      const r = this.sessions.get(v.sessionId);
      const sw = r?.process.tag === 'swapping';
      v.bar.hidden = !v.hasAgent;
      v.pane.classList.toggle('is-changing', sw);
      if (sw) setText(v.status, 'agent.switchingModel');
      else v.status.textContent = '';
      v.modelPicker.setSelected(r?.modelId ?? v.modelId);
      v.modelPicker.setDisabled((!!r && r.turn.tag !== 'idle') || sw);
      v.killButton.disabled = sw;
    }
    const busy = !!rec && rec.turn.tag !== 'idle';
    const starting = view === this.fresh && this.startingFresh;
    this.composer.setState({
      ready: view.agentReady,
      busy,
      starting,
      cancelling: rec?.turn.tag === 'cancelling',
      swapping,
      hasAgent: view.hasAgent,
      fresh: view === this.fresh,
      pending: rec?.pending ?? null,
    });
    this.renderPlan(view);
    if (view !== this.fresh) this.tabs.setRunning(view.sessionId, busy);
  }

  /** Open while the turn that sent it runs, folded once that turn is over; the user's click overrides either until the turn ends. */
  private planIsOpen(view: ConversationView): boolean {
    const rec = view === this.fresh ? undefined : this.sessions.get(view.sessionId);
    const running = !!rec && rec.turn.tag !== 'idle';
    return view.planOpen ?? (view.planLive && running);
  }

  /** The turn is over (the store paints its end after it has rendered the new state). */
  private planEnded(view: ConversationView): void {
    view.planLive = false;
    view.planOpen = null;
    if (view === this.activeView()) this.renderPlan(view);
  }

  private renderPlan(view: ConversationView): void {
    const entries = view.planEntries;
    this.planRegion.hidden = entries.length === 0;
    const open = this.planIsOpen(view);
    this.planRegion.classList.toggle('is-folded', !open);
    this.planHead.setAttribute('aria-expanded', String(open));
    this.planList.hidden = !open;
    // The same head across renders, so that it keeps the focus a click gave it.
    if (this.planShown === entries) return;
    this.planShown = entries;
    this.planList.replaceChildren(...entries.map((e) => h('li', { class: 'plan-entry', 'data-status': e.status }, e.content)));
  }
}
