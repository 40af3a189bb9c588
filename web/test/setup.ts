import { afterEach, beforeEach, expect } from 'vitest';
import { liveDisposables } from '../src/base/disposables';
import { languageListenerCount, resetLanguageForTests } from '../src/models/i18n';
import { portal } from '../src/models/portal';
import { zoom } from '../src/models/zoom';
import { resetContextMenuForTests } from '../src/views/contextMenu';
import { installFakeIpc, removeFakeIpc } from './fakeIpc';

beforeEach(() => {
  localStorage.clear();
  sessionStorage.clear();
  resetLanguageForTests();
  portal.resetForTests();
  installFakeIpc();
});

afterEach(() => {
  resetContextMenuForTests();
  zoom.uninstallShortcuts();
  // Whatever a test built must have been released by it.
  const leaked = liveDisposables().size;
  const languageListeners = languageListenerCount();
  for (const d of [...liveDisposables()]) d.dispose();
  resetLanguageForTests();
  document.body.replaceChildren();
  removeFakeIpc();
  expect(leaked, 'disposable lists left undisposed').toBe(0);
  expect(languageListeners, 'language listeners left subscribed').toBe(0);
});
