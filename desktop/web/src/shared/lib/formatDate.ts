// Cloud times are Unix seconds; shown in the local time zone.
const pad = (n: number) => String(n).padStart(2, '0');

export function formatDate(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${d.getFullYear()}-${pad(d.getMonth() + 1)}-${pad(d.getDate())}`;
}

export function formatDateTime(seconds: number): string {
  const d = new Date(seconds * 1000);
  return `${formatDate(seconds)} ${pad(d.getHours())}:${pad(d.getMinutes())}`;
}
