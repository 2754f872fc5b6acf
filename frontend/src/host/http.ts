// fetch over the host's HTTP client commands: the page's requests leave through the native client,
// whose scope decides which origins the page may reach.
import { errorText, invoke } from "./bridge";

type HeaderList = [string, string][];

interface FetchSendAnswer {
  status: number;
  statusText: string;
  url: string;
  headers: HeaderList;
  rid: number;
}

const nullBodyStatuses = new Set([101, 103, 204, 205, 304]);

function abortError(): DOMException {
  return new DOMException("The request was aborted.", "AbortError");
}

export async function hostFetch(input: RequestInfo | URL, init?: RequestInit): Promise<Response> {
  const request = new Request(input, init);
  const signal = init?.signal ?? null;
  if (signal?.aborted) throw abortError();

  const body = request.body === null ? null : Array.from(new Uint8Array(await request.arrayBuffer()));
  const headers: HeaderList = [];
  request.headers.forEach((value, name) => headers.push([name, value]));

  let rid: number;
  try {
    rid = await invoke<number>("plugin:http|fetch", {
      clientConfig: { method: request.method.toUpperCase(), url: request.url, headers, data: body },
    });
  } catch (error) {
    throw new TypeError(errorText(error));
  }

  const cancel = () => {
    void invoke("plugin:http|fetch_cancel", { rid }).catch(() => undefined);
  };
  signal?.addEventListener("abort", cancel, { once: true });
  try {
    const answer = await invoke<FetchSendAnswer>("plugin:http|fetch_send", { rid });
    const bytes = await invoke<number[]>("plugin:http|fetch_read_body", { rid: answer.rid });
    if (signal?.aborted) throw abortError();
    const response = new Response(nullBodyStatuses.has(answer.status) ? null : new Uint8Array(bytes), {
      status: answer.status,
      statusText: answer.statusText,
      headers: answer.headers,
    });
    Object.defineProperty(response, "url", { value: answer.url });
    return response;
  } catch (error) {
    if (error instanceof DOMException && error.name === "AbortError") throw error;
    throw new TypeError(errorText(error));
  } finally {
    signal?.removeEventListener("abort", cancel);
  }
}
