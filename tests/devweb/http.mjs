// Request plumbing of the development web application: errors with a status, JSON and HTML
// answers, bodies read under a size limit.

export class HttpError extends Error {
  constructor(status, message) {
    super(message);
    this.status = status;
  }
}

export function send(res, status, body) {
  if (status === 204) {
    res.writeHead(204).end();
    return;
  }
  const text = JSON.stringify(body);
  res.writeHead(status, { "Content-Type": "application/json; charset=utf-8", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

export function sendHtml(res, status, title, body) {
  const text = `<!doctype html>\n<html lang="en"><head><meta charset="utf-8"><title>${escapeHtml(title)}</title>
<style>body{font:16px system-ui,sans-serif;margin:3em auto;max-width:32em;padding:0 1em}
.button{display:inline-block;margin:.3em 0;padding:.6em 1.2em;border-radius:6px;background:#2a5bd7;color:#fff;text-decoration:none;border:0;font:inherit;cursor:pointer}
.secondary{background:#888}</style></head>
<body>${body}</body></html>\n`;
  res.writeHead(status, { "Content-Type": "text/html; charset=utf-8", "Content-Length": Buffer.byteLength(text) });
  res.end(text);
}

export function readBody(req, limit) {
  return new Promise((resolve, reject) => {
    const declared = Number(req.headers["content-length"]);
    if (Number.isFinite(declared) && declared > limit) {
      reject(new HttpError(413, "The body is too large."));
      return;
    }
    const parts = [];
    let size = 0;
    req.on("data", (part) => {
      size += part.length;
      if (size <= limit) parts.push(part);
    });
    req.on("end", () => (size > limit ? reject(new HttpError(413, "The body is too large.")) : resolve(Buffer.concat(parts))));
    req.on("error", reject);
  });
}

/** The request's JSON object; handlers get the body already read (`req.bodyBytes`). */
export function readJson(req, { required = true } = {}) {
  const bytes = req.bodyBytes;
  if (bytes.length === 0) {
    if (required) throw new HttpError(400, "A JSON body is required.");
    return {};
  }
  if (!/^application\/json\b/i.test(req.headers["content-type"] ?? "")) {
    throw new HttpError(415, "The body must be application/json.");
  }
  let value;
  try {
    value = JSON.parse(bytes.toString("utf8"));
  } catch {
    throw new HttpError(400, "The body is not JSON.");
  }
  if (typeof value !== "object" || value === null || Array.isArray(value)) {
    throw new HttpError(400, "The body must be a JSON object.");
  }
  return value;
}

export function decodeSegment(segment) {
  try {
    return decodeURIComponent(segment);
  } catch {
    throw new HttpError(400, "The path is not valid.");
  }
}

export function escapeHtml(text) {
  return String(text).replace(/[&<>"']/g, (c) => ({ "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" })[c]);
}

