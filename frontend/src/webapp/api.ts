// One operation per web-application endpoint, with the reading of its answer.
import { MirvoRequestError, pathSegment, requestWebApp, statusError } from "./request";
import {
  contextBody,
  isObject,
  listEntries,
  parseTimer,
  readMirvoSummary,
  type ChunkCompletion,
  type ChunkTarget,
  type ClientTree,
  type ListenContext,
  type MirvoContext,
  type MirvoListEntry,
  type MirvoSummary,
  type RecordingInfo,
  type TimerRecord,
} from "./records";

interface Sent {
  response: Response;
  path: string;
  method: string;
}

/** The trimmed `error` text of a JSON error answer, or null. */
async function errorAnswerDetail(response: Response): Promise<string | null> {
  try {
    const answer: unknown = JSON.parse(await response.text());
    if (isObject(answer) && typeof answer.error === "string" && answer.error.trim() !== "") {
      return answer.error.trim();
    }
  } catch {
    // An answer that is not JSON carries no detail.
  }
  return null;
}

async function send(
  origin: string,
  token: string,
  method: string,
  path: string,
  body?: unknown,
  readsDetail = false,
): Promise<Sent> {
  const response = await requestWebApp(origin, token, path, {
    method,
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (!response.ok) {
    throw statusError(response.status, path, method, readsDetail ? await errorAnswerDetail(response) : null);
  }
  return { response, path, method };
}

/** The JSON of a 2xx answer; a body that is not JSON fails with a plain error. */
async function answerOf(sent: Sent): Promise<unknown> {
  return JSON.parse(await sent.response.text());
}

function lacking(sent: Sent): MirvoRequestError {
  return new MirvoRequestError("failed", sent.response.status, sent.path, sent.method);
}

async function summaryOf(sent: Sent): Promise<MirvoSummary> {
  const summary = readMirvoSummary(await answerOf(sent));
  if (!summary) throw lacking(sent);
  return summary;
}

async function timerOf(sent: Sent): Promise<TimerRecord> {
  const answer = await answerOf(sent);
  const timer = parseTimer(isObject(answer) ? answer.timer : undefined);
  if (!timer) throw lacking(sent);
  return timer;
}

const mirvoPath = (publicId: string) => `/api/mirvos/${pathSegment(publicId)}`;

export async function listMirvos(origin: string, token: string): Promise<MirvoListEntry[]> {
  const answer = await answerOf(await send(origin, token, "GET", "/api/mirvos"));
  const mirvos = isObject(answer) && Array.isArray(answer.mirvos) ? answer.mirvos : [];
  return mirvos.filter(isObject).map((entry) => ({
    ...entry,
    status: entry.status == null || entry.status === "" ? "stopped" : String(entry.status),
  }));
}

export async function getListenContext(origin: string, token: string): Promise<ListenContext> {
  const sent = await send(origin, token, "GET", "/api/mirvos/context");
  const answer = await answerOf(sent);
  const context = isObject(answer) ? answer.context : undefined;
  if (!isObject(context)) throw lacking(sent);
  return {
    clients: listEntries<ClientTree>(context.clients),
    timer: isObject(context.timer) ? (context.timer as unknown as ListenContext["timer"]) : null,
  };
}

/** Creates a recording; answers the web application's `mirvo` object unchanged. */
export async function createMirvo(
  origin: string,
  token: string,
  recording: RecordingInfo,
  status?: string,
  context?: MirvoContext | null,
): Promise<Record<string, unknown>> {
  const localRef = recording.localRef?.trim() ?? "";
  const body: Record<string, unknown> = {
    durationSeconds: recording.durationSeconds,
    status: status ?? "stopped",
    clientId: context ? context.clientId : null,
    subClientId: context ? context.subClientId : null,
    subClientUnsure: context ? context.subClientUnsure : true,
    wantsTimeEntry: context ? context.wantsTimeEntry : false,
  };
  if (localRef !== "") {
    body.audio = {
      localRef,
      filename: recording.filename,
      contentType: recording.contentType,
      byteSize: recording.byteSize,
    };
  }
  const sent = await send(origin, token, "POST", "/api/mirvos", body);
  const answer = await answerOf(sent);
  if (!isObject(answer) || !isObject(answer.mirvo)) throw lacking(sent);
  return answer.mirvo;
}

export async function patchMirvoContext(
  origin: string,
  token: string,
  publicId: string,
  context: MirvoContext,
): Promise<void> {
  await send(origin, token, "PATCH", mirvoPath(publicId), contextBody(context));
}

export async function reportMirvoStop(
  origin: string,
  token: string,
  publicId: string,
  durationSeconds: number,
): Promise<MirvoSummary> {
  return summaryOf(await send(origin, token, "POST", `${mirvoPath(publicId)}/stop`, { durationSeconds }));
}

export async function requestMirvoProcess(
  origin: string,
  token: string,
  publicId: string,
  durationSeconds?: number | null,
): Promise<MirvoSummary> {
  const body = durationSeconds === undefined || durationSeconds === null ? {} : { durationSeconds };
  return summaryOf(await send(origin, token, "POST", `${mirvoPath(publicId)}/process`, body));
}

export async function requestChunkUpload(
  origin: string,
  token: string,
  publicId: string,
  index: number,
): Promise<ChunkTarget> {
  const sent = await send(origin, token, "POST", `${mirvoPath(publicId)}/chunks`, { index });
  const answer = await answerOf(sent);
  const chunk = isObject(answer) ? answer.chunk : undefined;
  if (!isObject(chunk) || typeof chunk.url !== "string" || chunk.url === "") throw lacking(sent);
  return { url: chunk.url, contentType: chunk.contentType as string | undefined };
}

export async function completeChunk(
  origin: string,
  token: string,
  publicId: string,
  index: number,
  completion: ChunkCompletion,
): Promise<void> {
  const body = { byteSize: completion.byteSize, durationSeconds: completion.durationSeconds };
  await send(origin, token, "POST", `${mirvoPath(publicId)}/chunks/${pathSegment(index)}/complete`, body);
}

export async function getMirvoSummary(origin: string, token: string, publicId: string): Promise<MirvoSummary> {
  return summaryOf(await send(origin, token, "GET", mirvoPath(publicId)));
}

export async function discardMirvo(origin: string, token: string, publicId: string): Promise<void> {
  await send(origin, token, "POST", `${mirvoPath(publicId)}/discard`);
}

export async function deleteMirvo(origin: string, token: string, publicId: string): Promise<void> {
  await send(origin, token, "DELETE", mirvoPath(publicId));
}

export interface TimerList {
  timers: TimerRecord[];
  clients: ClientTree[];
}

export async function listTimers(origin: string, token: string): Promise<TimerList> {
  const answer = await answerOf(await send(origin, token, "GET", "/api/timers", undefined, true));
  const timers = isObject(answer) && Array.isArray(answer.timers) ? answer.timers : [];
  return {
    timers: timers.map(parseTimer).filter((timer): timer is TimerRecord => timer !== null),
    clients: listEntries<ClientTree>(isObject(answer) ? answer.clients : undefined),
  };
}

export interface NewTimer {
  clientId?: number;
  subClientId?: number;
  projectId?: number;
}

export async function createTimer(origin: string, token: string, body: NewTimer = {}): Promise<TimerRecord> {
  return timerOf(await send(origin, token, "POST", "/api/timers", body, true));
}

/** The body that saves a time entry when a timer stops. */
export interface TimeEntry {
  clientId: number | null;
  subClientId: number | null;
  projectId: number | null;
  description: string;
}

/** A row's stop names only the description, and the project when the timer has one. */
export interface RowStopEntry {
  description: string;
  projectId?: number;
}

export function postTimerAction(
  origin: string,
  token: string,
  id: number,
  action: "pause" | "resume",
): Promise<TimerRecord>;
export function postTimerAction(
  origin: string,
  token: string,
  id: number,
  action: "stop",
  body: TimeEntry | RowStopEntry,
): Promise<void>;
export async function postTimerAction(
  origin: string,
  token: string,
  id: number,
  action: "pause" | "resume" | "stop",
  body?: TimeEntry | RowStopEntry,
): Promise<TimerRecord | void> {
  const path = `/api/timers/${pathSegment(id)}/${action}`;
  const sent = await send(origin, token, "POST", path, action === "stop" ? body : {}, true);
  if (action !== "stop") return timerOf(sent);
}
