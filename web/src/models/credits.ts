// Figures of the footer's credit meters, from the usage and add-on records.

export type MeterLevel = 'critical' | 'low' | null;

export interface MeterView {
  /** Hidden altogether (the add-on meter without data). */
  hidden: boolean;
  figures: string;
  /** Percentage remaining, 0..100, or null for no bar. */
  percent: number | null;
  level: MeterLevel;
  tooltip: string;
}

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
const txt = (v: unknown): string | null => (typeof v === 'string' && v !== '' ? v : null);

/** Whole numbers as integers, others with at most two decimals and no trailing zeros. */
export function formatFigure(value: number | null): string {
  if (value === null || !Number.isFinite(value)) return '';
  if (Number.isInteger(value)) return String(value);
  return String(Number(value.toFixed(2)));
}

export function meterLevel(percentRemaining: number | null): MeterLevel {
  if (percentRemaining === null) return null;
  if (percentRemaining < 10) return 'critical';
  if (percentRemaining < 25) return 'low';
  return null;
}

function figures(remaining: number | null, total: number | null): string {
  if (remaining !== null && total !== null) return `${formatFigure(remaining)} / ${formatFigure(total)}`;
  if (total !== null) return formatFigure(total);
  if (remaining !== null) return formatFigure(remaining);
  return '';
}

function view(remaining: number | null, total: number | null, percent: number | null, tooltip = ''): MeterView {
  const clamped = percent === null || !Number.isFinite(percent) ? null : Math.min(100, Math.max(0, percent));
  return { hidden: false, figures: figures(remaining, total), percent: clamped, level: meterLevel(clamped), tooltip };
}

const EMPTY: MeterView = { hidden: false, figures: '', percent: null, level: null, tooltip: '' };

export function usageMeter(record: unknown): MeterView {
  if (!record || typeof record !== 'object') return { ...EMPTY };
  const r = record as Record<string, unknown>;
  const used = num(r.used);
  const total = num(r.total);
  const percentUsed = num(r.percentUsed);
  const remaining = used !== null && total !== null ? Math.max(0, total - used) : null;
  const plan = txt(r.plan);
  const resets = txt(r.resetsOn);
  const tooltip = plan && resets ? `${plan} · ${resets}` : (plan ?? resets ?? '');
  return view(remaining, total, percentUsed === null ? null : 100 - percentUsed, tooltip);
}

export function addonMeter(record: unknown): MeterView {
  const hidden: MeterView = { ...EMPTY, hidden: true };
  if (!record || typeof record !== 'object') return hidden;
  const r = record as Record<string, unknown>;
  const given = num(r.remaining);
  const total = num(r.total);
  const used = num(r.used);
  if (given === null && total === null && used === null) return hidden;
  const remaining = given ?? (total !== null && used !== null ? Math.max(0, total - used) : null);
  const percent = remaining !== null && total !== null && total > 0 ? (remaining / total) * 100 : null;
  return view(remaining, total, percent);
}
