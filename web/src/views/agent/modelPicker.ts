// A model menu: one in the composer (the folder's choice, before an agent
// runs) and one in each conversation's bar (swaps the live session's model).

import { Disposables, domListener } from '../../base/disposables';
import { h } from '../../base/dom';
import { agentApi } from '../../models/commands';
import {
  CATALOG_FRESH_MS,
  asModels,
  isAutoModel,
  loadCatalog,
  modelDisplayName,
  modelRate,
  saveCatalog,
  shownModels,
  type ModelInfo,
} from '../../models/agent/compose';
import { icons } from '../icons';
import { setText } from './liveText';
import type { Target } from '../../models/targets';

// One catalog fetch per page load, shared by every picker.
let fetchState: 'none' | 'running' | 'done' = 'none';
let fetchRun: Promise<void> | null = null;

export function resetModelCatalogForTests(): void {
  fetchState = 'none';
  fetchRun = null;
}

function fetchCatalog(cwd: string, target: Target): Promise<void> {
  if (fetchState !== 'none') return fetchRun ?? Promise.resolve();
  const cached = loadCatalog();
  if (cached.models.length >= 2 && Date.now() - cached.fetchedAt < CATALOG_FRESH_MS) {
    fetchState = 'done';
    return Promise.resolve();
  }
  fetchState = 'running';
  fetchRun = agentApi
    .listModels(cwd, target)
    .then((answer) => {
      const a = (answer ?? {}) as { models?: unknown; defaultId?: unknown };
      const models = asModels(a.models);
      if (models.length >= 2) {
        saveCatalog({ models, defaultId: typeof a.defaultId === 'string' ? a.defaultId : null, fetchedAt: Date.now() });
      }
    })
    .catch(() => undefined)
    .finally(() => {
      fetchState = 'done';
    });
  return fetchRun;
}

export interface ModelPickerOptions {
  cwd: string;
  target: Target;
  onPick: (id: string) => void;
}

export class ModelPicker {
  readonly element: HTMLDivElement;
  private readonly store = new Disposables();
  private readonly trigger: HTMLButtonElement;
  private readonly menu: HTMLDivElement;
  private models: ModelInfo[] = [];
  private selected: string | null = null;
  private defaultId: string | null = null;
  private disabled = false;

  constructor(private readonly opts: ModelPickerOptions) {
    this.trigger = h('button', { class: 'model-trigger', type: 'button', 'aria-haspopup': 'listbox', 'aria-expanded': 'false' });
    setText(this.trigger, 'composer.modelLabel', undefined, 'aria-label');
    this.menu = h('div', { class: 'model-menu', role: 'listbox', hidden: true });
    this.element = h('div', { class: 'model-picker', hidden: true }, this.trigger, this.menu);
    this.store.add(domListener(this.trigger, 'click', () => (this.menu.hidden ? this.open() : this.close())));
    this.store.add(
      domListener(document, 'mousedown', (ev) => {
        if (!this.menu.hidden && !this.element.contains(ev.target as Node)) this.close();
      }),
    );
    this.store.add(
      domListener(this.element, 'keydown', (ev) => {
        if (ev.key === 'Escape' && !this.menu.hidden) {
          ev.stopPropagation();
          this.close();
          this.trigger.focus();
        }
      }),
    );
    this.store.add(() => this.element.remove());
  }

  /** Paints from the cached catalog now and again once the page's one fetch ends. */
  load(): Promise<void> {
    this.paint();
    return fetchCatalog(this.opts.cwd, this.opts.target).then(() => {
      if (!this.store.disposed) this.paint();
    });
  }

  /** The shown selection: the chosen id when listed, else the first model. */
  selectedModel(): string | null {
    const shown = this.models;
    const pick = this.selected ?? this.defaultId;
    if (pick && shown.some((m) => m.id === pick)) return pick;
    return shown[0]?.id ?? pick;
  }

  setSelected(id: string | null): void {
    this.selected = id;
    this.paint();
  }

  setDisabled(disabled: boolean): void {
    this.disabled = disabled;
    this.trigger.disabled = disabled;
    if (disabled) this.close();
  }

  private paint(): void {
    const catalog = loadCatalog();
    this.models = shownModels(catalog.models);
    this.defaultId = catalog.defaultId;
    this.element.hidden = this.models.length === 0;
    const current = this.models.find((m) => m.id === this.selectedModel());
    this.trigger.replaceChildren();
    if (current) this.trigger.append(this.modelRow(current, 'model-trigger-label'));
    const chevron = h('span', { class: 'model-trigger-chevron' });
    chevron.innerHTML = icons.chevronDown(12); // our own markup
    this.trigger.append(chevron);
    if (!this.menu.hidden) this.fillMenu();
  }

  private modelRow(m: ModelInfo, cls: string): HTMLElement {
    const row = h('span', { class: cls });
    const icon = h('span', { class: 'model-icon' });
    icon.innerHTML = isAutoModel(m) ? icons.zap(12) : icons.sparkle(12); // our own markup
    row.append(icon, h('span', { class: 'model-name' }, modelDisplayName(m)));
    const rate = modelRate(m);
    if (rate !== null) row.append(h('span', { class: 'model-rate' }, `${rate}x`));
    return row;
  }

  private fillMenu(): void {
    const selected = this.selectedModel();
    this.menu.replaceChildren(
      ...this.models.map((m) => {
        const item = h('button', {
          class: m.id === selected ? 'model-option is-selected' : 'model-option',
          type: 'button',
          role: 'option',
          'aria-selected': m.id === selected ? 'true' : 'false',
          'data-model-id': m.id,
          title: m.description || null,
        });
        item.append(this.modelRow(m, 'model-option-label'));
        item.addEventListener('click', () => {
          this.close();
          if (m.id !== this.selectedModel()) this.opts.onPick(m.id);
        });
        return item;
      }),
    );
  }

  open(): void {
    if (this.disabled) return;
    this.fillMenu();
    this.menu.hidden = false;
    this.trigger.setAttribute('aria-expanded', 'true');
    this.menu.querySelector<HTMLElement>('.is-selected, .model-option')?.focus();
  }

  close(): void {
    this.menu.hidden = true;
    this.trigger.setAttribute('aria-expanded', 'false');
  }

  dispose(): void {
    this.store.dispose();
  }
}
