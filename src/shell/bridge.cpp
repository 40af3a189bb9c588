#include "shell/bridge.h"

#include <nlohmann/json.hpp>

namespace kd::shell {

std::variant<BridgeMessage, BridgeParseError> parse_bridge_message(std::string_view text) {
    // Repeated members are kept, so that the target reader can refuse a
    // target naming its host twice instead of taking the last one.
    auto parsed = parse_json(text, {.keep_duplicate_keys = true});
    if (!parsed || !parsed->is_object()) return BridgeParseError{"invalid bridge message", 0};
    Json& m = *parsed;
    if (m.contains("closeListeners")) {
        const Json& c = m["closeListeners"];
        if (!c.is_number_integer() || c.get<long long>() < 0) return BridgeParseError{"invalid bridge message", 0};
        return BridgeMessage{BridgeCloseListeners{static_cast<int>(c.get<long long>())}};
    }
    auto id_it = m.find("id");
    if (id_it == m.end() || !id_it->is_number_unsigned() || id_it->get<std::uint64_t>() == 0)
        return BridgeParseError{"invalid bridge message", 0};
    std::uint64_t id = id_it->get<std::uint64_t>();
    auto cmd = m.find("cmd");
    if (cmd == m.end() || !cmd->is_string()) return BridgeParseError{"invalid bridge message: no command name", id};
    Json args = Json::object();
    if (auto a = m.find("args"); a != m.end() && !a->is_null()) {
        if (!a->is_object()) return BridgeParseError{"invalid bridge message: arguments must be an object", id};
        args = *a;
    }
    return BridgeMessage{BridgeInvoke{id, cmd->get<std::string>(), std::move(args)}};
}

bool is_facility_call(std::string_view name) { return name.starts_with("plugin:"); }

namespace {

// The delivery is JSON inside a JS string literal; the page parses it back.
std::string deliver(const Json& message) {
    // Replacing invalid UTF-8 keeps one bad byte in a result from losing the reply.
    const auto text = message.dump(-1, ' ', false, Json::error_handler_t::replace);
    return "window.__kd_deliver && window.__kd_deliver(" + Json(text).dump() + ");";
}

}  // namespace

std::string reply_script(std::uint64_t id, bool ok, const Json& value) {
    Json m = Json::object();
    m["id"] = id;
    m["ok"] = ok;
    m["value"] = value;
    return deliver(m);
}

std::string event_script(std::string_view name, const Json& payload) {
    Json m = Json::object();
    m["event"] = std::string(name);
    m["payload"] = payload;
    return deliver(m);
}

std::string_view page_world_script() {
    static constexpr std::string_view script = R"JS((function () {
  'use strict';
  if (Object.prototype.hasOwnProperty.call(window, '__KD_IPC__')) return;
  var doc = document;
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  function post(message) {
    doc.dispatchEvent(new CustomEvent('kd-ipc-out', { detail: JSON.stringify(message) }));
  }
  function reportClose() {
    var set = listeners.get('window://close_requested');
    post({ closeListeners: set ? set.size : 0 });
  }
  doc.addEventListener('kd-ipc-in', function (e) {
    if (typeof e.detail !== 'string') return;
    var m;
    try { m = JSON.parse(e.detail); } catch (_) { return; }
    if (typeof m.id === 'number') {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (m.ok) p.resolve(m.value);
      else p.reject(typeof m.value === 'string' ? m.value : JSON.stringify(m.value));
    } else if (typeof m.event === 'string') {
      var set = listeners.get(m.event);
      if (!set) return;
      Array.from(set).forEach(function (entry) {
        try { entry.handler(m.payload); } catch (err) { console.error(err); }
      });
    }
  });
  var bridge = Object.freeze({
    invoke: function (command, args) {
      return new Promise(function (resolve, reject) {
        var id = nextId++;
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          post({ id: id, cmd: String(command), args: args === undefined ? {} : args });
        } catch (err) {
          pending.delete(id);
          reject(String(err));
        }
      });
    },
    listen: function (event, handler) {
      var name = String(event);
      var entry = { handler: handler };
      if (!listeners.has(name)) listeners.set(name, new Set());
      listeners.get(name).add(entry);
      if (name === 'window://close_requested') reportClose();
      var done = false;
      return function () {
        if (done) return;
        done = true;
        var set = listeners.get(name);
        if (set) {
          set.delete(entry);
          if (set.size === 0) listeners.delete(name);
        }
        if (name === 'window://close_requested') reportClose();
      };
    }
  });
  Object.defineProperty(window, '__KD_IPC__', { value: bridge, writable: false, configurable: false, enumerable: false });
})();
)JS";
    return script;
}

std::string_view bridge_world_script() {
    static constexpr std::string_view script = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kd;
  if (!channel) return;
  document.addEventListener('kd-ipc-out', function (e) {
    if (typeof e.detail === 'string') channel.postMessage(e.detail);
  });
  window.__kd_deliver = function (text) {
    document.dispatchEvent(new CustomEvent('kd-ipc-in', { detail: text }));
  };
})();
)JS";
    return script;
}

}  // namespace kd::shell
