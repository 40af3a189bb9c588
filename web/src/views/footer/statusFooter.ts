// The status footer: credit meters, live agents, zoom and the version.

import { Disposables } from '../../base/disposables';
import { h } from '../../base/dom';
import { facility } from '../../base/ipc';
import { loadJson, saveJson } from '../../base/storage';
import type { ActiveAgentsStore } from '../../models/activeAgents';
import { agentApi } from '../../models/commands';
import { addonMeter, usageMeter, type MeterView } from '../../models/credits';
import { onLanguageChange, translate } from '../../models/i18n';
import { PREF_KEYS } from '../../models/preferences';
import { formatZoom, zoom, zoomInDisabled, zoomOutDisabled } from '../../models/zoom';
import { icons } from '../icons';

export const CREDITS_REFRESH_MS = 10 * 60 * 1000;

interface Meter {
  root: HTMLElement;
  label: HTMLElement;
  bar: HTMLElement;
  fill: HTMLElement;
  figures: HTMLElement;
}

function meter(kind: string): Meter {
  const label = h('span', { class: 'meter-label' });
  const fill = h('span', { class: 'meter-fill' });
  const bar = h('span', { class: 'meter-bar', role: 'progressbar', 'aria-valuemin': 0, 'aria-valuemax': 100 }, fill);
  const figures = h('span', { class: 'meter-figures' });
  const root = h('div', { class: `meter meter--${kind}` }, label, bar, figures);
  return { root, label, bar, fill, figures };
}

function paint(m: Meter, v: MeterView): void {
  m.root.hidden = v.hidden;
  m.figures.textContent = v.figures;
  m.root.title = v.tooltip;
  if (v.percent === null) {
    m.bar.hidden = true;
    m.root.removeAttribute('data-level');
  } else {
    m.bar.hidden = false;
    m.fill.style.width = `${v.percent}%`;
    m.bar.setAttribute('aria-valuenow', String(Math.round(v.percent)));
    if (v.level) m.root.setAttribute('data-level', v.level);
    else m.root.removeAttribute('data-level');
  }
}

export class CreditMeters {
  readonly element: HTMLDivElement;
  private readonly usage = meter('usage');
  private readonly addon = meter('addon');
  private timer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly refreshMs = CREDITS_REFRESH_MS) {
    this.element = h('div', { class: 'meters' }, this.usage.root, this.addon.root);
    this.addon.root.hidden = true;
    this.usage.bar.hidden = true;
    this.applyI18n();
  }

  start(): void {
    const cached = loadJson<unknown>(PREF_KEYS.credits, null) as { usage?: unknown; addon?: unknown } | null;
    if (cached && typeof cached === 'object') {
      if (cached.usage) paint(this.usage, usageMeter(cached.usage));
      if (cached.addon) paint(this.addon, addonMeter(cached.addon));
    }
    void this.refreshUsage();
    void this.refreshAddon();
    this.timer = setInterval(() => {
      if (document.visibilityState === 'hidden') return;
      void this.refreshUsage();
      void this.refreshAddon();
    }, this.refreshMs);
  }

  stop(): void {
    if (this.timer !== null) clearInterval(this.timer);
    this.timer = null;
  }

  private cache(key: 'usage' | 'addon', record: unknown): void {
    const stored = loadJson<unknown>(PREF_KEYS.credits, {});
    const base = stored && typeof stored === 'object' && !Array.isArray(stored) ? (stored as Record<string, unknown>) : {};
    saveJson(PREF_KEYS.credits, { ...base, [key]: record });
  }

  async refreshUsage(): Promise<void> {
    let record: unknown = null;
    try {
      record = await agentApi.usage();
    } catch {
      record = null;
    }
    if (record && typeof record === 'object') {
      paint(this.usage, usageMeter(record));
      this.cache('usage', record);
    } else {
      paint(this.usage, usageMeter(null));
    }
  }

  async refreshAddon(): Promise<void> {
    let record: unknown = null;
    try {
      record = await agentApi.addonCredits();
    } catch {
      record = null;
    }
    const v = addonMeter(record);
    paint(this.addon, v);
    if (!v.hidden) this.cache('addon', record);
  }

  applyI18n(): void {
    this.usage.label.textContent = translate('composer.kiroCredits');
    this.addon.label.textContent = translate('composer.addonCredits');
  }
}

