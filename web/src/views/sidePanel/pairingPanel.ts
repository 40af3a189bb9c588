// The side panel's pairing tab: the relay state of the workspace in front,
// its code, the devices in its room with what each may do, and the switch
// for remote edits. Showing a workspace here is what brings its relay
// client into being, whether or not the panel is ever opened.
//
// A device decides how often the room changes, so what its frames change is
// drawn at the next display frame, once however many arrive, and only the
// parts and rows that differ from what is shown are built again.

import { Disposables } from '../../base/disposables';
import { escapeEntities, h, keepChildren, NextFrameDraw } from '../../base/dom';
import { getLanguage, onLanguageChange, translate } from '../../models/i18n';
import { connectedOfficeSurface, isOfficeSurface, SURFACE_LABEL } from '../../models/relay/office';
import { connectedFor, RELAY_FRAME_LIMIT, type ToolMode, TOOL_MODES } from '../../models/relay/protocol';
import type { PairedClient, RelayActivity, RelayClient, RelayNotification } from '../../models/relay/relayClient';
import { getOrCreateRelayClient } from '../../models/relay/registry';
import { uploadRefusalText } from '../../models/relay/uploadRefusals';
import { PARTICIPANT_PAGE_URL } from '../../models/settings';
import type { Target } from '../../models/targets';
import { icons } from '../icons';

const COPIED_MS = 1_500;
// Ages on the rows move on while the panel is visible.
const AGE_REFRESH_MS = 15_000;
// A device that joined this recently is marked new.
const NEW_MS = 60_000;
const MIB = 1024 * 1024;
// A storm of joins is drawn this many new rows a frame, the rest in the frames after.
const NEW_ROWS_PER_FRAME = 6;

const REDRAW_ON: RelayNotification[] = [
  'relay://connected',
  'relay://disconnected',
  'relay://code_changed',
  'relay://client_joined',
  'relay://client_left',
  'relay://set_name',
  'relay://client_capabilities',
  'relay://client_grant',
  'relay://activity',
];

// One formatter per language: building one for every line costs more than the line.
const clockFormats = new Map<string, Intl.DateTimeFormat>();
function clockTime(at: number): string {
  const locale = getLanguage() === 'vi' ? 'vi-VN' : 'en-GB';
  let format = clockFormats.get(locale);
  if (!format) clockFormats.set(locale, (format = new Intl.DateTimeFormat(locale, { hour: '2-digit', minute: '2-digit' })));
  return format.format(at);
}

function megabytes(bytes: number): string {
  const locale = getLanguage() === 'vi' ? 'vi-VN' : 'en-GB';
  return `${(bytes / MIB).toLocaleString(locale, { maximumFractionDigits: 1 })} MB`;
}

// Writes only a change: setting an attribute to what it is still counts as a change of the page.
function showIf(el: HTMLElement, shown: boolean): void {
  if (el.hidden === shown) el.hidden = !shown;
}

// Every row's remove button shows the same icon: parsed once, copied per row.
let removeIconTemplate: HTMLTemplateElement | null = null;
function removeIcon(): Node {
  if (!removeIconTemplate) {
    removeIconTemplate = document.createElement('template');
    removeIconTemplate.innerHTML = icons.x(14);
  }
  return removeIconTemplate.content.cloneNode(true);
}

const GRANT_LABEL: Record<ToolMode, string> = {
  'read-only': 'pairing.grantReadOnly',
  approve: 'pairing.grantApprove',
  'trust-all': 'pairing.grantTrustAll',
};

export interface PairingPanelOptions {
  /** A device joined the workspace in front. */
  onJoin?: () => void;
  now?: () => number;
}

type View = 'none' | 'disabled' | 'enabled';

/** A part of the enabled view, built again only when what it shows changes. */
interface Part {
  el: HTMLElement;
  shows: string;
}

/** A device's row; its name and age change in place, anything else builds it again. */
interface DeviceRow {
  el: HTMLElement;
  shows: string;
  age: HTMLElement;
  named: string;
  name: HTMLElement;
  grant: HTMLElement;
  remove: HTMLElement;
}

