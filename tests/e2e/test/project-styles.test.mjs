// Every built-in deck and poster style, rendered in the real web view the
// way the project preview shows it: a cover assembled in the style inside a
// sandboxed frame. Each picture is kept in artifacts/styles/ for a person to
// look through; the test checks that the style's own bundled faces, their
// Vietnamese subsets included, are what the cover was painted with.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { By } from 'selenium-webdriver';
import { artifactsDir, eventually, inPage, startApp, withScreenshotOnFailure } from '../lib/harness.mjs';
import { decodePng } from '../lib/png.mjs';
import { cropPng } from '../lib/pngCrop.mjs';

const root = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..');
const web = join(root, 'web');
const shots = join(artifactsDir, 'styles');

// The page side, bundled by the front end's own bundler into one script
// (fonts inlined as data: addresses, as the program's build does).
async function coverScript() {
  const vite = await import(pathToFileURL(createRequire(join(web, 'package.json')).resolve('vite')).href);
  const out = await vite.build({
    root: web,
    configFile: false,
    logLevel: 'silent',
    build: {
      write: false,
      minify: false,
      lib: { entry: join(root, 'tests', 'e2e', 'lib', 'style-covers-entry.js'), formats: ['iife'], name: 'kdStyleCoversBundle' },
    },
  });
  const chunks = (Array.isArray(out) ? out : [out]).flatMap((o) => o.output).filter((c) => c.type === 'chunk');
  assert.equal(chunks.length, 1, 'one script');
  return chunks[0].code;
}

// Inside the frame: which faces the fonts the cover names were painted with.
const FACES = `
  const done = arguments[arguments.length - 1];
  document.fonts.ready.then(() => {
    const loaded = [];
    document.fonts.forEach((f) => { if (f.status === 'loaded') loaded.push({ family: f.family.replace(/^"|"$/g, ''), range: f.unicodeRange }); });
    done(loaded);
  });`;

