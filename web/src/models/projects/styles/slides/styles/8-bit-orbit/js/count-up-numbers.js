// 8-bit orbit: counts every [data-countup] element up from 0 to its target
// (1100 ms, stepped, like a counter on a screen), shown as data-prefix + number + data-suffix.
// The element's own text stays as the fallback until the count starts.
(function () {
  'use strict';
  var DURATION = 1100;
  function ease(t) {
    return Math.floor(t * 12) / 12;
  }
  function target(raw) {
    var n = parseFloat(String(raw == null ? '' : raw).replace(/[^0-9.+-]/g, ''));
    return isFinite(n) ? n : 0;
  }
  function format(v, to) {
    return to % 1 !== 0 ? v.toFixed(1) : String(Math.round(v));
  }
  function run() {
    var reduced = window.matchMedia && window.matchMedia('(prefers-reduced-motion: reduce)').matches;
    var els = document.querySelectorAll('[data-countup]');
    Array.prototype.forEach.call(els, function (el) {
      var to = target(el.getAttribute('data-countup'));
      var prefix = el.getAttribute('data-prefix') || '';
      var suffix = el.getAttribute('data-suffix') || '';
      function show(v) { el.textContent = prefix + format(v, to) + suffix; }
      if (reduced || !window.requestAnimationFrame) { show(to); return; }
      var start = null;
      function frame(now) {
        if (start === null) start = now;
        var t = Math.min(1, (now - start) / DURATION);
        show(t >= 1 ? to : to * ease(t));
        if (t < 1) window.requestAnimationFrame(frame);
      }
      show(0);
      window.requestAnimationFrame(frame);
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
})();
