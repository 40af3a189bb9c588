// The real code editor's models (the other suites use a stand-in): from the
// size at which a file opens as plain text, the editor's own large-file mode
// holds, with no tokenising and the lines shown as they are.
import { describe, expect, it, vi } from 'vitest';
import { PLAIN_TEXT_CHARS } from '../src/models/largeText';
import { TextParts, applyLargeModelSize, asLargeModel, workerScanner, type ChunkScanner } from '../src/views/editor/largeModels';
import { containsRTL } from 'monaco-editor/base/common/strings';
import { createLineStarts } from 'monaco-editor/editor/common/model/pieceTreeTextBuffer/pieceTreeBase';
import { answerScan, containsRightToLeft, scanChunk, type ScanAnswer } from '../src/views/editor/lineScan';

type Internal = { isTooLargeForTokenization(): boolean };
type Brackets = { bracketPairs: { bracketPairsTree: { value: unknown } } };

describe('large models', () => {
  it("a model from the plain-text size is one of the editor's large ones, one below it is not", async () => {
    const monaco = await import('monaco-editor/editor/editor.api');
    applyLargeModelSize();
    const cases: [number, boolean][] = [
      [1000, false],
      [PLAIN_TEXT_CHARS - 1, false],
      [PLAIN_TEXT_CHARS, true],
      [5 * 1024 * 1024, true],
    ];
    const line = 'a line of a large log file, forty chars\n';
    for (const [chars, large] of cases) {
      const text = line.repeat(Math.ceil(chars / line.length)).slice(0, chars);
      const model = monaco.editor.createModel(text, 'plaintext');
      expect(model.getValueLength(), String(chars)).toBe(chars);
      expect((model as unknown as Internal).isTooLargeForTokenization(), String(chars)).toBe(large);
      model.dispose();
    }
  }, 60_000);

  it('a model made of parts is the model of the whole text, line ends and characters split between parts included, however its scans are answered', async () => {
    const monaco = await import('monaco-editor/editor/editor.api');
    const cases: [string, string[]][] = [
      ['a line end split between parts', ['dòng một\r', '\ndòng hai\r\n', 'dòng ba']],
      ['mixed line ends', ['a\nb\r\n', 'c\rd\n']],
      ['a character outside the basic plane at a part end', ['x\uD83D', '\uDE00y\n']],
      ['a byte order mark and empty parts', ['\uFEFF', '', 'đầu\n', '']],
      ['right-to-left script in a later part', ['plain ascii\n', 'שלום עולם\n', 'tail']],
      ['a line separator in a later part', ['ascii\n', 'một\u2028hai\n']],
      ['a text ending in a carriage return', ['một\n', 'hai\r']],
      ['no text', ['']],
    ];
    // The page's own scan; a worker's, its answers copied and their arrays
    // handed over as a worker's are (those not in by the end scanned on the
    // page too); answers in the reverse order of asking; and none at all.
    const worker = (): ChunkScanner => (chunk) => new Promise((resolve) => {
      const { port1, port2 } = new MessageChannel();
      port2.onmessage = (e: MessageEvent<ScanAnswer>) => {
        port1.close();
        port2.close();
        resolve(e.data.scan);
      };
      const { answer, transfer } = answerScan({ id: 0, chunk });
      port1.postMessage(answer, transfer);
    });
    const reversed = (): { scan: ChunkScanner; answer: () => void } => {
      const owed: (() => void)[] = [];
      return {
        scan: (chunk) => new Promise((resolve) => owed.push(() => resolve(scanChunk(chunk)))),
        answer: () => owed.reverse().forEach((run) => run()),
      };
    };
    for (const [name, parts] of cases) {
      const whole = monaco.editor.createModel(parts.join(''), 'plaintext');
      const late = reversed();
      const never: ChunkScanner = () => new Promise(() => undefined);
      for (const [how, scan, settle] of [['here', undefined, () => undefined], ['worker', worker(), () => undefined], ['reversed', late.scan, late.answer], ['never answered', never, () => undefined]] as const) {
        const built = new TextParts(scan);
        for (const p of parts) built.add(p);
        settle();
        const model = await built.model('plaintext');
        const label = `${name} (${how})`;
        expect(model.getValue(), label).toBe(whole.getValue());
        expect(model.getLineCount(), label).toBe(whole.getLineCount());
        expect(model.getEOL(), label).toBe(whole.getEOL());
        expect(model.mightContainRTL(), label).toBe(whole.mightContainRTL());
        expect(model.mightContainUnusualLineTerminators(), label).toBe(whole.mightContainUnusualLineTerminators());
        expect(model.mightContainNonBasicASCII(), label).toBe(whole.mightContainNonBasicASCII());
        for (let line = 1; line <= whole.getLineCount(); line++) expect(model.getLineContent(line), `${label}: line ${line}`).toBe(whole.getLineContent(line));
        model.dispose();
      }
      whole.dispose();
    }
  });

  it("finds right-to-left script exactly where the editor's own test does, for every character of the first two planes", () => {
    const differ: string[] = [];
    for (let cp = 0; cp < 0x20000; cp++) {
      if (cp >= 0xd800 && cp <= 0xdfff) continue;
      const ch = String.fromCodePoint(cp);
      // Alone and inside a longer text, as in a chunk.
      for (const text of [ch, `dòng ${ch} một`]) if (containsRightToLeft(text) !== containsRTL(text)) differ.push(cp.toString(16));
    }
    expect(differ).toEqual([]);
  });

  it("scans a chunk as the editor's builder does, one without carriage returns without reading it a character at a time", () => {
    const long = 'dòng văn bản\n'.repeat(6000);
    const cases: [string, string][] = [
      ['empty', ''],
      ['one line feed', '\n'],
      ['line feeds at both ends', '\nmột\nhai\n'],
      ['no line end', 'just text'],
      ['tabs are basic ASCII', 'a\tb\nc\n'],
      ['a control character is not', 'a\u0001b\n'],
      ['a delete is not', 'a\u007fb\n'],
      ['non-ASCII', 'tiếng Việt\nלשון\n'],
      ['line starts past 65535', long],
      ['carriage returns', 'a\r\nb\rc\nd\r'],
    ];
    const charCodeAt = vi.spyOn(String.prototype, 'charCodeAt');
    for (const [name, chunk] of cases) {
      charCodeAt.mockClear();
      const found = scanChunk(chunk);
      const read = charCodeAt.mock.calls.length;
      const editor = createLineStarts([], chunk);
      expect(found.lineStarts, name).toEqual(editor.lineStarts);
      expect(found.lineStarts.constructor, name).toBe(editor.lineStarts.constructor);
      expect([found.cr, found.lf, found.crlf, found.isBasicASCII], name).toEqual([editor.cr, editor.lf, editor.crlf, editor.isBasicASCII]);
      if (!chunk.includes('\r')) expect(read, name).toBe(0);
    }
    charCodeAt.mockRestore();
  });

  it('a worker that fails leaves its chunks to the page: the model is still the whole text', async () => {
    const monaco = await import('monaco-editor/editor/editor.api');
    // A worker that fails once it was given two chunks, answering neither.
    class Failing {
      onmessage: ((e: MessageEvent) => void) | null = null;
      onerror: (() => void) | null = null;
      onmessageerror: (() => void) | null = null;
      asked = 0;
      terminated = false;
      postMessage(): void {
        if (++this.asked === 2) setTimeout(() => this.onerror?.(), 0);
      }
      terminate(): void {
        this.terminated = true;
      }
    }
    const failing = new Failing();
    const scan = workerScanner([failing as unknown as Worker]);
    const parts = ['dòng một\n', 'dòng hai\r', '\ndòng ba\n', 'cuối'];
    const built = new TextParts(scan);
    built.add(parts[0]!);
    built.add(parts[1]!);
    await new Promise((r) => setTimeout(r, 5));
    built.add(parts[2]!);
    built.add(parts[3]!);
    const model = await built.model('plaintext');
    const whole = monaco.editor.createModel(parts.join(''), 'plaintext');
    expect(model.getValue()).toBe(whole.getValue());
    expect(model.getLineCount()).toBe(whole.getLineCount());
    expect(failing.terminated).toBe(true);
    // Asked no more once it failed.
    expect(failing.asked).toBe(2);
    model.dispose();
    whole.dispose();
  });

  it("a large model is drawn without its whole text parsed for brackets, also once the shared options come back", async () => {
    const monaco = await import('monaco-editor/editor/editor.api');
    applyLargeModelSize();
    const line = 'a (bracketed) [line] of {a large} file\n';
    const text = line.repeat(Math.ceil(PLAIN_TEXT_CHARS / line.length) + 1);
    // The first lines' decorations, as the editor asks for them to draw (its own id as owner).
    const drawn = (m: typeof model) => m.getDecorationsInRange(new monaco.Range(1, 1, 40, 1), 1);
    const model = asLargeModel(monaco.editor.createModel(text, 'plaintext'));
    drawn(model);
    expect((model as unknown as Brackets).bracketPairs.bracketPairsTree.value).toBeUndefined();
    // Any change of the editor's options gives each model the shared options (colours on) again.
    model.updateOptions({ bracketColorizationOptions: { enabled: true, independentColorPoolPerBracketType: false } });
    expect(model.getOptions().bracketPairColorizationOptions.enabled).toBe(false);
    drawn(model);
    expect((model as unknown as Brackets).bracketPairs.bracketPairsTree.value).toBeUndefined();
    expect(model.getValue()).toBe(text);
    // The same text in a model of its own language keeps its colours, and parses for them.
    const small = monaco.editor.createModel(line.repeat(10), 'plaintext');
    drawn(small);
    expect((small as unknown as Brackets).bracketPairs.bracketPairsTree.value).toBeDefined();
    model.dispose();
    small.dispose();
  }, 60_000);
});
