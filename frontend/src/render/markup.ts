// Small helpers every template uses. Every inserted text goes through escapeHtml.
import { listEntries } from "../webapp/records";

/** Any value as escaped text: records from the web application do not always hold the types they should. */
export function escapeHtml(value: unknown): string {
  return String(value)
    .replace(/&/g, "&amp;")
    .replace(/</g, "&lt;")
    .replace(/>/g, "&gt;")
    .replace(/"/g, "&quot;")
    .replace(/'/g, "&#39;");
}

export function option(value: string, text: string, selected: boolean): string {
  return `<option value="${escapeHtml(value)}"${selected ? " selected" : ""}>${escapeHtml(text)}</option>`;
}

export const disabledIf = (condition: boolean): string => (condition ? " disabled" : "");

/** The name of a tree node as text, whatever the web application sent. */
export const nameOf = (node: { name?: unknown }): string => (typeof node.name === "string" ? node.name : "");

/** The entries of a list that are objects; anything that is no list gives none. */
export const listOf = <T extends object>(value: readonly T[] | undefined | null): T[] => listEntries<T>(value);
