// The page's entry: boots when the page has its application element.

import '../styles/main.css';
import '../styles/agent.css';
import { Boot } from './boot';

// The entry runs as soon as it has loaded (async), so start-up does not wait
// for the style sheet; the page's body may still be on its way then.
function start(): void {
  const root = document.getElementById('app');
  if (!root) return;
  // The screens are most of the code: they load as a module of their own
  // while the first command is on its way.
  void new Boot(root, import('./screens').then((m) => m.screens)).run();
}

// A driven window (the end-to-end tests) loads the module its driver reaches
// the bridge through; a normal start does not fetch it.
if (navigator.webdriver) void import('./automation').then((m) => m.bridge);

if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', start, { once: true });
else start();
