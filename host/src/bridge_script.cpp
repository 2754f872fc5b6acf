#include "bridge_script.hpp"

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
  const invoke = (key, args) => new Promise((resolve, reject) => {
    let sent;
    try {
      sent = channel.postMessage({ token, key: String(key), args: args === undefined ? {} : args });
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

} // namespace

std::string bridge_script(std::string_view token) {
    std::string script(kScript);
    constexpr std::string_view marker = "@TOKEN@";
    script.replace(script.find(marker), marker.size(), token);
    return script;
}

} // namespace velomar::host
