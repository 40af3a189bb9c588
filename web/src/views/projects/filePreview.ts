// A read-only look at a workspace file over the project stage, opened from
// the file tree: rendered by the workbench viewers when they can, otherwise
// in a read-only code editor made on first use.

import { h } from '../../base/dom';
import { errorText } from '../../base/ipc';
import { translate } from '../../models/i18n';
import type { Target } from '../../models/targets';
import { lastSegment, viewerKind } from '../../models/workspaceFiles';
import { FileEditor } from '../editor/fileEditor';
import { icons } from '../icons';
import { clearViewer, openViewer } from '../viewers/viewers';

export const SECOND_LAYOUT_MS = 50;

export class ProjectFilePreview {
  readonly element: HTMLElement;
  path: string | null = null;
  private readonly nameEl: HTMLElement;
  private readonly backLabel: HTMLElement;
  private readonly editorArea: HTMLElement;
  private readonly renderedArea: HTMLElement;
  private readonly errorArea: HTMLElement;
  private editor: FileEditor | null = null;
  private seq = 0;
  private timer: ReturnType<typeof setTimeout> | null = null;

  constructor(
    private readonly workspace: string,
    private readonly target: Target,
    private readonly closeKey: string,
    private readonly onClose: () => void,
  ) {
    const back = h('button', { class: 'btn btn--ghost btn--sm project-file-back', type: 'button' });
    back.innerHTML = icons.chevronDown(16);
    this.backLabel = h('span', {}, translate(closeKey));
    back.append(this.backLabel);
    back.addEventListener('click', () => this.onClose());
    this.nameEl = h('span', { class: 'project-file-name ellipsis' });
    this.editorArea = h('div', { class: 'project-file-editor', hidden: true });
    this.renderedArea = h('div', { class: 'project-file-rendered preview-host', hidden: true });
    this.errorArea = h('div', { class: 'notice notice--danger project-file-error', role: 'alert', hidden: true });
    this.element = h(
      'div',
      { class: 'project-file-preview', hidden: true },
      h('div', { class: 'project-file-bar' }, back, this.nameEl),
      h('div', { class: 'project-file-body' }, this.editorArea, this.renderedArea, this.errorArea),
    );
  }

  async open(path: string): Promise<void> {
    const seq = ++this.seq;
    this.path = path;
    this.element.hidden = false;
    this.nameEl.textContent = lastSegment(path);
    this.nameEl.title = path;
    this.errorArea.hidden = true;
    clearViewer(this.renderedArea);
    try {
      if (viewerKind(path)) {
        this.editorArea.hidden = true;
        this.renderedArea.hidden = false;
        await openViewer(this.renderedArea, path, this.workspace, this.target);
      } else {
        this.renderedArea.hidden = true;
        this.editorArea.hidden = false;
        this.editor ??= new FileEditor(this.editorArea, this.target);
        await this.editor.open(path, true, translate('viewer.readOnlyHint'));
        if (seq !== this.seq) return;
        requestAnimationFrame(() => this.layout());
        if (this.timer) clearTimeout(this.timer);
        this.timer = setTimeout(() => this.layout(), SECOND_LAYOUT_MS);
      }
    } catch (err) {
      if (seq !== this.seq) return;
      this.editorArea.hidden = true;
      this.renderedArea.hidden = true;
      this.errorArea.hidden = false;
      this.errorArea.textContent = translate('toolbar.openError', { error: errorText(err) });
    }
  }

  layout(): void {
    if (!this.editor || this.editorArea.hidden) return;
    const r = this.editorArea.getBoundingClientRect();
    this.editor.layout(r.width > 0 && r.height > 0 ? { width: r.width, height: r.height } : undefined);
  }

  close(): void {
    this.seq++;
    this.path = null;
    this.element.hidden = true;
    clearViewer(this.renderedArea);
    this.editor?.clearView();
  }

  applyI18n(): void {
    this.backLabel.textContent = translate(this.closeKey);
  }

  dispose(): void {
    this.close();
    if (this.timer) clearTimeout(this.timer);
    this.editor?.dispose();
    this.editor = null;
    this.element.remove();
  }
}
