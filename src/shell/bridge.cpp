/*
 * Converts between the page's text protocol and native values, and supplies the two scripts that
 * speak it inside the page. A call starts in the page script's invoke, crosses to the isolated
 * world's script, is read by parse_bridge_message, and returns as a reply_text that the page
 * script matches to its promise by id. Events are serialised by event_text, counted off by
 * event_batch_count, joined by event_batch and unpacked by the page script. The C++ functions keep
 * no call state: pending calls and listeners live in the page script. Prefixes and kind letters
 * appear in both languages, so they must change together.
 */
#include "shell/bridge.h"

#include <charconv>
#include <cstring>
#include <limits>

#include <nlohmann/json.hpp>

namespace kd::shell {

namespace {

// Splits a call at its first colon and the first line break after it. In
// "c7:{"a":1}\nplugin:app|version" the colon is at 2 and the break at 10, so the arguments are the
// 10 - 2 - 1 = 7 characters between them. Colons or further line breaks in the command do no harm,
// as it is simply the rest. The caller has already checked the leading 'c', which is why reading
// starts at offset 1.
std::variant<BridgeMessage, BridgeParseError> parse_call(std::string_view text) {
    auto colon = text.find(':');
    std::uint64_t id = 0;
    if (colon == std::string_view::npos) return BridgeParseError{"invalid bridge message", 0};
    auto [end, ec] = std::from_chars(text.data() + 1, text.data() + colon, id);
    // The number must fill the whole space up to the colon, so "c:", "c12x:" and an id too large
    // for 64 bits are refused. Zero is refused too, because in an error it means that there is no
    // id to answer.
    if (ec != std::errc() || end != text.data() + colon || id == 0) return BridgeParseError{"invalid bridge message", 0};
    auto line = text.find('\n', colon + 1);
    // From here on the id is known and goes into each error, so that the failure can be matched to
    // the waiting call.
    if (line == std::string_view::npos) return BridgeParseError{"invalid bridge message: no command name", id};
    std::string_view args_text = text.substr(colon + 1, line - colon - 1);
    BridgeInvoke out{id, std::string(text.substr(line + 1)), Json::object()};
    // Both spellings of "no arguments" skip the parser and leave the empty object set above. The
    // page script writes "{}" when the arguments are undefined and "null" when they are null.
    if (args_text != "{}" && args_text != "null") {
        // Repeated members are kept, so that the target reader can refuse a
        // target naming its host twice instead of taking the last one.
        auto args = parse_json(args_text, {.keep_duplicate_keys = true});
        if (!args) return BridgeParseError{"invalid bridge message: " + args.error().text, id};
        if (!args->is_object()) return BridgeParseError{"invalid bridge message: arguments must be an object", id};
        out.args = std::move(*args);
    }
    return BridgeMessage{std::move(out)};
}

}  // namespace

std::variant<BridgeMessage, BridgeParseError> parse_bridge_message(std::string_view text) {
    // No JSON text can begin with 'c', so the first byte is enough to tell a call from the
    // listener count.
    if (text.starts_with('c')) return parse_call(text);
    auto parsed = parse_json(text);
    if (!parsed || !parsed->is_object()) return BridgeParseError{"invalid bridge message", 0};
    auto c = parsed->find("closeListeners");
    // The order of the tests matters: the member must exist and be an integer before it is read as
    // one. The range is checked in the wider type, so the later cast to int cannot change the
    // value. A count such as 2.0 is refused as a floating-point number.
    if (c == parsed->end() || !c->is_number_integer() || c->get<long long>() < 0 ||
        c->get<long long>() > std::numeric_limits<int>::max())
        return BridgeParseError{"invalid bridge message", 0};
    return BridgeMessage{BridgeCloseListeners{static_cast<int>(c->get<long long>())}};
}

bool is_facility_call(std::string_view name) { return name.starts_with("plugin:"); }

// Accepts an empty text, and counts an embedded NUL as valid ASCII, so reply_text has to look for
// NUL separately.
bool is_valid_utf8(std::string_view text) {
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    const auto* end = p + text.size();
    while (p < end) {
        // Eight ASCII bytes at a time: file reads are mostly ASCII (base64 entirely).
        if (end - p >= 8) {
            std::uint64_t word;
            // Copying the bytes avoids an unaligned read. The mask picks the top bit of each byte,
            // and a zero result means that all eight are ASCII. Otherwise one character is decoded
            // below and the fast path is tried again from the next.
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) == 0) {
                p += 8;
                continue;
            }
        }
        unsigned char c = *p;
        if (c < 0x80) {
            ++p;
            continue;
        }
        int extra;
        std::uint32_t cp;
        // The lead byte gives the number of continuation bytes and the first bits of the code
        // point. 0xC0 and 0xC1 are left out because they could only begin overlong forms, and
        // anything above 0xF4 would pass U+10FFFF.
        if (c >= 0xC2 && c <= 0xDF) extra = 1, cp = c & 0x1F;
        else if (c >= 0xE0 && c <= 0xEF) extra = 2, cp = c & 0x0F;
        else if (c >= 0xF0 && c <= 0xF4) extra = 3, cp = c & 0x07;
        else return false;
        // The lead byte counts as well, so extra + 1 bytes must remain; this keeps the loop below
        // from reading past the end of a cut-off sequence.
        if (end - p <= extra) return false;
        for (int i = 1; i <= extra; ++i) {
            if ((p[i] & 0xC0) != 0x80) return false;
            // Each continuation byte adds six bits. For E2 82 AC the value starts at 2, becomes 2
            // * 64 + 2 = 130 and then 130 * 64 + 44 = 8364, which is U+20AC.
            cp = (cp << 6) | (p[i] & 0x3F);
        }
        // Overlong forms, surrogates and values past U+10FFFF.
        if ((extra == 2 && cp < 0x800) || (extra == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
            (cp >= 0xD800 && cp <= 0xDFFF))
            return false;
        p += extra + 1;
    }
    return true;
}

