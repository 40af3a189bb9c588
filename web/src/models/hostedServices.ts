// The hosted services' titles and descriptions come from the native table in
// Vietnamese, the system's own words; an English interface shows these, by
// service id, and anything it does not know as it came.

import { getLanguage } from './i18n';

const ENGLISH: Record<string, { title: string; description: string }> = {
  'dunvikai-website-hosting': { title: 'Website hosting', description: 'Store and host HTML, edit it, upload images.' },
  'dunvikai-generate-image': { title: 'Image creation & editing', description: 'Create and edit images, upscale and vectorise them.' },
  'dunvikai-generate-tts': { title: 'Speech synthesis (TTS)', description: 'Turn text into speech.' },
  'dunvikai-generate-stt': { title: 'Speech recognition (STT)', description: 'Turn audio into text.' },
  'dunvikai-ocr': { title: 'Text recognition (OCR)', description: 'Extract text from images or PDFs.' },
  'dunvikai-research': { title: 'Research tools', description: 'Gather content and fetch web pages as Markdown.' },
  'dunvikai-reminder': { title: 'Reminders', description: 'Manage reminders: add, remove, list.' },
  'dunvikai-slides': { title: 'PowerPoint slides', description: 'Tools that turn HTML slides into PPTX that stays editable.' },
  'dunvikai-fileconversion': {
    title: 'Document conversion',
    description:
      'Convert documents between Word, PowerPoint, Excel, PDF, Markdown and other text formats (doc, ppt, xls, odt, rtf, csv, html...); render SVG/HTML/Python (matplotlib) to images.',
  },
  'dunvikai-mediasearch': { title: 'Free media search', description: 'Find photos, videos, sound effects and music online.' },
};

/** A hosted service's title and description in the interface's language. */
export function hostedServiceText(id: string, title: string, description: string): { title: string; description: string } {
  const english = getLanguage() === 'en' ? ENGLISH[id] : undefined;
  return english ?? { title, description };
}
