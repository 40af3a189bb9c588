import { describe, expect, it } from 'vitest';
import { ExportControl } from '../../src/views/projects/exportControl';
import { ipc } from '../fakeIpc';

const slide = (n: number) => `<section class="slide" data-sid="s${n}"><b data-countup="9000">0</b></section>`;
const deck = (count: number) => `<!doctype html><html><head></head><body data-deck>${Array.from({ length: count }, (_, i) => slide(i)).join('')}</body></html>`;

function setup(index: string | Error, savePath: string | null) {
  ipc().on('read_text_file', () => {
    if (index instanceof Error) throw index;
    return index;
  });
  const asked: string[] = [];
  const control = new ExportControl({
    kind: 'slides',
    workspace: '/ws',
    target: { kind: 'local' },
    getProject: () => 'q3',
    beforeExport: async () => undefined,
    askSavePath: async (name) => {
      asked.push(name);
      return savePath;
    },
  });
  const wrap = control.buildControl();
  const status = control.buildStatus();
  document.body.append(wrap, status);
  const choose = (ext: string, nth = 0) => {
    wrap.querySelector<HTMLButtonElement>('.project-export-btn')!.click();
    wrap.querySelectorAll<HTMLButtonElement>(`[data-ext="${ext}"]`)[nth]!.click();
  };
  const settled = () => new Promise((r) => setTimeout(r, 0));
  return { control, status, asked, choose, settled, button: wrap.querySelector<HTMLButtonElement>('.project-export-btn')! };
}

describe('export control', () => {
  it('sends one frozen document per slide and reports progress, then the saved name', async () => {
    let finish!: () => void;
    ipc().on('export_slides_pptx', () => new Promise<void>((r) => (finish = r)));
    const t = setup(deck(12), 'C:\\Users\\me\\Desktop\\deck.pptx');
    t.choose('pptx');
    await t.settled();
    await t.settled();
    expect(t.asked).toEqual(['q3.pptx']);
    expect(t.status.textContent).toBe('Đang xuất 12 slide sang PowerPoint… có thể mất một lát.');
    expect(t.button.disabled).toBe(true);
    t.choose('pdf');
    await t.settled();
    expect(ipc().callsOf('export_slides_pdf')).toHaveLength(0);
    const call = ipc().callsOf('export_slides_pptx')[0]!.args as { slides: string[]; title: string; savePath: string; workspace: string };
    expect([call.slides.length, call.title, call.workspace, 'target' in call]).toEqual([12, 'q3', '/ws', false]);
    expect(call.slides[0]).toContain('<b>9,000</b>');
    finish();
    await t.settled();
    await t.settled();
    expect(t.status.className).toContain('notice--success');
    expect(t.status.textContent).toBe('Đã xuất deck.pptx');
    expect(t.button.disabled).toBe(false);
    t.control.reset();
  });

  it.each([
    [deck(0), '/tmp/x.pptx', 'Không tìm thấy slide nào trong bộ này để xuất.', 0],
    [new Error('gone'), '/tmp/x.pptx', 'Xuất thất bại: gone', 0],
    [deck(2), null, '', 1],
  ])('index %# ends quietly or with its message', async (index, savePath, text, dialogs) => {
    const t = setup(index, savePath);
    t.choose('pptx');
    await t.settled();
    await t.settled();
    expect(t.asked).toHaveLength(dialogs);
    expect(t.status.hidden).toBe(text === '');
    if (text) expect(t.status.textContent).toBe(text);
    expect(ipc().callsOf('export_slides_pptx')).toHaveLength(0);
    expect(t.button.disabled).toBe(false);
    t.control.reset();
  });

  it('shows the service error inside its message', async () => {
    ipc().on('export_slides_pdf', () => {
      throw new Error('Không có slide nào để xuất.');
    });
    const t = setup(deck(1), '/tmp/a.pdf');
    t.choose('pdf');
    for (let i = 0; i < 4; i++) await t.settled();
    expect(t.status.textContent).toBe('Xuất thất bại: Không có slide nào để xuất.');
    t.control.reset();
  });
});
