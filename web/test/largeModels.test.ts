// The real code editor's models (the other suites use a stand-in): from the
// size at which a file opens as plain text, the editor's own large-file mode
// holds, with no tokenising and the lines shown as they are.
import { describe, expect, it } from 'vitest';
import { PLAIN_TEXT_CHARS } from '../src/models/largeText';
import { TextParts, applyLargeModelSize, asLargeModel } from '../src/views/editor/largeModels';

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

  it('a model made of parts is the model of the whole text, line ends and characters split between parts included', async () => {
    const monaco = await import('monaco-editor/editor/editor.api');
    const cases: [string, string[]][] = [
      ['a line end split between parts', ['dòng một\r', '\ndòng hai\r\n', 'dòng ba']],
      ['mixed line ends', ['a\nb\r\n', 'c\rd\n']],
      ['a character outside the basic plane at a part end', ['x\uD83D', '\uDE00y\n']],
      ['a byte order mark and empty parts', ['\uFEFF', '', 'đầu\n', '']],
    ];
    for (const [name, parts] of cases) {
      const built = new TextParts();
      for (const p of parts) built.add(p);
      const model = built.model('plaintext');
      const whole = monaco.editor.createModel(parts.join(''), 'plaintext');
      expect(model.getValue(), name).toBe(whole.getValue());
      expect(model.getLineCount(), name).toBe(whole.getLineCount());
      expect(model.getEOL(), name).toBe(whole.getEOL());
      model.dispose();
      whole.dispose();
    }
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
