// The export button of a project preview: a small menu of formats, the save
// dialog, the native export command and a status line. One control per
// workbench; a rebuilt preview only replaces its button and status line, so
// an export already running still reports into the current preview.

import { h } from '../../base/dom';
import { errorText, facility } from '../../base/ipc';
import { docsApi, fsApi } from '../../models/commands';
import { translate } from '../../models/i18n';
import { deckExportDocuments, posterExportDocument, savedName, type DeckExportMode } from '../../models/projects/exportDocs';
import { projectPaths, PROJECT_KINDS } from '../../models/projects/projects';
import type { ProjectKindKey } from '../../models/projects/style';
import type { Target } from '../../models/targets';
import { icons } from '../icons';

type Tone = 'info' | 'success' | 'danger';

interface Choice {
  label: string;
  hint: string;
  ext: 'pptx' | 'pdf' | 'png';
  filter: string;
  prepare: (index: string) => string[] | string | null;
  run: (workspace: string, docs: string[] | string, title: string, savePath: string) => Promise<unknown>;
  progress: (docs: string[] | string) => string;
}

function choicesFor(kind: ProjectKindKey): Choice[] {
  if (kind === 'slides') {
    const deck = (mode: DeckExportMode) => (index: string) => {
      const docs = deckExportDocuments(index, mode);
      return docs.length ? docs : null;
    };
    const count = (docs: string[] | string) => ({ count: Array.isArray(docs) ? docs.length : 1 });
    return [
      { label: 'slides.exportImage', hint: 'slides.exportImageHint', ext: 'pptx', filter: 'PowerPoint', prepare: deck('image'),
        run: (w, d, t, p) => docsApi.exportSlidesPptx(w, d as string[], t, p), progress: (d) => translate('slides.exporting', count(d)) },
      { label: 'slides.exportEditable', hint: 'slides.exportEditableHint', ext: 'pptx', filter: 'PowerPoint', prepare: deck('editable'),
        run: (w, d, t, p) => docsApi.exportSlidesPptx(w, d as string[], t, p), progress: (d) => translate('slides.exporting', count(d)) },
      { label: 'slides.exportPdf', hint: 'slides.exportPdfHint', ext: 'pdf', filter: 'PDF', prepare: deck('image'),
        run: (w, d, t, p) => docsApi.exportSlidesPdf(w, d as string[], t, p), progress: (d) => translate('slides.exportingPdf', count(d)) },
    ];
  }
  return [
    { label: 'poster.exportPng', hint: 'poster.exportPngHint', ext: 'png', filter: 'PNG', prepare: posterExportDocument,
      run: (w, d, t, p) => docsApi.exportPosterPng(w, d as string, t, p), progress: () => translate('poster.exporting') },
    { label: 'poster.exportPdf', hint: 'poster.exportPdfHint', ext: 'pdf', filter: 'PDF', prepare: posterExportDocument,
      run: (w, d, t, p) => docsApi.exportPosterPdf(w, d as string, t, p), progress: () => translate('poster.exporting') },
  ];
}

export interface ExportControlOptions {
  kind: ProjectKindKey;
  workspace: string;
  target: Target;
  getProject: () => string | null;
  beforeExport: () => Promise<void>;
  /** The save dialog; the platform's by default. */
  askSavePath?: (defaultName: string, filter: string, ext: string) => Promise<string | null>;
}

async function platformSavePath(defaultName: string, filter: string, ext: string): Promise<string | null> {
  try {
    const r = await facility('plugin:dialog|save', { title: null, defaultPath: defaultName, filters: [{ name: filter, extensions: [ext] }] });
    return typeof r === 'string' && r !== '' ? r : null;
  } catch {
    return null;
  }
}

export class ExportControl {
  exporting = false;
  private button: HTMLButtonElement | null = null;
  private status: HTMLElement | null = null;
  private closeMenu: (() => void) | null = null;
  private readonly prefix: ProjectKindKey;

  constructor(private readonly o: ExportControlOptions) {
    this.prefix = o.kind;
  }