describe('built-in styles in the web view', () => {
  let app;
  let d;

  before(async () => {
    const script = await coverScript();
    app = await startApp();
    d = app.driver;
    await eventually(() => inPage(d, `return document.readyState === 'complete' && !!document.body;`).then((r) => r.v), 30000, 'the page');
    // The preview document (its own script policy) must be what the program serves there.
    const preview = await inPage(d, `return (await fetch('/__html-preview')).text();`);
    assert.ok(preview.ok && preview.v.includes('document.write'), 'the program serves its preview document at /__html-preview');
    await d.executeScript(script);
    mkdirSync(shots, { recursive: true });
  });

  after(async () => {
    if (app) await app.stop();
  });

  for (const kind of ['slides', 'poster']) {
    test(`every ${kind} style paints its cover with its own fonts`, () =>
      withScreenshotOnFailure(d, `styles-${kind}`, async () => {
        const keys = await inPage(d, `return window.__kdStyleCovers.keys(args[0]);`, kind);
        assert.ok(keys.ok, keys.v);
        assert.ok(keys.v.length > 0);
        for (const key of keys.v) {
          const r = await inPage(d, `return window.__kdStyleCovers.render(args[0], args[1]);`, kind, key);
          assert.ok(r.ok, `${key}: ${r.v}`);
          const frame = await d.findElement(By.id('kd-style-cover'));
          // The window's picture cut to the frame (an element screenshot loses the frame's top rows).
          const window = decodePng(Buffer.from(await d.takeScreenshot(), 'base64'));
          writeFileSync(join(shots, `${kind}-${key}.png`), cropPng(window, await frame.getRect()));
          await d.switchTo().frame(frame);
          const faces = await d.executeAsyncScript(FACES);
          await d.switchTo().defaultContent();
          for (const family of r.v.fonts) {
            const own = faces.filter((f) => f.family === family);
            assert.ok(own.length > 0, `${kind} ${key}: ${family} painted`);
            assert.ok(own.some((f) => /U\+1EA0-1EF9/i.test(f.range)), `${kind} ${key}: ${family} Vietnamese face painted`);
          }
        }
      }));
  }

  // Every bundled face draws the Vietnamese capitals with horn (and hook) at
  // capital height, not as the lower-case letters, and is itself what drew
  // them: measured in front of two unlike fonts, a letter the face lacks takes
  // each one's shape in turn (the system's fallback fonts differ by letter and
  // weight, so no single fallback measure can stand for them).
  // A sheet per family is kept in artifacts/styles/ for a person to look at.
  test('every bundled face draws Ơ and Ở taller than ơ and ở, in its own glyphs', () =>
    withScreenshotOnFailure(d, 'styles-glyphs', async () => {
      const families = await inPage(d, `return window.__kdStyleCovers.families();`);
      assert.ok(families.ok && families.v.length > 0, 'bundled families');
      const faults = [];
      const measured = {};
      const alike = (a, b) => Math.abs(a.ascent - b.ascent) < 0.005 && Math.abs(a.width - b.width) < 0.005;
      for (const family of families.v) {
        const r = await inPage(d, `return window.__kdStyleCovers.glyphs(args[0]);`, family);
        assert.ok(r.ok, `${family}: ${r.v}`);
        measured[family] = r.v.variants;
        writeFileSync(join(shots, `glyphs-${family.replace(/\s+/g, '-')}.png`), Buffer.from(r.v.sheet.split(',')[1], 'base64'));
        for (const { style, weight, loaded, own: [own, again], behind } of r.v.variants) {
          const at = `${family} ${style} ${weight}`;
          if (!loaded) faults.push(`${at}: faces not loaded`);
          for (const [cap, low] of [['Ơ', 'ơ'], ['Ở', 'ở']]) {
            const gap = own[cap].ascent - own[low].ascent;
            if (!(gap > 0.08)) faults.push(`${at}: ${cap} rises ${gap.toFixed(3)} em above ${low}`);
          }
          for (const c of ['Ở', 'ở', 'Ơ', 'ơ']) {
            // The two fonts behind must tell themselves apart for the letter to be judged.
            assert.ok(!alike(behind[0][c], behind[1][c]), `${at}: the fonts behind draw ${c} alike`);
            if (!alike(own[c], again[c])) faults.push(`${at}: ${c} drawn by the font behind it`);
          }
        }
      }
      writeFileSync(join(shots, 'glyphs.json'), JSON.stringify(measured, null, 1));
      assert.deepEqual(faults, []);
    }));

  // Where each block lies against its canvas, inside the poster's frame.
  const BLOCKS = `
    const poster = document.querySelector('.poster');
    const c = poster.getBoundingClientRect();
    const blocks = [...poster.children].filter((el) => el.classList.contains('block'));
    return { count: blocks.length, out: blocks.map((el, i) => ({ i, r: el.getBoundingClientRect() }))
      .filter(({ r }) => r.top < c.top - 0.5 || r.bottom > c.bottom + 0.5 || r.left < c.left - 0.5 || r.right > c.right + 0.5)
      .map(({ i, r }) => ({ block: i, bottom: Math.round(r.bottom - c.bottom), right: Math.round(r.right - c.right) })) };`;

  test('every poster style keeps a full poster inside its canvas on every aspect ratio', () =>
    withScreenshotOnFailure(d, 'styles-poster-fit', async () => {
      const keys = await inPage(d, `return window.__kdStyleCovers.keys('poster');`);
      const ratios = await inPage(d, `return window.__kdStyleCovers.ratios();`);
      assert.ok(keys.ok && ratios.ok && ratios.v.includes('square'));
      const clipped = [];
      for (const key of keys.v) {
        for (const ratio of ratios.v) {
          const r = await inPage(d, `return window.__kdStyleCovers.renderPoster(args[0], args[1]);`, key, ratio);
          assert.ok(r.ok, `${key} ${ratio}: ${r.v}`);
          const frame = await d.findElement(By.id('kd-style-cover'));
          if (ratio === 'square' || ratio === 'landscape') {
            const window = decodePng(Buffer.from(await d.takeScreenshot(), 'base64'));
            writeFileSync(join(shots, `poster-fit-${key}-${ratio}.png`), cropPng(window, await frame.getRect()));
          }
          await d.switchTo().frame(frame);
          const m = await d.executeScript(BLOCKS);
          await d.switchTo().defaultContent();
          assert.equal(m.count, 4, `${key} ${ratio}: four blocks`);
          if (m.out.length) clipped.push(`${key} ${ratio}: ${JSON.stringify(m.out)}`);
        }
      }
      assert.deepEqual(clipped, []);
    }));
});
