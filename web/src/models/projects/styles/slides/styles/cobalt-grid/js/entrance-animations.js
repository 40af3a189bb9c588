// Cobalt grid: every [data-animate] element fades in from translateY(10px),
// 0.55s each, one after another (90 ms apart) within its slide.
(function () {
  'use strict';
  var START = 'translateY(10px)';
  var DURATION = 0.55;
  var STEP = 90;
  function run() {
    var els = Array.prototype.slice.call(document.querySelectorAll('[data-animate]'));
    var seen = [];
    var counts = [];
    els.forEach(function (el) {
      var host = el.closest('.slide') || document.body;
      var at = seen.indexOf(host);
      if (at < 0) { at = seen.length; seen.push(host); counts.push(0); }
      var delay = counts[at]++ * STEP;
      el.style.opacity = '0';
      el.style.transform = START;
      el.style.transition = 'opacity ' + DURATION + 's ease-out ' + delay + 'ms, transform ' + DURATION + 's cubic-bezier(0.2, 0.7, 0.2, 1) ' + delay + 'ms';
    });
    var raf = window.requestAnimationFrame || function (f) { return setTimeout(f, 16); };
    raf(function () {
      raf(function () {
        els.forEach(function (el) {
          el.style.opacity = '1';
          el.style.transform = 'none';
        });
      });
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
})();