export class PairingPanel {
  readonly element: HTMLElement;
  private readonly store = new Disposables();
  private relay: RelayClient | null = null;
  private relayUnsubs: (() => void)[] = [];
  private revealed = false;
  private joined = false;
  private copied = false;
  private copyResetTimer: ReturnType<typeof setTimeout> | null = null;
  private ageTimer: ReturnType<typeof setInterval> | null = null;
  private readonly now: () => number;
  private readonly nextFrame = new NextFrameDraw(() => this.draw());
  // What is on screen: the view, and within the enabled one its parts and rows.
  private view: View | null = null;
  private readonly parts = new Map<string, Part>();
  private readonly rows = new Map<string, DeviceRow>();
  private readonly lines = new Map<RelayActivity, HTMLElement>();
  private devicesList: HTMLElement | null = null;
  private noDevices: HTMLElement | null = null;
  private devicesSection: HTMLElement | null = null;
  private grantHint: HTMLElement | null = null;
  private activityList: HTMLElement | null = null;
  private activitySection: HTMLElement | null = null;

  constructor(private readonly options: PairingPanelOptions = {}) {
    this.now = options.now ?? (() => Date.now());
    this.element = h('div', { class: 'pairing-view' });
    this.store.add(onLanguageChange(() => this.rebuild()));
    this.store.add(() => this.dropRelay());
    this.store.add(() => {
      this.nextFrame.cancel();
      if (this.copyResetTimer) clearTimeout(this.copyResetTimer);
      if (this.ageTimer) clearInterval(this.ageTimer);
    });
    this.rebuild();
  }

  get client(): RelayClient | null {
    return this.relay;
  }

  setWorkspace(workspace: string | null, target: Target | null): void {
    this.dropRelay();
    if (!workspace || !target) {
      this.rebuild();
      return;
    }
    const relay = getOrCreateRelayClient(target, workspace);
    this.relay = relay;
    for (const name of REDRAW_ON) this.relayUnsubs.push(relay.on(name, () => this.nextFrame.request()));
    // A storm of joins shows the panel once, at the frame that draws them.
    this.relayUnsubs.push(
      relay.on('relay://client_joined', () => {
        this.joined = true;
        this.nextFrame.request();
      }),
    );
    if (relay.pairingEnabled && !relay.isConnected) relay.start();
    this.rebuild();
  }

  refresh(): void {
    this.render();
  }

  private dropRelay(): void {
    for (const off of this.relayUnsubs.splice(0)) off();
    this.relay = null;
    this.joined = false;
  }

  /** Draws now what differs: after the user's own actions, which expect their answer at once. */
  private render(): void {
    this.nextFrame.cancel();
    this.draw();
  }

  /** Draws everything anew (another workspace, another language). */
  private rebuild(): void {
    this.view = null;
    this.render();
  }

  private draw(): void {
    if (this.store.disposed) return;
    if (this.joined) {
      this.joined = false;
      // Showing the panel (which may draw it before this draw goes on) only
      // when it is out of sight: opening it lays the window out again.
      if (!this.element.isConnected || this.element.closest('[hidden]')) this.options.onJoin?.();
    }
    const relay = this.relay;
    this.syncAgeTimer();
    const view: View = !relay ? 'none' : relay.pairingEnabled ? 'enabled' : 'disabled';
    if (view !== this.view) {
      // Building the view anew replaces the controls: keep the keyboard where it was.
      const focused = (document.activeElement as HTMLElement | null)?.dataset?.focus;
      this.build(view, relay);
      this.view = view;
      if (focused) this.element.querySelector<HTMLElement>(`[data-focus="${CSS.escape(focused)}"]`)?.focus();
    }
    if (view === 'enabled') this.update(relay!);
  }

  private build(view: View, relay: RelayClient | null): void {
    this.parts.clear();
    this.rows.clear();
    this.lines.clear();
    if (view === 'none') {
      this.element.replaceChildren(h('p', { class: 'side-state' }, translate('pairing.noWorkspace')));
      return;
    }
    if (view === 'disabled') {
      const enable = h('button', { class: 'btn btn--primary', type: 'button', 'data-focus': 'enable' }, translate('pairing.enable'));
      enable.addEventListener('click', () => {
        relay!.setPairingEnabled(true);
        this.render();
      });
      this.element.replaceChildren(
        h('div', { class: 'pairing-disabled' }, h('p', { class: 'side-hint' }, translate('pairing.disabledHint')), enable),
      );
      return;
    }
    this.devicesList = h('ul', { class: 'pairing-devices', 'aria-label': translate('pairing.connectedDevices') });
    this.grantHint = h('p', { class: 'side-hint pairing-grant-hint' }, translate('pairing.grantHint'));
    this.devicesSection = h('section', { class: 'pairing-devices-section' },
      h('h4', { class: 'side-heading' }, translate('pairing.connectedDevices')), this.devicesList, this.grantHint);
    this.noDevices = h('p', { class: 'side-hint pairing-no-devices' }, translate('pairing.noDevices'));
    this.activityList = h('ul', { class: 'pairing-activity', 'aria-label': translate('pairing.activity') });
    this.activitySection = h('section', { class: 'pairing-activity-section' },
      h('h4', { class: 'side-heading' }, translate('pairing.activity')), this.activityList);
    const slot = (name: string) => {
      const el = h('div', { hidden: true });
      this.parts.set(name, { el, shows: '\0' });
      return el;
    };
    this.element.replaceChildren(
      slot('status'),
      this.intro(),
      slot('code'),
      slot('actions'),
      this.noDevices,
      this.devicesSection,
      this.activitySection,
      this.relayHint(),
      h('hr', { class: 'pairing-divider' }),
      slot('edits'),
    );
  }