export interface StatusFooterOptions {
  agents: ActiveAgentsStore;
  creditsRefreshMs?: number;
}

export class StatusFooter {
  readonly element: HTMLElement;
  private readonly store = new Disposables();
  private readonly meters: CreditMeters;
  private readonly agentsEl: HTMLElement;
  private readonly agentsCount: HTMLElement;
  private readonly zoomOut: HTMLButtonElement;
  private readonly zoomIn: HTMLButtonElement;
  private readonly zoomLevel: HTMLButtonElement;
  private readonly zoomGroup: HTMLElement;
  private readonly version: HTMLElement;
  private total = 0;

  constructor(options: StatusFooterOptions) {
    this.meters = new CreditMeters(options.creditsRefreshMs);
    const bolt = h('span', {});
    bolt.innerHTML = icons.zap(12);
    this.agentsCount = h('span', {});
    this.agentsEl = h('div', { class: 'footer-agents', hidden: true, role: 'status' }, bolt, this.agentsCount);
    this.zoomOut = h('button', { class: 'icon-btn icon-btn--sm', type: 'button' });
    this.zoomOut.innerHTML = icons.minus(12);
    this.zoomIn = h('button', { class: 'icon-btn icon-btn--sm', type: 'button' });
    this.zoomIn.innerHTML = icons.plus(12);
    this.zoomLevel = h('button', { class: 'footer-zoom-level', type: 'button' });
    this.zoomOut.addEventListener('click', () => zoom.zoomOut());
    this.zoomIn.addEventListener('click', () => zoom.zoomIn());
    this.zoomLevel.addEventListener('click', () => zoom.reset());
    this.zoomGroup = h('div', { class: 'footer-zoom', role: 'group' }, this.zoomOut, this.zoomLevel, this.zoomIn);
    this.version = h('span', { class: 'footer-version' });
    this.element = h(
      'footer',
      { class: 'status-footer' },
      this.meters.element,
      h('span', { class: 'spacer' }),
      this.agentsEl,
      this.zoomGroup,
      this.version,
    );
    this.store.add(() => this.meters.stop());
    this.store.add(() => this.element.remove());
    this.store.add(options.agents.subscribe((s) => {
      this.total = s.total;
      this.renderAgents();
    }));
    this.store.add(zoom.subscribe(() => this.renderZoom()));
    this.store.add(onLanguageChange(() => this.relabel()));
    this.relabel();
    this.meters.start();
    facility('plugin:app|version', {}).then(
      (v) => {
        this.version.textContent = typeof v === 'string' && v !== '' ? `v${v}` : '';
      },
      () => {
        this.version.textContent = '';
      },
    );
  }

  private renderAgents(): void {
    this.agentsEl.hidden = this.total <= 0;
    this.agentsCount.textContent = String(this.total);
    const label = translate('footer.activeAgents', { n: this.total });
    this.agentsEl.title = label;
    this.agentsEl.setAttribute('aria-label', label);
  }

  private renderZoom(): void {
    const f = zoom.get();
    this.zoomLevel.textContent = formatZoom(f);
    this.zoomOut.disabled = zoomOutDisabled(f);
    this.zoomIn.disabled = zoomInDisabled(f);
  }

  private relabel(): void {
    this.meters.applyI18n();
    this.zoomGroup.setAttribute('aria-label', translate('zoom.level'));
    this.zoomOut.title = translate('zoom.out');
    this.zoomOut.setAttribute('aria-label', translate('zoom.out'));
    this.zoomIn.title = translate('zoom.in');
    this.zoomIn.setAttribute('aria-label', translate('zoom.in'));
    this.zoomLevel.title = translate('zoom.reset');
    this.renderAgents();
    this.renderZoom();
  }

  dispose(): void {
    this.store.dispose();
  }
}
