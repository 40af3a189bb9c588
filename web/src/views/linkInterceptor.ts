// Links never navigate the application's page: outside addresses go to the
// system's URL handler instead.

import { facility } from '../base/ipc';

const OUTSIDE_SCHEMES = new Set(['http:', 'https:', 'mailto:', 'tel:']);

/** The address to open outside, or null when the link stays with the web view. */
export function outsideLinkTarget(href: string | null, pageUrl: string): string | null {
  const raw = (href ?? '').trim();
  if (raw === '' || raw.startsWith('#')) return null;
  let url: URL;
  let page: URL;
  try {
    url = new URL(raw, pageUrl);
    page = new URL(pageUrl);
  } catch {
    return null;
  }
  if (!OUTSIDE_SCHEMES.has(url.protocol)) return null;
  const samePage = url.origin === page.origin && url.pathname === page.pathname && url.search === page.search;
  if (samePage) return null;
  return url.href;
}

/** Whether the link would put the page itself on about:blank, about:srcdoc and the like. */
export function isAboutLink(href: string | null, pageUrl: string): boolean {
  try {
    return new URL((href ?? '').trim(), pageUrl).protocol === 'about:';
  } catch {
    return false;
  }
}

export function installLinkInterceptor(doc: Document = document): () => void {
  const handler = (ev: MouseEvent) => {
    if (ev.defaultPrevented) return;
    if (ev.type === 'click' && ev.button !== 0) return;
    if (ev.type === 'auxclick' && ev.button !== 1) return;
    const start = ev.target instanceof Element ? ev.target : null;
    const link = start?.closest('a[href]');
    if (!link) return;
    // Such a page has no application in it; the shell refuses it too.
    if (isAboutLink(link.getAttribute('href'), doc.location.href)) {
      ev.preventDefault();
      return;
    }
    const target = outsideLinkTarget(link.getAttribute('href'), doc.location.href);
    if (!target) return;
    ev.preventDefault();
    facility('plugin:opener|open_url', { url: target }).catch((err) => {
      console.warn('opening link failed', err);
    });
  };
  doc.addEventListener('click', handler, true);
  doc.addEventListener('auxclick', handler, true);
  return () => {
    doc.removeEventListener('click', handler, true);
    doc.removeEventListener('auxclick', handler, true);
  };
}
