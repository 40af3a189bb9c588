// Checks that a screen speaks one language: after a switch to English no
// Vietnamese is left in the chrome, and back in Vietnamese its text returns.
import assert from 'node:assert/strict';
import { eventually, saveScreenshot } from './harness.mjs';
import { page, text } from './conversation.mjs';

// Letters only Vietnamese uses: a text holding one is Vietnamese.
const VIETNAMESE = '[ăâđêôơưĂÂĐÊÔƠƯ\\u1EA0-\\u1EF9]';
// What users, files, the agent and the portal wrote is shown as written.
const CONTENT = [
  '.tree-name', '.tab-title', '.tab-strip [role=tab]', '.file-label', '.shell-banner', '.bubble-body', '.recent-title', '.recent-subtitle',
  '.home-account-email', '.home-menu-email', '.host-tile', '.lang-option', '.viewer-frame', '.editor-host',
].join(', ');

/** Visible texts (and titles, labels, placeholders) of the chrome that are still Vietnamese; `content` names more that is content. */
export function vietnameseLeft(d, content = '') {
  return page(d, `
    const vi = new RegExp(args[0]);
    const shown = (el) => !!el && el.getClientRects().length > 0 && !el.closest('[hidden]') && getComputedStyle(el).visibility !== 'hidden';
    const out = new Set();
    const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
    for (let n = walker.nextNode(); n; n = walker.nextNode()) {
      const el = n.parentElement;
      if (!vi.test(n.data) || !shown(el) || el.closest(args[1])) continue;
      out.add(n.data.trim());
    }
    for (const el of document.body.querySelectorAll('[title], [aria-label], [placeholder]')) {
      if (!shown(el) || el.closest(args[1])) continue;
      for (const a of ['title', 'aria-label', 'placeholder']) {
        const v = el.getAttribute(a);
        if (v && vi.test(v)) out.add(a + ': ' + v);
      }
    }
    return [...out];`, VIETNAMESE, content ? `${CONTENT}, ${content}` : CONTENT);
}

/** In English the screen holds no Vietnamese; back in Vietnamese it shows `viText` at `css` again. */
export async function checkBothLanguages(d, name, switchTo, css, viText, enText) {
  assert.equal(await text(d, css), viText);
  await saveScreenshot(d, `${name}-vi`);
  await switchTo('en');
  await eventually(async () => (await text(d, css)) === enText, 5000, `${name} in English`);
  assert.deepEqual(await vietnameseLeft(d), [], `${name}: Vietnamese left in English`);
  await saveScreenshot(d, `${name}-en`);
  await switchTo('vi');
  await eventually(async () => (await text(d, css)) === viText, 5000, `${name} back in Vietnamese`);
}
