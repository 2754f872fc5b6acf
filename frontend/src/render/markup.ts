// Small helpers every template uses. Every inserted text goes through escapeHtml.

export function escapeHtml(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;").replace(/"/g, "&quot;");
}

export function option(value: string, text: string, selected: boolean): string {
  return `<option value="${escapeHtml(value)}"${selected ? " selected" : ""}>${escapeHtml(text)}</option>`;
}

export const disabledIf = (condition: boolean): string => (condition ? " disabled" : "");

/** The name of a tree node as text, whatever the web application sent. */
export const nameOf = (node: { name?: unknown }): string => (typeof node.name === "string" ? node.name : "");

export const listOf = <T>(value: T[] | undefined | null): T[] => (Array.isArray(value) ? value : []);
