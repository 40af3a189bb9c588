// What the driver of this document (the end-to-end tests, under WebDriver)
// reaches the native side through: the bridge this document's own module took.
// The driver imports this module from the page; a script of another document
// that imports it gets an instance of its own, without a bridge.

import { takenBridge } from '../base/ipc';

export const bridge = takenBridge();

// Where the driver finds this module (the page's resource list leaves out our own scheme).
document.documentElement.dataset.kdAutomation = import.meta.url;
