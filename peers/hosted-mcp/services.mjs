// The maker's ten hosted MCP services as the stand-in serves them: their ids
// and tool lists (the desktop program's own table), and the test host of each
// under HOSTED_DOMAIN (set KELVRA_DUNVIK_HOSTED_DOMAIN to it).
export const HOSTED_DOMAIN = 'dunvikai.localhost';

export const HOSTED_SERVICES = [
  { id: 'dunvikai-website-hosting', tools: ['host_html', 'edit_html', 'get_upload_permanent_public_hosting_url'] },
  { id: 'dunvikai-generate-image', tools: ['generate_image', 'get_upload_url', 'vectorize_image', 'edit_image', 'upscale_image'] },
  { id: 'dunvikai-generate-tts', tools: ['synthesize_speech'] },
  { id: 'dunvikai-generate-stt', tools: ['transcribe_audio', 'get_upload_url'] },
  { id: 'dunvikai-ocr', tools: ['get_upload_url', 'extract_text'] },
  { id: 'dunvikai-research', tools: ['get_markdown_from_url', 'get_basic_research_results'] },
  { id: 'dunvikai-reminder', tools: ['list_reminders', 'add_reminder', 'remove_reminder'] },
  {
    id: 'dunvikai-slides',
    tools: ['search_stock_photos', 'get_image_upload_url', 'list_icons', 'get_icon_svg', 'render_slide', 'build_pptx', 'render_deck'],
  },
  { id: 'dunvikai-fileconversion', tools: ['get_upload_url', 'convert_file', 'render_to_image'] },
  { id: 'dunvikai-mediasearch', tools: ['search_stock_photos', 'search_stock_videos', 'search_stock_sound_effects', 'search_stock_music'] },
];

// "dunvikai-ocr" -> "ocr.dunvikai.localhost", as the desktop program derives it.
export function hostedHost(id) {
  return `${id.replace(/^dunvikai-/, '')}.${HOSTED_DOMAIN}`;
}
