// Line icons of the hosted services, the user's own servers and any other.

import { escapeEntities } from '../../base/dom';

const PATHS: Record<string, string> = {
  'dunvikai-website-hosting': '<circle cx="12" cy="12" r="9"/><path d="M3 12h18M12 3a14 14 0 0 1 0 18M12 3a14 14 0 0 0 0 18"/>',
  'dunvikai-generate-image': '<rect x="3" y="4" width="18" height="16" rx="2"/><circle cx="9" cy="10" r="2"/><path d="M21 16l-5-5-9 9"/>',
  'dunvikai-generate-tts': '<path d="M4 9v6h4l5 4V5L8 9z"/><path d="M16 9a4 4 0 0 1 0 6M19 6a8 8 0 0 1 0 12"/>',
  'dunvikai-generate-stt': '<rect x="9" y="3" width="6" height="11" rx="3"/><path d="M5 11a7 7 0 0 0 14 0M12 18v3"/>',
  'dunvikai-ocr': '<path d="M4 8V4h4M16 4h4v4M20 16v4h-4M8 20H4v-4"/><path d="M8 10h8M8 14h5"/>',
  'dunvikai-research': '<circle cx="11" cy="11" r="6"/><path d="M20 20l-4.5-4.5"/>',
  'dunvikai-reminder': '<path d="M6 16V11a6 6 0 0 1 12 0v5l2 2H4z"/><path d="M10 21h4"/>',
  'dunvikai-slides': '<path d="M3 4h18M5 4v11h14V4M12 15v4M8 21l4-2 4 2"/>',
  'dunvikai-fileconversion': '<path d="M4 7h13l-3-3M20 17H7l3 3"/>',
  'dunvikai-mediasearch': '<rect x="3" y="5" width="18" height="14" rx="2"/><path d="M10 9l5 3-5 3z"/>',
};
const CODE = '<path d="M8 7l-5 5 5 5M16 7l5 5-5 5"/>';
const SERVER = '<rect x="4" y="4" width="16" height="7" rx="1"/><rect x="4" y="13" width="16" height="7" rx="1"/><path d="M8 7.5h.01M8 16.5h.01"/>';

export function serverIcon(name: string, foreign: boolean): string {
  const body = PATHS[name] ?? (foreign ? CODE : SERVER);
  return (
    `<svg class="icon" width="18" height="18" viewBox="0 0 24 24" fill="none" stroke="currentColor" stroke-width="2" ` +
    `stroke-linecap="round" stroke-linejoin="round" aria-hidden="true" data-icon="${escapeEntities(name)}">${body}</svg>`
  );
}
