// The side panel's pairing tab: the relay state of the workspace in front,
// its code, the devices in its room with what each may do, and the switch
// for remote edits. Showing a workspace here is what brings its relay
// client into being, whether or not the panel is ever opened.

import { Disposables } from '../../base/disposables';
import { escapeEntities, h } from '../../base/dom';
import { getLanguage, onLanguageChange, translate } from '../../models/i18n';
import { connectedOfficeSurface, isOfficeSurface, SURFACE_LABEL } from '../../models/relay/office';
import { connectedFor, type ToolMode, TOOL_MODES } from '../../models/relay/protocol';
import type { PairedClient, RelayActivity, RelayClient, RelayNotification } from '../../models/relay/relayClient';
import { getOrCreateRelayClient } from '../../models/relay/registry';
import { PARTICIPANT_PAGE_URL } from '../../models/settings';
import type { Target } from '../../models/targets';
import { icons } from '../icons';

const COPIED_MS = 1_500;
// Ages on the rows move on while the panel is visible.
const AGE_REFRESH_MS = 15_000;
// A device that joined this recently is marked new.
const NEW_MS = 60_000;

const RERENDER_ON: RelayNotification[] = [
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

function clockTime(at: number): string {
  return new Date(at).toLocaleTimeString(getLanguage() === 'vi' ? 'vi-VN' : 'en-GB', { hour: '2-digit', minute: '2-digit' });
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

export class PairingPanel {
  readonly element: HTMLElement;
  private readonly store = new Disposables();
  private relay: RelayClient | null = null;
  private relayUnsubs: (() => void)[] = [];
  private revealed = false;
  private copied = false;
  private copyResetTimer: ReturnType<typeof setTimeout> | null = null;
  private ageTimer: ReturnType<typeof setInterval> | null = null;
  private readonly now: () => number;

  constructor(private readonly options: PairingPanelOptions = {}) {
    this.now = options.now ?? (() => Date.now());
    this.element = h('div', { class: 'pairing-view' });
    this.store.add(onLanguageChange(() => this.render()));
    this.store.add(() => this.dropRelay());
    this.store.add(() => {
      if (this.copyResetTimer) clearTimeout(this.copyResetTimer);
      if (this.ageTimer) clearInterval(this.ageTimer);
    });
    this.render();
  }

  get client(): RelayClient | null {
    return this.relay;
  }

  setWorkspace(workspace: string | null, target: Target | null): void {
    this.dropRelay();
    if (!workspace || !target) {
      this.render();
      return;
    }
    const relay = getOrCreateRelayClient(target, workspace);
    this.relay = relay;
    for (const name of RERENDER_ON) this.relayUnsubs.push(relay.on(name, () => this.render()));
    this.relayUnsubs.push(relay.on('relay://client_joined', () => this.options.onJoin?.()));
    if (relay.pairingEnabled && !relay.isConnected) relay.start();
    this.render();
  }

  refresh(): void {
    this.render();
  }

  private dropRelay(): void {
    for (const off of this.relayUnsubs.splice(0)) off();
    this.relay = null;
  }

  private render(): void {
    if (this.store.disposed) return;
    // Re-rendering replaces the controls: keep the keyboard where it was.
    const focused = (document.activeElement as HTMLElement | null)?.dataset?.focus;
    this.renderBody();
    if (focused) this.element.querySelector<HTMLElement>(`[data-focus="${CSS.escape(focused)}"]`)?.focus();
  }

  private renderBody(): void {
    const relay = this.relay;
    this.syncAgeTimer();
    if (!relay) {
      this.element.replaceChildren(h('p', { class: 'side-state' }, translate('pairing.noWorkspace')));
      return;
    }
    if (!relay.pairingEnabled) {
      const enable = h('button', { class: 'btn btn--primary', type: 'button', 'data-focus': 'enable' }, translate('pairing.enable'));
      enable.addEventListener('click', () => {
        relay.setPairingEnabled(true);
        this.render();
      });
      this.element.replaceChildren(
        h('div', { class: 'pairing-disabled' }, h('p', { class: 'side-hint' }, translate('pairing.disabledHint')), enable),
      );
      return;
    }
    const activity = this.activity(relay);
    this.element.replaceChildren(
      this.statusRow(relay),
      this.intro(),
      this.codeBox(relay),
      this.actions(relay),
      this.devices(relay),
      ...(activity ? [activity] : []),
      this.relayHint(),
      h('hr', { class: 'pairing-divider' }),
      this.editsSwitch(relay),
    );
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

  private devices(relay: RelayClient): HTMLElement {
    const clients = relay.clients;
    if (clients.length === 0) return h('p', { class: 'side-hint pairing-no-devices' }, translate('pairing.noDevices'));
    const list = h('ul', { class: 'pairing-devices', 'aria-label': translate('pairing.connectedDevices') });
    for (const c of clients) list.append(this.deviceRow(relay, c));
    return h('section', { class: 'pairing-devices-section' },
      h('h4', { class: 'side-heading' }, translate('pairing.connectedDevices')), list,
      relay.allowRemoteEdits ? h('p', { class: 'side-hint pairing-grant-hint' }, translate('pairing.grantHint')) : null);
  }

  private deviceRow(relay: RelayClient, c: PairedClient): HTMLElement {
    const age = connectedFor(c.connectedAt, this.now());
    const name = h('span', { class: 'pairing-device-name ellipsis', title: c.name }, c.name);
    const badges = h('span', { class: 'badges' }, ...this.surfaceBadges(c));
    if (this.now() - c.connectedAt < NEW_MS) badges.prepend(h('span', { class: 'badge badge--info' }, translate('pairing.newDevice')));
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
    remove.innerHTML = icons.x(14);
    remove.addEventListener('click', () => relay.removeClient(c.id));
    return h(
      'li',
      { class: 'pairing-device', 'data-client-id': c.id },
      h('div', { class: 'pairing-device-head' }, name, remove),
      h('div', { class: 'pairing-device-meta' }, badges,
        h('span', { class: 'pairing-device-joined' }, translate('pairing.joinedAt', { time: clockTime(c.connectedAt) })),
        h('span', { class: 'pairing-device-age' }, age)),
      grant,
    );
  }

  /** Each upload of the room, written or refused, newest first. */
  private activity(relay: RelayClient): HTMLElement | null {
    const lines = relay.activity;
    if (lines.length === 0) return null;
    const list = h('ul', { class: 'pairing-activity', 'aria-label': translate('pairing.activity') });
    for (const line of lines.reverse()) list.append(this.activityLine(line));
    return h('section', { class: 'pairing-activity-section' }, h('h4', { class: 'side-heading' }, translate('pairing.activity')), list);
  }

  private activityLine(line: RelayActivity): HTMLElement {
    const text =
      line.kind === 'uploaded'
        ? translate('pairing.uploaded', { device: line.device, file: line.fileName, path: line.detail })
        : translate('pairing.uploadRefused', { device: line.device, file: line.fileName, reason: line.detail });
    return h('li', { class: `pairing-activity-line${line.kind === 'uploaded' ? '' : ' is-refused'}`, 'data-kind': line.kind, title: text },
      h('span', { class: 'pairing-activity-time' }, clockTime(line.at)), ' ', h('span', { class: 'ellipsis' }, text));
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
    if (want && !this.ageTimer) this.ageTimer = setInterval(() => this.render(), AGE_REFRESH_MS);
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
