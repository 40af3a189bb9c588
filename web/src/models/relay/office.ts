// What the host knows of Office commands: the three surfaces, which
// operations write, one English line describing a command, and the failure
// records the host itself returns to the agent.

export type OfficeSurface = 'excel' | 'word' | 'powerpoint';
export const OFFICE_SURFACES: readonly OfficeSurface[] = ['excel', 'word', 'powerpoint'];

export function isOfficeSurface(value: unknown): value is OfficeSurface {
  return value === 'excel' || value === 'word' || value === 'powerpoint';
}

const WRITES: Record<OfficeSurface, ReadonlySet<string>> = {
  excel: new Set([
    'set_range', 'clear_range', 'insert_rows', 'delete_rows', 'append_table_rows', 'add_chart', 'refresh_pivot',
    'set_conditional_format', 'batch',
  ]),
  word: new Set([
    'insert_text', 'replace_selection', 'replace_text', 'insert_paragraph', 'delete_selection', 'format_text',
    'set_paragraph_style', 'insert_html', 'insert_table', 'append_table_rows', 'batch',
  ]),
  powerpoint: new Set([
    'add_slide', 'delete_slide', 'move_slide', 'set_selected_slides', 'add_text_box', 'add_shape', 'set_shape_text',
    'delete_shape', 'insert_slides_from_base64', 'batch',
  ]),
};

export type OfficeCommand = Record<string, unknown>;

export function isWriteOp(surface: OfficeSurface, op: unknown): boolean {
  return typeof op === 'string' && WRITES[surface].has(op);
}

/** A batch writes when any of its commands does; a batch without a list counts as a write. */
export function isOfficeWrite(surface: OfficeSurface, command: OfficeCommand): boolean {
  if (command.op === 'batch' && Array.isArray(command.commands)) {
    return command.commands.some((c) => isWriteOp(surface, (c as OfficeCommand | null)?.op));
  }
  return isWriteOp(surface, command.op);
}

function arg(command: OfficeCommand, name: string, fallback = ''): string {
  const v = command[name];
  if (typeof v === 'string') return v;
  if (typeof v === 'number' && Number.isFinite(v)) return String(v);
  return v === undefined || v === null ? fallback : String(v);
}

function count(command: OfficeCommand, name: string): number {
  const v = command[name];
  return Array.isArray(v) ? v.length : 0;
}

type Describe = (c: OfficeCommand) => string;

const DESCRIBE: Record<OfficeSurface, Record<string, Describe>> = {
  excel: {
    read_range: (c) => `read ${arg(c, 'range')}`,
    read_used_range: (c) => `read used range ${arg(c, 'sheet', '(active sheet)')}`,
    set_range: (c) => `set ${arg(c, 'range')}`,
    clear_range: (c) => `clear ${arg(c, 'range')}`,
    insert_rows: (c) => `insert ${arg(c, 'count', '1')} row(s) at ${arg(c, 'range')}`,
    delete_rows: (c) => `delete rows ${arg(c, 'range')}`,
    read_table: (c) => `read table ${arg(c, 'table')}`,
    append_table_rows: (c) => `append ${count(c, 'rows')} row(s) to table ${arg(c, 'table')}`,
    list_sheets: () => 'list sheets',
    get_selection: () => 'get selection',
    get_workbook_info: () => 'get workbook info',
    add_chart: (c) => `add ${arg(c, 'chartType')} chart from ${arg(c, 'dataRange')}`,
    refresh_pivot: (c) => `refresh pivot ${arg(c, 'pivot', '(all)')}`,
    set_conditional_format: (c) => `conditional format ${arg(c, 'range')}`,
  },
  word: {
    read_document: (c) => `read document (${arg(c, 'what', 'text')})`,
    read_selection: () => 'read selection',
    get_selection: () => 'get selection',
    search: (c) => `search "${arg(c, 'query')}"`,
    list_paragraphs: () => 'list paragraphs',
    read_paragraph: (c) => `read paragraph ${arg(c, 'index')}`,
    list_tables: () => 'list tables',
    read_table: (c) => `read table ${arg(c, 'index')}`,
    get_document_info: () => 'get document info',
    insert_text: () => 'insert text',
    replace_selection: () => 'replace selection',
    replace_text: (c) => `replace "${arg(c, 'query')}" → "${arg(c, 'replacement')}"`,
    insert_paragraph: () => 'insert paragraph',
    delete_selection: () => 'delete selection',
    format_text: () => 'format text',
    set_paragraph_style: (c) => `set paragraph style ${arg(c, 'style')}`,
    insert_html: () => 'insert HTML',
    insert_table: (c) => `insert ${count(c, 'rows')}-row table`,
    append_table_rows: (c) => `append ${count(c, 'rows')} row(s) to table ${arg(c, 'index')}`,
  },
  powerpoint: {
    get_presentation_info: () => 'get presentation info',
    list_slides: () => 'list slides',
    read_slide: (c) => `read slide ${arg(c, 'slide')}`,
    get_selection: () => 'get selection',
    add_slide: () => 'add slide',
    delete_slide: (c) => `delete slide ${arg(c, 'slide')}`,
    move_slide: (c) => `move slide ${arg(c, 'slide')} → ${arg(c, 'toIndex')}`,
    set_selected_slides: (c) => `select ${count(c, 'slideIds')} slide(s)`,
    add_text_box: (c) => `add text box on slide ${arg(c, 'slide')}`,
    add_shape: (c) => `add ${arg(c, 'shapeType')} on slide ${arg(c, 'slide')}`,
    set_shape_text: (c) => `set text on shape ${arg(c, 'shape')}`,
    delete_shape: (c) => `delete shape ${arg(c, 'shape')}`,
    insert_slides_from_base64: () => 'insert slides from file',
  },
};

