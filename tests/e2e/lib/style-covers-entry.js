// Page side of the style-cover test: the front end's own style libraries,
// assembler and frame helper, bundled by the front end's bundler and left on
// the page as window.__kdStyleCovers.
import { createContentFrame } from '../../../web/src/base/frames.ts';
import { assemble } from '../../../web/src/models/projects/assembler.ts';
import { ASPECT_RATIOS, canvasOf } from '../../../web/src/models/projects/projects.ts';
import { builtinBundle } from '../../../web/src/models/projects/style.ts';
import { STYLE_CATALOGUE } from '../../../web/src/models/projects/styles/catalogue.ts';
import { FONT_FACES } from '../../../web/src/models/projects/styles/fontFaces.gen.ts';
import { loadStyleLibrary } from '../../../web/src/models/projects/styles/index.ts';

// A cover in Vietnamese, so every style's heading and body faces show their diacritics.
const ITEMS = {
  slides: [
    {
      type: 'cover-title',
      id: 'cover',
      kicker: 'Báo cáo quý 3 · 2027',
      title: 'Kế hoạch tăng trưởng bền vững',
      subtitle: 'Doanh thu, lợi nhuận và những khoản đầu tư dẫn dắt chúng',
    },
  ],
  poster: [
    { type: 'headline', id: 'h', kicker: 'Thứ Bảy, 14 tháng 6', text: 'Đêm nhạc mùa hè' },
    { type: 'body', id: 'b', text: 'Mở cửa lúc bảy giờ tối. Vé bán tại cửa; trẻ em dưới mười hai tuổi được vào miễn phí.' },
  ],
};
const RATIO = 'a-series';

// A poster of the size the agent is asked for ("a handful of blocks"): the
// stand-in agent's own four, for the fit of every style on every canvas.
const FULL_POSTER = [
  { type: 'headline', id: 'b1', kicker: 'Thứ Sáu · 19:00', text: 'Chợ đêm mùa hè' },
  { type: 'subhead', id: 'b2', text: 'Ẩm thực, âm nhạc và đồ thủ công bên bờ sông' },
  { type: 'bulleted-list', id: 'b3', heading: 'Có gì vui', bullets: ['40 gian hàng địa phương', 'Nhạc sống acoustic', 'Trẻ em vào cửa miễn phí'] },
  { type: 'stat', id: 'b4', value: '150', suffix: '+', label: 'nhà làm nghề tham gia' },
];

// Transitions off (the entrance settles at once), and a word to the page once
// the fonts are in and two frames have painted.
const SETTLE = '<style>*,*::before,*::after{transition:none!important;animation:none!important}</style>';
const READY =
  '<script>document.fonts.ready.then(function(){requestAnimationFrame(function(){requestAnimationFrame(function(){parent.postMessage("kd-cover-ready","*")})})})</script>';

let host = null;

async function render(kind, key, full = false, ratio = RATIO) {
  const lib = await loadStyleLibrary(kind);
  const items = full ? FULL_POSTER : ITEMS[kind];
  const r = assemble(kind, { style: key, items }, builtinBundle(lib, key), kind === 'poster' ? ratio : null);
  if (!r.ok) throw new Error(`${key}: ${JSON.stringify(r.error)}`);
  const html = r.value.replace('</head>', `${SETTLE}</head>`).replace('</body>', `${READY}</body>`);
  if (!host) {
    host = document.createElement('div');
    host.style.cssText = 'position:fixed;left:0;top:0;z-index:2147483647;background:#fff;line-height:0';
    document.body.appendChild(host);
  }
  host.replaceChildren();
  // The program's preview document: a policy of its own lets the inline
  // scripts of the style run (a srcdoc frame would live under the page's).
  const frame = createContentFrame(html, { title: `${kind} ${key}`, allow: ['allow-scripts'] });
  frame.id = 'kd-style-cover';
  const canvas = kind === 'slides' ? { width: 1280, height: 720 } : canvasOf(ratio);
  const height = 720;
  const width = Math.round((height * canvas.width) / canvas.height);
  frame.style.cssText = `width:${width}px;height:${height}px;border:0;display:block`;
  const ready = new Promise((resolve) => {
    const onMessage = (e) => {
      if (e.source === frame.contentWindow && e.data === 'kd-cover-ready') {
        window.removeEventListener('message', onMessage);
        resolve();
      }
    };
    window.addEventListener('message', onMessage);
  });
  host.appendChild(frame);
  await ready;
  return { fonts: STYLE_CATALOGUE[kind].find((s) => s.key === key).fonts, width, height };
}

