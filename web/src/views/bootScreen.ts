// What the window shows while start-up decides between sign-in and the shell.

import { Disposables } from '../base/disposables';
import { h } from '../base/dom';
import { onLanguageChange, translate } from '../models/i18n';
import { icons } from './icons';

export class BootScreen {
  readonly element: HTMLDivElement;
  private readonly store = new Disposables();
  private readonly brand: HTMLDivElement;
  private readonly status: HTMLDivElement;

  constructor(container: HTMLElement) {
    const logo = h('div', { class: 'boot-logo' });
    logo.innerHTML = icons.bot(40);
    this.brand = h('div', { class: 'boot-brand' });
    this.status = h('div', { class: 'boot-status', role: 'status' });
    this.element = h(
      'div',
      { class: 'boot-screen', 'data-drag-region': '' },
      logo,
      this.brand,
      h('div', { class: 'boot-spinner', 'aria-hidden': 'true' }),
      this.status,
    );
    this.render();
    this.store.add(onLanguageChange(() => this.render()));
    container.replaceChildren(this.element);
    this.store.add(() => this.element.remove());
  }

  private render(): void {
    this.brand.textContent = translate('app.brand');
    this.status.textContent = translate('agent.loading');
  }

  dispose(): void {
    this.store.dispose();
  }
}
