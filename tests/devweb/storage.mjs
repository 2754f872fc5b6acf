// Object storage of the development web application: presigned chunk URLs (signed with a key made
// anew at every start) and the PUTs that carry the chunks.
import { createHash, createHmac, randomBytes, timingSafeEqual } from "node:crypto";
import { HttpError, decodeSegment, readBody } from "./http.mjs";

const CHUNK_CONTENT_TYPE = "audio/mp4";

export function createStorage(state) {
  const { settings, recordings } = state;
  // A fresh signing key for every start: presigned URLs of an earlier run never verify.
  const signingKey = randomBytes(32);

  const signature = (path, contentType, expires) =>
    createHmac("sha256", signingKey).update(`PUT\n${path}\n${contentType}\n${expires}`).digest("hex");

  function presign(recording, index) {
    const path = `/storage/${recording.publicId}/chunk-${index}`;
    const expires = Math.floor(Date.now() / 1000) + settings.urlTtlSeconds;
    const query = new URLSearchParams({ expires: String(expires), sig: signature(path, CHUNK_CONTENT_TYPE, expires) });
    return { url: `${state.origin}${path}?${query}`, contentType: CHUNK_CONTENT_TYPE, expiresAt: new Date(expires * 1000).toISOString() };
  }

  function verifyPresigned(url, contentType) {
    const expires = Number(url.searchParams.get("expires"));
    const given = Buffer.from(url.searchParams.get("sig") ?? "", "utf8");
    const wanted = Buffer.from(signature(url.pathname, contentType, expires), "utf8");
    if (given.length !== wanted.length || !timingSafeEqual(given, wanted)) {
      throw new HttpError(403, "The signature does not match the request.");
    }
    if (!Number.isInteger(expires) || expires * 1000 < Date.now()) throw new HttpError(403, "The URL has expired.");
  }

  async function storagePut(req, res, url) {
    if (req.method !== "PUT") throw new HttpError(405, "Method not allowed.");
    const match = /^\/storage\/([^/]+)\/chunk-(\d+)$/.exec(url.pathname);
    if (!match) throw new HttpError(404, "Not found.");
    const contentType = req.headers["content-type"] ?? "";
    verifyPresigned(url, contentType);
    const recording = recordings.get(decodeSegment(match[1]));
    const chunk = recording?.chunks.get(Number(match[2]));
    if (!chunk) throw new HttpError(404, "Not found.");
    const bytes = await readBody(req, settings.maxChunkBytes);
    if (bytes.length === 0) throw new HttpError(400, "The chunk is empty.");
    chunk.bytes = bytes;
    chunk.contentType = contentType;
    chunk.puts += 1;
    res.writeHead(200, { ETag: `"${createHash("md5").update(bytes).digest("hex")}"`, "Content-Length": 0 }).end();
  }

  return { presign, storagePut };
}