async function keys(kind) {
  return [...(await loadStyleLibrary(kind)).styleKeys];
}

// A full poster in a style on one canvas (an aspect-ratio key).
const renderPoster = (key, ratio) => render('poster', key, true, ratio);

const ratios = () => ASPECT_RATIOS.map((r) => r.key);

// The glyphs of the Vietnamese letters whose capitals were once drawn as
// lower-case ones, measured in the main document with a bundled family's
// faces exactly as the styles declare them (same files, weights and
// unicode-ranges), under a name of their own so the page's fonts stay out.
const GLYPHS = ['Ở', 'ở', 'Ơ', 'ơ', 'O', 'o'];
const EM = 100;

async function addFaces(alias, faces) {
  const added = [];
  for (const f of faces) {
    const url = (await f.load()).default;
    const face = new FontFace(alias, `url(${url}) format("woff2")`, {
      style: f.style,
      weight: f.weight,
      unicodeRange: f.range,
      ...(f.adjust ? { sizeAdjust: f.adjust } : {}),
    });
    document.fonts.add(face);
    added.push(face);
  }
  return added;
}

// Two unlike bundled families stand behind the one measured. A letter its
// faces do not draw falls through to the one behind it, whatever the system's
// own fallback would be: only a letter the family draws itself measures the
// same in front of either.
const SENTINELS = ['JetBrains Mono', 'Alfa Slab One'];
const sentinelAlias = (i) => `kd-glyphs sentinel ${i}`;
let sentinels = null;

async function glyphs(family) {
  const faces = FONT_FACES[family];
  if (!faces) throw new Error(`${family}: no bundled faces`);
  sentinels ??= Promise.all(SENTINELS.map((f, i) => addFaces(sentinelAlias(i), FONT_FACES[f])));
  await sentinels;
  const alias = `kd-glyphs ${family}`;
  const added = await addFaces(alias, faces);
  // Each weight the faces bundle (both ends of a variable one), per style.
  const variants = new Map();
  for (const f of faces) {
    const [lo, hi = lo] = f.weight.split(/\s+/).map(Number);
    for (const w of new Set([lo, hi])) variants.set(`${f.style} ${w}`, { style: f.style, weight: w });
  }
  const canvas = document.createElement('canvas');
  canvas.width = 2 * EM * GLYPHS.length;
  canvas.height = Math.ceil(1.6 * EM) * variants.size;
  const g = canvas.getContext('2d');
  g.fillStyle = '#fff';
  g.fillRect(0, 0, canvas.width, canvas.height);
  g.fillStyle = '#000';
  const measure = (font) => {
    g.font = font;
    return Object.fromEntries(
      GLYPHS.map((c) => {
        const m = g.measureText(c);
        return [c, { ascent: m.actualBoundingBoxAscent / EM, width: m.width / EM }];
      }),
    );
  };
  const out = [];
  try {
    let row = 0;
    for (const { style, weight } of variants.values()) {
      const at = `${style} ${weight} ${EM}px`;
      const font = `${at} "${alias}"`;
      const text = GLYPHS.join('');
      await Promise.all([font, ...SENTINELS.map((_, i) => `${at} "${sentinelAlias(i)}"`)].map((f) => document.fonts.load(f, text)));
      const loaded = document.fonts.check(font, text);
      const own = SENTINELS.map((_, i) => measure(`${font}, "${sentinelAlias(i)}"`));
      const behind = SENTINELS.map((_, i) => measure(`${at} "${sentinelAlias(i)}"`));
      g.font = font;
      GLYPHS.forEach((c, i) => g.fillText(c, (2 * i + 0.4) * EM, (row * 1.6 + 1.3) * EM));
      out.push({ style, weight, loaded, own, behind });
      row += 1;
    }
  } finally {
    for (const face of added) document.fonts.delete(face);
  }
  return { variants: out, sheet: canvas.toDataURL('image/png') };
}

const families = () => Object.keys(FONT_FACES);

window.__kdStyleCovers = { render, renderPoster, keys, ratios, glyphs, families };
