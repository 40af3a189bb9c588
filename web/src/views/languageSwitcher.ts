import { h } from '../base/dom';
import { getLanguage, LANGUAGES, onLanguageChange, setLanguage, translate } from '../models/i18n';

export interface LanguageSwitcher {
  element: HTMLDivElement;
  dispose: () => void;
}

export function languageSwitcher(opts: { fullLabels?: boolean } = {}): LanguageSwitcher {
  const full = opts.fullLabels ?? false;
  const element = h('div', { class: full ? 'lang-switch lang-switch--full' : 'lang-switch' });
  const buttons = LANGUAGES.map((lang) => {
    const button = h('button', { class: 'lang-option', type: 'button', title: lang.name }, full ? lang.name : lang.code.toUpperCase());
    button.addEventListener('click', () => setLanguage(lang.code));
    return { code: lang.code, button };
  });
  element.append(...buttons.map((b) => b.button));
  const update = () => {
    element.title = translate('lang.switchTitle');
    const current = getLanguage();
    for (const { code, button } of buttons) {
      button.classList.toggle('is-active', code === current);
      button.setAttribute('aria-pressed', String(code === current));
    }
  };
  update();
  let off: (() => void) | null = onLanguageChange(update);
  return {
    element,
    dispose: () => {
      off?.();
      off = null;
    },
  };
}