namespace {

// Writes compact JSON. The library's default error handler would throw on invalid UTF-8 instead of
// returning a text.
std::string dump_lenient(const Json& value) {
    // Replacing invalid UTF-8 keeps one bad byte in a result from losing the reply.
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

// Picks the kind letter from the outcome and the form of the value. A string that can travel raw
// gives "r7:shi" for a success and "r7:xhi" for a failure, while everything else is written as
// JSON under 'j' or 'e'. A string with a NUL or invalid UTF-8 takes the JSON road too, where the
// NUL is escaped and bad bytes are replaced.
std::string reply_text(std::uint64_t id, bool ok, const Json& value) {
    std::string head = "r" + std::to_string(id) + ":";
    if (value.is_string()) {
        const auto& s = value.get_ref<const std::string&>();
        // A NUL would end the string on its way into the page's engine.
        if (s.find('\0') == std::string::npos && is_valid_utf8(s)) {
            std::string out;
            out.reserve(head.size() + 1 + s.size());
            out += head;
            out += ok ? 's' : 'x';
            out += s;
            return out;
        }
    }
    return head + (ok ? 'j' : 'e') + dump_lenient(value);
}

std::string event_text(std::string_view name, const Json& payload) {
    Json m = Json::object();
    m["event"] = std::string(name);
    m["payload"] = payload;
    return dump_lenient(m);
}

// Joins members that are already JSON without parsing them again, so each must be a complete value
// as event_text makes it. No events give "[]".
std::string event_batch(const std::vector<std::string_view>& events) {
    std::size_t size = 2;
    for (const auto& e : events) size += e.size() + 1;
    std::string out;
    out.reserve(size);
    out += '[';
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (i) out += ',';
        out += events[i];
    }
    out += ']';
    return out;
}

// Stops at the first event that does not fit, even if a later one would, so that the order is
// kept. Members of 4 and 5 bytes count 1 + 5 + 6 = 12, exactly the length of the joined batch;
// with a limit of 11 only the first goes.
std::size_t event_batch_count(const std::vector<std::string>& waiting, std::size_t max_bytes) {
    std::size_t size = 1;  // the brackets, and a comma after each member but the last
    std::size_t n = 0;
    for (const auto& e : waiting) {
        size += e.size() + 1;
        // The first event is exempt from the limit, since an oversized one at the front would
        // otherwise hold up the queue for good. Only an empty queue gives 0.
        if (n > 0 && size > max_bytes) break;
        ++n;
    }
    return n;
}

// The sending half works as follows. The promise constructor runs capture synchronously, so invoke
// can take the two functions from the shared variable at once. The entry is stored under its id
// before the text is posted, because a refusal can come back while the post is still running. If
// the arguments cannot be serialised, the entry is removed and the promise rejected. A nested post
// needs its own event object, as the DOM does not allow an event to be dispatched again while it
// is still in dispatch.
std::string_view page_world_script() {
    // The receiving half settles a reply at once when nothing is draining, and otherwise queues
    // it. Consumed inbox slots are cleared and cut off only when more than 256 have been read and
    // they make up over half the array: with 300 of 500 read, the remaining 200 are copied. The
    // set of listeners is copied before handlers run, since a handler may add or remove listeners.
    // Replies with an unknown id are ignored.
    static constexpr std::string_view script = R"JS((function () {
  'use strict';
  var doc = document;
  // What this side calls is taken now, before any other script of the page
  // runs: a script that later replaces a prototype's method sees none of our
  // messages and learns nothing of the port.
  var apply = Reflect.apply;
  var dispatch = EventTarget.prototype.dispatchEvent;
  var addListener = EventTarget.prototype.addEventListener;
  var removeListener = EventTarget.prototype.removeEventListener;
  var Custom = CustomEvent;
  var initCustom = Custom.prototype.initCustomEvent;
  var detailOf = Object.getOwnPropertyDescriptor(Custom.prototype, 'detail').get;
  var appendChild = Node.prototype.appendChild;
  var removeChild = Node.prototype.removeChild;
  var stringify = JSON.stringify;
  var parseJson = JSON.parse;
  var PromiseCtor = Promise;
  // The messages of both worlds travel as events on this element, which is
  // never put in the document: only this script and the isolated world hold
  // it, so no other script (another frame's included) can listen to them or
  // send one. The isolated world gets it once, at document start: the element
  // is in the document only while an event on it bubbles to the isolated
  // world's listener, which takes it as the event's target.
  var port = doc.createElement('kd-ipc-port');
  function offerPort() {
    var holder = doc.documentElement || doc;
    apply(appendChild, holder, [port]);
    try {
      apply(dispatch, port, [new Custom('kd-ipc-port', { bubbles: true })]);
    } finally {
      apply(removeChild, holder, [port]);
    }
  }
  function onAsk() {
    apply(removeListener, doc, ['kd-ipc-ask', onAsk]);
    offerPort();
  }
  apply(addListener, doc, ['kd-ipc-ask', onAsk]);
  offerPort();
  var pending = new Map();
  var listeners = new Map();
  var nextId = 1;
  // One event object carries every message (re-initialised each time): a call
  // then leaves no DOM event and no wrappers in two worlds behind it for the
  // collector. A message sent while it is being dispatched gets its own.
  var out = new Custom('kd-ipc-out');
  var outBusy = false;
  function post(text) {
    if (outBusy) return apply(dispatch, port, [new Custom('kd-ipc-out', { detail: text })]);
    outBusy = true;
    try {
      apply(initCustom, out, ['kd-ipc-out', false, false, text]);
      apply(dispatch, port, [out]);
    } finally {
      outBusy = false;
    }
  }
  function reportClose() {
    var set = listeners.get('window://close_requested');
    post(stringify({ closeListeners: set ? set.size : 0 }));
  }
  // Replies are "r<id>:<kind><body>"; the id is read in place.
  function settle(text) {
    var id = 0;
    var at = 1;
    var c = text.charCodeAt(1);
    while (c >= 48 && c <= 57) {
      id = id * 10 + (c - 48);
      c = text.charCodeAt(++at);
    }
    if (at === 1 || c !== 58) return;
    var p = pending.get(id);
    if (p === undefined) return;
    pending.delete(id);
    var kind = text.charCodeAt(at + 1);
    var body = text.slice(at + 2);
    if (kind === 115) return p.resolve(body);  // 's'
    if (kind === 120) return p.reject(body);  // 'x'
    var value;
    try { value = parseJson(body); } catch (err) { return p.reject(String(err)); }
    if (kind === 106) return p.resolve(value);  // 'j'
    p.reject(typeof value === 'string' ? value : stringify(value));
  }
  // Events of a batch reach the listeners one by one, each followed by a turn
  // of the microtask queue, so that what a listener starts (a promise, a
  // mutation observer) runs before the next event, as when each came alone.
  // A flood is handed over in slices: past the budget the rest waits for a
  // timer turn, so that drawing, input and the page's own timers get the
  // thread in between. A hidden page draws nothing and may have its timers
  // slowed, so it takes everything at once. Replies that come in meanwhile
  // wait behind the events, keeping the order in which native sent them.
  var SLICE_MS = 4;
  var inbox = [];  // texts in arrival order, from inboxHead on
  var inboxHead = 0;
  var batch = null;
  var batchAt = 0;
  var draining = false;
  function nextTask() {
    return new Promise(function (r) { setTimeout(r, 0); });
  }
  function call(entry, payload) {
    try { entry.handler(payload); } catch (err) { console.error(err); }
  }
  function hand(m) {
    var set = m && listeners.get(m.event);
    if (!set) return;
    // One listener (a flood's usual case) needs no copy of the set.
    if (set.size === 1) return call(set.values().next().value, m.payload);
    Array.from(set).forEach(function (entry) { call(entry, m.payload); });
  }
  async function drain() {
    draining = true;
    var start = performance.now();
    for (;;) {
      if (batch !== null && batchAt < batch.length) {
        hand(batch[batchAt++]);
        await null;
      } else {
        batch = null;
        if (inboxHead >= inbox.length) break;
        var text = inbox[inboxHead];
        inbox[inboxHead++] = undefined;
        if (inboxHead > 256 && inboxHead * 2 > inbox.length) {
          inbox = inbox.slice(inboxHead);
          inboxHead = 0;
        }
        if (text.charCodeAt(0) === 114) {
          settle(text);
          await null;
        } else {
          var list;
          try { list = parseJson(text); } catch (_) { list = null; }
          if (Array.isArray(list)) { batch = list; batchAt = 0; }
          continue;
        }
      }
      if (performance.now() - start >= SLICE_MS && doc.visibilityState !== 'hidden') {
        await nextTask();
        start = performance.now();
      }
    }
    inbox = [];
    inboxHead = 0;
    draining = false;
  }
  apply(addListener, port, ['kd-ipc-in', function (e) {
    var text = apply(detailOf, e, []);
    if (typeof text !== 'string' || text.length === 0) return;
    if (!draining && text.charCodeAt(0) === 114) return settle(text);  // 'r': a reply
    inbox.push(text);
    if (!draining) drain();
  }]);
  // One executor for every call, so that a call makes no closure of its own:
  // the promise's two functions are taken from it straight after.
  function Entry(resolve, reject) {
    this.resolve = resolve;
    this.reject = reject;
  }
  var captured = null;
  function capture(resolve, reject) {
    captured = new Entry(resolve, reject);
  }
  var bridge = Object.freeze({
    invoke: function (command, args) {
      var promise = new PromiseCtor(capture);
      var entry = captured;
      captured = null;
      var id = nextId++;
      pending.set(id, entry);
      try {
        var text = args === undefined ? undefined : stringify(args);
        post('c' + id + ':' + (text === undefined ? '{}' : text) + '\n' + String(command));
      } catch (err) {
        pending.delete(id);
        entry.reject(String(err));
      }
      return promise;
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
  // The bridge goes to the application's module alone, never onto `window`:
  // the module asks for it once as it loads (before it makes any frame), and
  // then nobody can ask again.
  function onTake(e) {
    apply(removeListener, doc, ['kd-ipc-take', onTake]);
    apply(removeListener, doc, ['kd-ipc-ask', onAsk]);
    var give = apply(detailOf, e, []);
    if (typeof give === 'function') give(bridge);
  }
  apply(addListener, doc, ['kd-ipc-take', onTake]);
})();
)JS";
    return script;
}

// Script order does not matter for the handshake: if the page's script ran first, its offer went
// unheard and the request at the end makes it offer again; if this one ran first, onPort is
// already waiting. Replies arrive through the rejected branch of postMessage, which is why onReply
// reads an error's message and the fulfilled branch is ignored. The frame check is repeated for
// each outgoing text, because frames can appear at any time. When it refuses, only calls get an
// answer, as a listener count has no id.
std::string_view bridge_world_script() {
    static constexpr std::string_view script = R"JS((function () {
  'use strict';
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.kd;
  if (!channel) return;
  var doc = document;
  var refusal = "REFUSAL";
  // The page world's private element (see there); the first offer wins.
  var port = null;
  function onPort(e) {
    if (port || !(e.target instanceof Element) || e.target.localName !== 'kd-ipc-port') return;
    port = e.target;
    doc.removeEventListener('kd-ipc-port', onPort, true);
    port.addEventListener('kd-ipc-out', onOut);
  }
  doc.addEventListener('kd-ipc-port', onPort, true);
  // As on the page's side: one event object, re-initialised for each text.
  var incoming = new CustomEvent('kd-ipc-in');
  var busy = false;
  function deliver(text) {
    if (!port) return;
    if (busy) return port.dispatchEvent(new CustomEvent('kd-ipc-in', { detail: text }));
    busy = true;
    try {
      incoming.initCustomEvent('kd-ipc-in', false, false, text);
      port.dispatchEvent(incoming);
    } finally {
      busy = false;
    }
  }
  // Whether a frame below `win` is on our own origin: its document is then
  // readable from here, and its scripts could reach this page like our own.
  function holdsOwnOriginFrame(win) {
    for (var i = 0; i < win.length; i++) {
      var f = win[i];
      try { if (f.document) return true; } catch (_) {}
      if (holdsOwnOriginFrame(f)) return true;
    }
    return false;
  }
  function refuse(text) {
    var m = /^c(\d+):/.exec(text);
    if (m) deliver('r' + m[1] + ':x' + refusal);
  }
  // Made once: a call then allocates no closures of its own on this side.
  // The native side answers with the reply's error text (it makes no
  // JavaScript values of its own); an empty one carries no answer.
  function onReply(e) {
    var reply = e && e.message;
    if (typeof reply === 'string' && reply.length > 0) deliver(reply);
  }
  function ignore() {}
  function onOut(e) {
    var text = e.detail;
    if (typeof text !== 'string') return;
    if (window.length > 0 && holdsOwnOriginFrame(window)) return refuse(text);
    channel.postMessage(text).then(ignore, onReply);
  }
  window.__kd_events = deliver;
  // The page world may have run first: ask it for its port again.
  if (!port) doc.dispatchEvent(new Event('kd-ipc-ask'));
})();
)JS";
    // Filled in once, on the first call; the language makes this initialisation safe against
    // concurrent callers.
    static const std::string filled = [] {
        std::string s(script);
        // The search is case-sensitive and replaces the first match, so the seven capital letters
        // must not occur earlier in the script. The inserted text lands inside a double-quoted
        // JavaScript string and therefore must hold no double quote, backslash or line break; its
        // apostrophe is harmless there.
        s.replace(s.find("REFUSAL"), 7, own_origin_frame_refusal);
        return s;
    }();
    return filled;
}

}  // namespace kd::shell
