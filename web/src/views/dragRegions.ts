// Elements marked with data-drag-region move the window: a primary press
// starts a move, a double press toggles maximise. A mark counts only for
// presses directly on the marked element, so buttons, links and fields inside
// a drag region keep working; the value "false" blocks it.

import { facility } from '../base/ipc';

export const DRAG_ATTR = 'data-drag-region';

/** Whether a press on this element should move the window. */
export function startsDrag(target: Element): boolean {
  const mark = target.getAttribute(DRAG_ATTR);
  return mark !== null && mark !== 'false';
}

export function installDragRegions(doc: Document = document): () => void {
  const onDown = (ev: MouseEvent) => {
    if (ev.button !== 0 || !(ev.target instanceof Element) || !startsDrag(ev.target)) return;
    ev.preventDefault();
    const op = ev.detail === 2 ? 'plugin:window|toggle_maximize' : 'plugin:window|start_dragging';
    facility(op, {}).catch(() => undefined);
  };
  doc.addEventListener('mousedown', onDown);
  return () => doc.removeEventListener('mousedown', onDown);
}
