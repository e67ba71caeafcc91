// The settings panel's fixed words: the labels of the setting values in the order they are
// offered, history times, and the week's usage line.

import type { UsageRecord } from '../engine/service-client';

export const LANGUAGES: readonly [string, string][] = [
  ['auto', 'Detect automatically'],
  ['en', 'English'],
  ['hinglish', 'Hinglish'],
  ['hi', 'Hindi'],
  ['bn', 'Bengali'],
  ['ta', 'Tamil'],
  ['te', 'Telugu'],
  ['mr', 'Marathi'],
  ['gu', 'Gujarati'],
  ['kn', 'Kannada'],
  ['ml', 'Malayalam'],
  ['pa', 'Punjabi'],
];

export const OUTPUTS: readonly [string, string][] = [
  ['as-spoken', 'As spoken'],
  ['english', 'English'],
  ['devanagari', 'Devanagari (Hindi script)'],
];

export const STYLES: readonly [string, string][] = [
  ['verbatim', 'Verbatim'],
  ['clean', 'Clean'],
  ['casual', 'Casual'],
  ['formal', 'Formal'],
  ['prompt', 'Prompt (for coding agents)'],
];

export const CATEGORIES: readonly [string, string][] = [
  ['agent', 'Coding agents'],
  ['code', 'Code editors'],
  ['terminal', 'Terminals'],
  ['chat', 'Chat apps'],
  ['email', 'Email'],
  ['docs', 'Documents'],
  ['browser', 'Browser'],
  ['other', 'Everything else'],
];

/** Beside the history switch when it is off. */
export const HISTORY_OFF_NOTE =
  'Off: nothing of your dictations is written to this computer. One that could not be written up is kept for Retry only until Pelmar Companion quits.';

export const categoryLabel = (category: unknown) =>
  (CATEGORIES.find(([value]) => value === category) ?? CATEGORIES.find(([value]) => value === 'other')!)[1];

/** "just now", "{m} min ago", "{h} h ago", or the day and short month (in `timeZone`, the
 *  system's own when not given). */
export function relativeTime(at: string, now = new Date(), locale?: string, timeZone?: string): string {
  const time = new Date(at);
  // Nearest whole minute, a half minute going down: 30 seconds ago is "just now".
  const minutes = Math.ceil((now.getTime() - time.getTime()) / 60000 - 0.5);
  if (minutes < 1) return 'just now';
  if (minutes < 60) return `${minutes} min ago`;
  const hours = Math.round(minutes / 60);
  if (hours < 24) return `${hours} h ago`;
  return time.toLocaleDateString(locale, { day: 'numeric', month: 'short', timeZone });
}

/** The usage hint and the meter's share (null when there is no weekly limit); the reset day is
 *  the day in `timeZone`, the system's own when not given. */
export function usageLine(usage: UsageRecord, locale?: string, timeZone?: string): { hint: string; percent: number | null; used: string; limit: string | null } {
  const number = (n: number) => n.toLocaleString(locale);
  const used = usage.wordsUsed ?? 0;
  const limit = typeof usage.wordsLimit === 'number' && usage.wordsLimit !== 0 ? usage.wordsLimit : null;
  let hint = limit !== null ? `${number(used)} of ${number(limit)} words` : `${number(used)} words, no weekly cap`;
  if (typeof usage.monthWords === 'number') hint += ` · ${number(usage.monthWords)} this month`;
  if (usage.resetsAt && limit !== null) {
    const date = new Date(usage.resetsAt);
    if (!Number.isNaN(date.getTime())) hint += ` · resets ${date.toLocaleDateString(locale, { weekday: 'short', day: 'numeric', month: 'short', timeZone })}`;
  }
  return { hint, percent: limit !== null ? Math.min(100, (used / limit) * 100) : null, used: number(used), limit: limit !== null ? number(limit) : null };
}
