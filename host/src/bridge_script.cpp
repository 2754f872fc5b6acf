/*
 * Builds the JavaScript that the page runs at document start by filling three markers in a fixed
 * template. The markers are the bridge token, the depth limit and the too-deep text. The last two
 * come from bridge_message.hpp, so the page and the host refuse the same nesting with the same
 * words. The script posts {token, key, args} to the script-message handler and turns the host's
 * JSON answer into a value or a rejection. It keeps event handlers in a map by numeric id and
 * publishes invoke, listen and emit as a frozen, non-writable window property. A separate deliver
 * function dispatches events to the matching handlers.
 */
#include "bridge_script.hpp"

#include "bridge_message.hpp"

namespace velomar::host {
namespace {

// invoke(key, args) -> Promise of the answer (rejected with the error text).
// listen(event, handler) -> Promise of an unlisten function; handler gets {event, id, payload}.
// emit(event, payload) -> Promise.
constexpr std::string_view kScript = R"JS((() => {
  if (window.__VELOMAR_HOST__) return;
  const token = "@TOKEN@";
  const channel = window.webkit.messageHandlers.velomar;
  const handlers = new Map();
  let nextId = 1;
  const unwrap = (text) => {
    const answer = JSON.parse(text);
    if (answer.ok) return answer.value;
    throw answer.error;
  };
  // The message's nesting, counted without recursion; the host refuses the same depth again.
  const tooDeep = (value) => {
    if (value === null || typeof value !== "object") return false;
    const pending = [[value, 2]];
    while (pending.length > 0) {
      const [item, depth] = pending.pop();
      if (depth > @MAX_DEPTH@) return true;
      const children = Array.isArray(item) ? item : ArrayBuffer.isView(item) ? [] : Object.values(item);
      for (let i = 0; i < children.length; i++) {
        const child = children[i];
        if (child !== null && typeof child === "object") pending.push([child, depth + 1]);
      }
    }
    return false;
  };
  const invoke = (key, args) => new Promise((resolve, reject) => {
    let sent;
    try {
      const message = { token, key: String(key), args: args === undefined ? {} : args };
      if (tooDeep(message.args)) {
        reject("@TOO_DEEP@");
        return;
      }
      sent = channel.postMessage(message);
    } catch (e) {
      reject(String(e && e.message ? e.message : e));
      return;
    }
    sent.then((text) => {
      try { resolve(unwrap(text)); } catch (e) { reject(e); }
    }, (e) => reject(String(e && e.message ? e.message : e)));
  });
  const listen = async (event, handler) => {
    const id = nextId++;
    handlers.set(id, { event, handler });
    try {
      await invoke("plugin:event|listen", { event, handler: id });
    } catch (e) {
      handlers.delete(id);
      throw e;
    }
    return async () => {
      if (!handlers.delete(id)) return;
      await invoke("plugin:event|unlisten", { event, eventId: id });
    };
  };
  const emit = (event, payload) => invoke("plugin:event|emit", { event, payload: payload === undefined ? null : payload });
  const deliver = (message) => {
    for (const id of message.ids) {
      const entry = handlers.get(id);
      if (!entry || entry.event !== message.event) continue;
      try {
        entry.handler({ event: message.event, id, payload: message.payload });
      } catch (e) {
        setTimeout(() => { throw e; });
      }
    }
  };
  const hidden = { enumerable: false, configurable: false, writable: false };
  Object.defineProperty(window, "__VELOMAR_HOST__", { value: Object.freeze({ invoke, listen, emit }), ...hidden });
  Object.defineProperty(window, "__VELOMAR_HOST_DELIVER__", { value: deliver, ...hidden });
})();)JS";

// Only the first occurrence of the marker is replaced, and each marker appears exactly once in the
// template.
void replace(std::string& text, std::string_view marker, std::string_view value) {
    text.replace(text.find(marker), marker.size(), value);
}

} // namespace

std::string bridge_script(std::string_view token) {
    std::string script(kScript);
    // The token is placed inside a double-quoted JavaScript string, so it must contain no quote or
    // backslash. The hex digits from random_token contain neither.
    replace(script, "@TOKEN@", token);
    // tooDeep starts the args at depth 2, because on the host the message object wrapping them is
    // depth 1. With a limit of 128, args nested 127 deep pass on both sides and args nested 128
    // deep fail on both.
    replace(script, "@MAX_DEPTH@", std::to_string(kMaxBridgeMessageDepth));
    // This text also lands inside a double-quoted string literal. The page's early rejection then
    // reads exactly like the host's refusal.
    replace(script, "@TOO_DEEP@", kNestedTooDeeplyText);
    return script;
}

} // namespace velomar::host