  buildControl(): HTMLElement {
    this.closeMenu?.();
    const p = this.prefix;
    const button = h('button', { class: `btn btn--sm ${p}-export-btn project-export-btn`, type: 'button', 'aria-haspopup': 'menu', 'aria-expanded': 'false' });
    button.innerHTML = icons.download(16);
    button.append(h('span', {}, translate(`${p}.export`)));
    const chevron = h('span', { class: 'project-export-chevron', 'aria-hidden': 'true' });
    chevron.innerHTML = icons.chevronDown(12);
    button.append(chevron);
    button.disabled = this.exporting;
    const menu = h('div', { class: `${p}-export-menu project-export-menu`, role: 'menu', hidden: true });
    for (const choice of choicesFor(this.o.kind)) {
      const item = h(
        'button',
        { class: 'menu-item project-export-item', type: 'button', role: 'menuitem', 'data-ext': choice.ext },
        h('span', { class: 'project-export-label' }, translate(choice.label)),
        h('span', { class: 'project-export-hint' }, translate(choice.hint)),
      );
      item.addEventListener('click', (ev) => {
        ev.stopPropagation();
        this.closeMenu?.();
        void this.run(choice);
      });
      menu.append(item);
    }
    menu.addEventListener('click', (ev) => ev.stopPropagation());
    const wrap = h('div', { class: 'project-export-wrap' }, button, menu);
    button.addEventListener('click', (ev) => {
      ev.stopPropagation();
      if (!menu.hidden) {
        this.closeMenu?.();
        return;
      }
      menu.hidden = false;
      button.setAttribute('aria-expanded', 'true');
      const onDoc = () => this.closeMenu?.();
      const timer = setTimeout(() => document.addEventListener('click', onDoc), 0);
      this.closeMenu = () => {
        clearTimeout(timer);
        document.removeEventListener('click', onDoc);
        menu.hidden = true;
        button.setAttribute('aria-expanded', 'false');
        this.closeMenu = null;
      };
      (menu.querySelector('.menu-item') as HTMLElement | null)?.focus();
    });
    menu.addEventListener('keydown', (ev) => {
      const items = [...menu.querySelectorAll<HTMLElement>('.menu-item')];
      const at = items.indexOf(document.activeElement as HTMLElement);
      if (ev.key === 'Escape') {
        this.closeMenu?.();
        button.focus();
      } else if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
        ev.preventDefault();
        items[(at + (ev.key === 'ArrowDown' ? 1 : items.length - 1)) % items.length]?.focus();
      }
    });
    this.button = button;
    return wrap;
  }

  buildStatus(): HTMLElement {
    this.status = h('div', { class: `${this.prefix}-export-status notice project-export-status`, role: 'status', hidden: true });
    return this.status;
  }

  reset(): void {
    this.closeMenu?.();
    this.button = null;
    this.status = null;
  }

  private show(tone: Tone, text: string, spinner = false): void {
    const s = this.status;
    if (!s) return;
    s.className = `${this.prefix}-export-status notice notice--${tone} project-export-status`;
    s.replaceChildren(...(spinner ? [h('span', { class: 'spinner spinner--sm' })] : []), h('span', {}, text));
    s.hidden = false;
  }

  private setBusy(busy: boolean): void {
    this.exporting = busy;
    if (this.button) this.button.disabled = busy;
  }

  private async run(choice: Choice): Promise<void> {
    const project = this.o.getProject();
    if (!project || this.exporting) return;
    // Set at once so a second choice during the flush or the dialog is ignored too.
    this.setBusy(true);
    try {
      await this.o.beforeExport();
      let index: string;
      try {
        index = (await fsApi.readTextFile(projectPaths(PROJECT_KINDS[this.o.kind], this.o.workspace, project).index, this.o.target)) as string;
      } catch (err) {
        this.show('danger', translate(`${this.prefix}.exportError`, { error: errorText(err) }));
        return;
      }
      const docs = choice.prepare(index);
      if (!docs) {
        this.show('danger', translate(`${this.prefix}.exportEmpty`));
        return;
      }
      const savePath = await (this.o.askSavePath ?? platformSavePath)(`${project}.${choice.ext}`, choice.filter, choice.ext);
      if (!savePath) return;
      this.show('info', choice.progress(docs), true);
      try {
        await choice.run(this.o.workspace, docs, project, savePath);
        this.show('success', translate(`${this.prefix}.exportSaved`, { name: savedName(savePath) }));
      } catch (err) {
        this.show('danger', translate(`${this.prefix}.exportError`, { error: errorText(err) }));
      }
    } finally {
      this.setBusy(false);
    }
  }
}