export function describeOfficeCommand(surface: OfficeSurface, command: OfficeCommand): string {
  const op = typeof command.op === 'string' ? command.op : '';
  if (op === 'batch') return `batch of ${count(command, 'commands')} operation(s)`;
  const describe = Object.prototype.hasOwnProperty.call(DESCRIBE[surface], op) ? DESCRIBE[surface][op] : undefined;
  return describe ? describe(command) : op;
}

export type OfficeErrorCode = 'invalid_op' | 'permission_denied' | 'office_unavailable' | 'unknown';

export type OfficeFailure = {
  commandId: string;
  ok: false;
  error: { code: OfficeErrorCode; message: string };
};

export function officeFailure(commandId: string, code: OfficeErrorCode, message: string): OfficeFailure {
  return { commandId, ok: false, error: { code, message } };
}

export const SURFACE_LABEL: Record<OfficeSurface, string> = { excel: 'Excel', word: 'Word', powerpoint: 'PowerPoint' };

/** What a participant reported of its add-ins. */
export interface OfficeCapabilities {
  surface?: string;
  excelAvailable?: boolean;
  wordAvailable?: boolean;
  powerpointAvailable?: boolean;
}

export function connectedOfficeSurface(c: OfficeCapabilities | undefined): OfficeSurface | null {
  if (!c) return null;
  if (c.surface === 'excel' && c.excelAvailable === true) return 'excel';
  if (c.surface === 'word' && c.wordAvailable === true) return 'word';
  if (c.surface === 'powerpoint' && c.powerpointAvailable === true) return 'powerpoint';
  return null;
}

/**
 * The agent's own names of a tool call, when its permission request carries
 * them: the MCP server and the tool. Only these decide an automatic allow;
 * a title is free text the agent (or a tool) writes and proves nothing.
 */
export function structuredToolName(raw: unknown): { server: string; tool: string } | null {
  if (!raw || typeof raw !== 'object') return null;
  const call = (raw as { toolCall?: unknown }).toolCall;
  if (!call || typeof call !== 'object') return null;
  const meta = (call as { _meta?: unknown })._meta;
  if (!meta || typeof meta !== 'object') return null;
  const { serverName, toolName } = meta as { serverName?: unknown; toolName?: unknown };
  if (typeof serverName !== 'string' || typeof toolName !== 'string') return null;
  return { server: serverName, tool: toolName };
}

/**
 * True only for a read operation of the participant's own Office server,
 * named "office-<surface>" as its launch record is.
 */
export function isOwnOfficeRead(raw: unknown, ownServer: string | null): boolean {
  if (!ownServer) return false;
  const names = structuredToolName(raw);
  if (!names || names.server !== ownServer) return false;
  const surface = ownServer.slice('office-'.length);
  if (!isOfficeSurface(surface) || names.tool === 'batch') return false;
  if (!Object.prototype.hasOwnProperty.call(DESCRIBE[surface], names.tool)) return false;
  return !isWriteOp(surface, names.tool);
}
