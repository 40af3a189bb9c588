// The script injected into a previewed deck or poster so the user can type
// into its text slots. The preview frame is sandboxed without same-origin
// access; page and front end talk only through window messages.

import type { ProjectKindKey } from './style';

export interface EditSettings {
  namespace: '__slidesEdit' | '__posterEdit';
  idAttr: 'data-sid' | 'data-bid';
  idKey: 'sid' | 'bid';
  prefix: 'slides' | 'poster';
}

export const EDIT_SETTINGS: Readonly<Record<ProjectKindKey, EditSettings>> = {
  slides: { namespace: '__slidesEdit', idAttr: 'data-sid', idKey: 'sid', prefix: 'slides' },
  poster: { namespace: '__posterEdit', idAttr: 'data-bid', idKey: 'bid', prefix: 'poster' },
};

export function bridgeScript(s: EditSettings): string {
  const cfg = JSON.stringify({ ns: s.namespace, idAttr: s.idAttr, idKey: s.idKey, prefix: s.prefix });
  return `(function(){
var C=${cfg};var editingAttr='data-'+C.prefix+'-editing';var on=false;var bound=[];
var st=document.createElement('style');st.setAttribute('data-'+C.prefix+'-style','');
var sel='body['+editingAttr+'] [contenteditable="true"]';
st.textContent=sel+'{cursor:text;outline:none;border-radius:3px;transition:box-shadow .12s}'+sel+':hover{box-shadow:0 0 0 2px rgba(76,141,255,.4)}'+sel+':focus{box-shadow:0 0 0 2px rgba(76,141,255,.95)}';
(document.head||document.documentElement).appendChild(st);
function post(m){m[C.ns]=m.kind;delete m.kind;parent.postMessage(m,'*');}
function clean(t){return (t||'').replace(/\\s+/g,' ').trim();}
function commit(anchor){
var holder=anchor.closest('['+C.idAttr+']');var id=holder&&holder.getAttribute(C.idAttr);var slot=anchor.getAttribute('data-edit');
if(!id||!slot)return;
var value=slot==='bullets'?Array.prototype.map.call(anchor.querySelectorAll('li'),function(li){return clean(li.textContent);}).filter(function(x){return x!=='';}):clean(anchor.textContent);
var m={kind:'slot',slot:slot,value:value};m[C.idKey]=id;post(m);}
function stop(e){e.stopPropagation();}
function setMode(v){
if(v===on)return;on=v;
if(on){document.querySelectorAll('[data-edit]').forEach(function(a){
var els=a.getAttribute('data-edit')==='bullets'?Array.prototype.slice.call(a.querySelectorAll('li')):[a];
els.forEach(function(el){var h=function(){commit(a);};el.setAttribute('contenteditable','true');el.setAttribute('spellcheck','false');
el.addEventListener('input',h);el.addEventListener('keydown',stop);bound.push([el,h]);});});
document.body.setAttribute(editingAttr,'');}
else{bound.forEach(function(p){p[0].removeAttribute('contenteditable');p[0].removeAttribute('spellcheck');p[0].removeEventListener('input',p[1]);p[0].removeEventListener('keydown',stop);});
bound=[];document.body.removeAttribute(editingAttr);}}
window.addEventListener('message',function(e){if(e.source!==parent)return;var d=e.data;if(d&&typeof d==='object'&&d[C.ns]==='set-mode')setMode(!!d.on);});
post({kind:'ready',count:document.querySelectorAll('[data-edit]').length});
})();`;
}

/** Inserts the bridge before the last "</body>", or appends it. */
export function injectEditBridge(kind: ProjectKindKey, html: string): string {
  const s = EDIT_SETTINGS[kind];
  const tag = `<script data-${s.prefix}-bridge>${bridgeScript(s)}</script>`;
  const at = html.toLowerCase().lastIndexOf('</body>');
  return at < 0 ? html + tag : html.slice(0, at) + tag + html.slice(at);
}

export type BridgeMessage =
  | { type: 'ready'; count: number }
  | { type: 'slot'; id: string; slot: string; value: string | string[] };

/** Accepts only the two message shapes of the bridge; anything else is null. */
export function readBridgeMessage(kind: ProjectKindKey, data: unknown): BridgeMessage | null {
  if (data === null || typeof data !== 'object' || Array.isArray(data)) return null;
  const s = EDIT_SETTINGS[kind];
  const d = data as Record<string, unknown>;
  if (d[s.namespace] === 'ready') return typeof d.count === 'number' ? { type: 'ready', count: d.count } : null;
  if (d[s.namespace] === 'slot') {
    const id = d[s.idKey];
    const v = d.value;
    const valueOk = typeof v === 'string' || (Array.isArray(v) && v.every((x) => typeof x === 'string'));
    if (typeof id === 'string' && typeof d.slot === 'string' && valueOk) return { type: 'slot', id, slot: d.slot, value: v as string | string[] };
  }
  return null;
}