  /** Brings the enabled view in line with the relay client, touching only what differs. */
  private update(relay: RelayClient): void {
    this.part('status', String(relay.isConnected), () => this.statusRow(relay));
    this.part('code', `${relay.pairingCode}|${this.revealed}`, () => this.codeBox(relay));
    this.part('actions', String(this.copied), () => this.actions(relay));
    this.part('edits', String(relay.allowRemoteEdits), () => this.editsSwitch(relay));
    this.updateDevices(relay);
    this.updateActivity(relay);
  }

  private part(name: string, shows: string, build: () => HTMLElement): void {
    const part = this.parts.get(name)!;
    if (part.shows === shows) return;
    const el = build();
    this.replaceKeepingFocus(part.el, el);
    part.el = el;
    part.shows = shows;
  }

  private replaceKeepingFocus(old: HTMLElement, el: HTMLElement): void {
    const active = document.activeElement as HTMLElement | null;
    const focused = active && old.contains(active) ? active.dataset?.focus : undefined;
    old.replaceWith(el);
    if (focused) el.querySelector<HTMLElement>(`[data-focus="${CSS.escape(focused)}"]`)?.focus();
  }

  private updateDevices(relay: RelayClient): void {
    const clients = relay.clients;
    const now = this.now();
    showIf(this.noDevices!, clients.length === 0);
    showIf(this.devicesSection!, clients.length > 0);
    showIf(this.grantHint!, relay.allowRemoteEdits);
    const wanted: HTMLElement[] = [];
    const present = new Set<string>();
    let added = 0;
    for (const c of clients) {
      present.add(c.id);
      const shows = [c.grant, String(c.surface), connectedOfficeSurface(c), now - c.connectedAt < NEW_MS, relay.allowRemoteEdits, c.connectedAt].join('\0');
      let row = this.rows.get(c.id);
      if (!row && ++added > NEW_ROWS_PER_FRAME) {
        this.nextFrame.request();
        continue;
      }
      if (!row || row.shows !== shows) {
        const built = this.deviceRow(relay, c, now);
        if (row) this.replaceKeepingFocus(row.el, built.el);
        row = { ...built, shows };
        this.rows.set(c.id, row);
      }
      if (row.named !== c.name) this.rename(row, c.name);
      const age = connectedFor(c.connectedAt, now);
      if (row.age.textContent !== age) row.age.textContent = age;
      wanted.push(row.el);
    }
    for (const id of [...this.rows.keys()]) if (!present.has(id)) this.rows.delete(id);
    keepChildren(this.devicesList!, wanted);
  }

  /** Each upload of the room, written or refused, newest first; a line is built once. */
  private updateActivity(relay: RelayClient): void {
    const lines = relay.activity;
    showIf(this.activitySection!, lines.length > 0);
    const wanted: HTMLElement[] = [];
    const kept = new Set(lines);
    for (const line of [...this.lines.keys()]) if (!kept.has(line)) this.lines.delete(line);
    for (let i = lines.length - 1; i >= 0; i--) {
      const line = lines[i]!;
      let el = this.lines.get(line);
      if (!el) this.lines.set(line, (el = this.activityLine(line)));
      wanted.push(el);
    }
    keepChildren(this.activityList!, wanted);
  }

  private statusRow(relay: RelayClient): HTMLElement {
    const on = relay.isConnected;
    return h(
      'div',
      { class: `pairing-status${on ? ' is-connected' : ''}`, role: 'status' },
      h('span', { class: 'pairing-dot', 'aria-hidden': 'true' }),
      translate(on ? 'pairing.connected' : 'pairing.disconnected'),
    );
  }

