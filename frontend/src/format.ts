// Display formats shared by the screens.

const twoDigits = (value: number) => String(value).padStart(2, "0");

/** M:SS below an hour, H:MM:SS from one hour on. */
export function formatDuration(totalSeconds: number): string {
  const seconds = Number.isFinite(totalSeconds) ? Math.max(0, Math.floor(totalSeconds)) : 0;
  const hours = Math.floor(seconds / 3600);
  const minutes = Math.floor((seconds % 3600) / 60);
  const rest = seconds % 60;
  return hours > 0 ? `${hours}:${twoDigits(minutes)}:${twoDigits(rest)}` : `${minutes}:${twoDigits(rest)}`;
}

/** Medium date and short time in the page's language; a text that is no date is shown as it is. */
export function formatDateTime(isoTime: string, locale: string): string {
  const date = new Date(isoTime);
  if (Number.isNaN(date.getTime())) return isoTime;
  return new Intl.DateTimeFormat(locale === "fr" ? "fr" : "en", { dateStyle: "medium", timeStyle: "short" }).format(
    date,
  );
}
