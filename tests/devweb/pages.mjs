// The pages seen in the browser: the sign-in page that hands the companion its callback, and the
// page of a recording where the user confirms or discards it.
import { HttpError, escapeHtml, sendHtml } from "./http.mjs";

const CALLBACK_SCHEME = "velomar-mirvo:";

export function createPages(state) {
  const { users, recordings, decide } = state;

  function authorizePage(res, url) {
    const callback = url.searchParams.get("callback") ?? "";
    const state = url.searchParams.get("state") ?? "";
    let target;
    try {
      target = new URL(callback);
    } catch {
      target = null;
    }
    if (!target || target.protocol !== CALLBACK_SCHEME) {
      return sendHtml(res, 400, "Sign-in refused", "<h1>Sign-in refused</h1><p>The callback is not the companion's.</p>");
    }
    if (state === "") return sendHtml(res, 400, "Sign-in refused", "<h1>Sign-in refused</h1><p>The state is missing.</p>");
    const links = [...users.values()]
      .map((user) => {
        const link = new URL(target.href);
        for (const [key, value] of [
          ["state", state],
          ["token", user.tokens[0] ?? ""],
          ["name", user.name],
          ["org", user.org],
          ["locale", user.locale],
        ]) {
          link.searchParams.set(key, value);
        }
        return `<p><a class="button" data-user="${user.id}" href="${escapeHtml(link.href)}">Sign in as ${escapeHtml(user.name)}</a> (${escapeHtml(user.org)})</p>`;
      })
      .join("\n");
    return sendHtml(res, 200, "Sign in to Velomar", `<h1>Sign in to the Velomar companion</h1>\n${links}`);
  }

  async function recordingPage(req, res, publicId, action) {
    const recording = recordings.get(publicId);
    if (!recording) return sendHtml(res, 404, "Not found", "<h1>Mirvo not found</h1>");
    if (req.method === "POST") {
      decide(recording, action);
      res.writeHead(303, { Location: `/app/mirvo/${encodeURIComponent(publicId)}` }).end();
      return;
    }
    if (action !== "") throw new HttpError(405, "Method not allowed.");
    const id = escapeHtml(encodeURIComponent(publicId));
    const form = (verb, label, extra = "") =>
      `<form method="post" action="/app/mirvo/${id}/${verb}" style="display:inline"><button class="button ${extra}" type="submit">${label}</button></form>`;
    const controls = [
      recording.status === "awaiting_confirm" ? form("confirm", "Confirm") : "",
      recording.status !== "discarded" && recording.status !== "confirmed" ? form("discard", "Discard", "secondary") : "",
    ].join(" ");
    const chunks = [...recording.chunks.values()].filter((chunk) => chunk.completions > 0).length;
    sendHtml(
      res,
      200,
      "Mirvo",
      `<h1>${escapeHtml(recording.title ?? "Mirvo")}</h1>
<p>Status: <strong data-status>${escapeHtml(recording.status)}</strong></p>
<p>Duration: ${recording.durationSeconds} s · chunks uploaded: ${chunks}</p>
<p>${controls}</p>`,
    );
  }

  return { authorizePage, recordingPage };
}