  /** The intro names the participant page; its first mention becomes the link. */
  private intro(): HTMLElement {
    const p = h('p', { class: 'side-hint pairing-intro' });
    const escaped = escapeEntities(translate('pairing.intro'));
    const address = escapeEntities(PARTICIPANT_PAGE_URL);
    const at = escaped.indexOf(address);
    p.innerHTML =
      at < 0
        ? escaped
        : `${escaped.slice(0, at)}<a href="${address}" target="_blank" rel="noopener noreferrer">${address}</a>${escaped.slice(at + address.length)}`;
    return p;
  }

  private codeBox(relay: RelayClient): HTMLElement {
    const code = relay.pairingCode;
    const shown = this.revealed ? code : '•'.repeat(code.length);
    const label = translate(this.revealed ? 'pairing.hide' : 'pairing.reveal');
    const reveal = h('button', { class: 'icon-btn', type: 'button', title: label, 'aria-label': label, 'aria-pressed': String(this.revealed), 'data-focus': 'reveal' });
    reveal.innerHTML = this.revealed ? icons.eyeOff(16) : icons.eye(16);
    reveal.addEventListener('click', () => {
      this.revealed = !this.revealed;
      this.render();
    });
    return h(
      'div',
      { class: 'pairing-code-box' },
      h('span', { class: `pairing-code${this.revealed ? '' : ' is-masked'}`, 'data-code-shown': String(this.revealed) }, shown),
      reveal,
    );
  }

  private actions(relay: RelayClient): HTMLElement {
    const copy = h('button', { class: `btn btn--sm pairing-copy${this.copied ? ' is-copied' : ''}`, type: 'button', 'data-focus': 'copy' });
    copy.innerHTML = icons.copy(14) + ' ';
    copy.append(translate(this.copied ? 'pairing.copied' : 'pairing.copy'));
    copy.addEventListener('click', () => void this.copyCode(relay.pairingCode));
    const regenerate = h('button', { class: 'btn btn--sm pairing-regenerate', type: 'button', 'data-focus': 'regenerate' }, translate('pairing.regenerate'));
    regenerate.addEventListener('click', () => {
      this.revealed = false;
      relay.regenerateCode();
      this.render();
    });
    const disable = h('button', { class: 'btn btn--sm btn--danger-outline pairing-disable', type: 'button', 'data-focus': 'disable' }, translate('pairing.disable'));
    disable.addEventListener('click', () => {
      relay.setPairingEnabled(false);
      this.render();
    });
    return h('div', { class: 'pairing-actions' }, copy, regenerate, disable);
  }

  private async copyCode(code: string): Promise<void> {
    let done = false;
    try {
      await navigator.clipboard.writeText(code);
      done = true;
    } catch {
      done = false;
    }
    if (!done) {
      const area = h('textarea', { class: 'pairing-copy-area', readonly: true, 'aria-hidden': 'true' });
      area.value = code;
      document.body.append(area);
      area.select();
      try {
        document.execCommand('copy');
      } catch {
        // nothing more to try; the label still confirms what was attempted
      }
      area.remove();
    }
    if (this.store.disposed) return;
    this.copied = true;
    if (this.copyResetTimer) clearTimeout(this.copyResetTimer);
    this.copyResetTimer = setTimeout(() => {
      this.copyResetTimer = null;
      this.copied = false;
      this.render();
    }, COPIED_MS);
    this.render();
  }

  private rename(row: DeviceRow, name: string): void {
    row.named = name;
    row.name.textContent = name;
    row.name.title = name;
    row.grant.setAttribute('aria-label', `${translate('pairing.grant')}: ${name}`);
    const removeLabel = translate('pairing.removeDevice', { name });
    row.remove.title = removeLabel;
    row.remove.setAttribute('aria-label', removeLabel);
  }

  private deviceRow(relay: RelayClient, c: PairedClient, now: number): Omit<DeviceRow, 'shows'> {
    const name = h('span', { class: 'pairing-device-name ellipsis', title: c.name }, c.name);
    const badges = h('span', { class: 'badges' }, ...this.surfaceBadges(c));
    if (now - c.connectedAt < NEW_MS) badges.prepend(h('span', { class: 'badge badge--info' }, translate('pairing.newDevice')));
    const grant = h('select', { class: 'pairing-grant', 'aria-label': `${translate('pairing.grant')}: ${c.name}`, title: translate('pairing.grant'), 'data-focus': `grant:${c.id}` });
    for (const mode of TOOL_MODES) {
      const option = h('option', { value: mode }, translate(GRANT_LABEL[mode]));
      option.selected = mode === c.grant;
      grant.append(option);
    }
    grant.disabled = !relay.allowRemoteEdits;
    grant.addEventListener('change', () => void relay.setClientGrant(c.id, grant.value as ToolMode));
    const removeLabel = translate('pairing.removeDevice', { name: c.name });
    const remove = h('button', { class: 'icon-btn pairing-remove', type: 'button', title: removeLabel, 'aria-label': removeLabel, 'data-focus': `remove:${c.id}` });
    remove.append(removeIcon());
    remove.addEventListener('click', () => {
      relay.removeClient(c.id);
      this.render();
    });
    const age = h('span', { class: 'pairing-device-age' }, connectedFor(c.connectedAt, now));
    const el = h(
      'li',
      { class: 'pairing-device', 'data-client-id': c.id },
      h('div', { class: 'pairing-device-head' }, name, remove),
      h('div', { class: 'pairing-device-meta' }, badges,
        h('span', { class: 'pairing-device-joined' }, translate('pairing.joinedAt', { time: clockTime(c.connectedAt) })),
        age),
      grant,
    );
    return { el, age, named: c.name, name, grant, remove };
  }

  private activityLine(line: RelayActivity): HTMLElement {
    const text = this.activityText(line);
    return h('li', { class: `pairing-activity-line${line.kind === 'uploaded' ? '' : ' is-refused'}`, 'data-kind': line.kind, title: text },
      h('span', { class: 'pairing-activity-time' }, clockTime(line.at)), ' ', h('span', { class: 'pairing-activity-text' }, text));
  }

  private activityText(line: RelayActivity): string {
    const device = line.device;
    if (line.kind === 'uploaded') return translate('pairing.uploaded', { device, file: line.fileName, path: line.detail });
    if (line.kind === 'upload_refused') return translate('pairing.uploadRefused', { device, file: line.fileName, reason: uploadRefusalText(line.detail) });
    const size = megabytes(line.bytes ?? 0);
    // An upload's file travels as base64 in the frame: three bytes in four characters.
    if (line.fileName) return translate('pairing.uploadTooLarge', { device, file: line.fileName, size, limit: megabytes((RELAY_FRAME_LIMIT * 3) / 4) });
    return translate('pairing.frameTooLarge', { device, size, limit: megabytes(RELAY_FRAME_LIMIT) });
  }

  private surfaceBadges(c: PairedClient): HTMLElement[] {
    const surface = c.surface;
    if (!isOfficeSurface(surface)) return [h('span', { class: 'badge' }, translate('pairing.surfaceChat'))];
    const app = SURFACE_LABEL[surface];
    const ready = connectedOfficeSurface(c) === surface;
    return [
      h('span', { class: `badge${ready ? ' badge--info' : ''}`, 'data-available': String(ready) },
        translate(ready ? 'pairing.addinReady' : 'pairing.addinMissing', { app })),
    ];
  }

  private relayHint(): HTMLElement {
    const link = h('a', { href: PARTICIPANT_PAGE_URL, target: '_blank', rel: 'noopener noreferrer' }, PARTICIPANT_PAGE_URL);
    return h('p', { class: 'side-hint pairing-relay-hint' }, `${translate('pairing.relayHint')} `, link);
  }

  private editsSwitch(relay: RelayClient): HTMLElement {
    const input = h('input', { class: 'switch', type: 'checkbox', id: 'pairing-allow-edits', 'data-focus': 'edits' });
    input.checked = relay.allowRemoteEdits;
    input.addEventListener('change', () => {
      relay.setAllowRemoteEdits(input.checked);
      this.render();
    });
    return h(
      'div',
      { class: 'pairing-edits' },
      h('label', { class: 'pairing-edits-row', for: 'pairing-allow-edits' }, h('span', {}, translate('pairing.allowEdits')), input),
      h('p', { class: 'side-hint' }, translate(relay.allowRemoteEdits ? 'pairing.allowEditsOn' : 'pairing.allowEditsOff')),
    );
  }

  private syncAgeTimer(): void {
    const want = !!this.relay && this.relay.clients.length > 0 && !this.store.disposed;
    if (want && !this.ageTimer) this.ageTimer = setInterval(() => this.nextFrame.request(), AGE_REFRESH_MS);
    if (!want && this.ageTimer) {
      clearInterval(this.ageTimer);
      this.ageTimer = null;
    }
  }

  dispose(): void {
    this.store.dispose();
    this.element.remove();
  }
}
