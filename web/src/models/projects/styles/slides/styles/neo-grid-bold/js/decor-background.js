// Neo grid: a heavy black grid with one neon-yellow cell, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('inset:0;background-image:linear-gradient(var(--hairline) 2px,transparent 2px),linear-gradient(90deg,var(--hairline) 2px,transparent 2px);background-size:160px 160px;background-position:-2px -2px');
    add('right:160px;top:' + (160 * (i % 3)) + 'px;width:160px;height:160px;background:var(--accent);border:3px solid var(--ink)');
  }
  function run() {
    Array.prototype.forEach.call(document.querySelectorAll('.slide'), function (host, i) {
      var first = host.firstChild;
      decorate(host, i, function (css, text) {
        var el = document.createElement('div');
        el.setAttribute('aria-hidden', 'true');
        el.setAttribute('data-decor', '');
        el.style.cssText = 'position:absolute;pointer-events:none;z-index:-1;' + css;
        if (text) el.textContent = text;
        host.insertBefore(el, first);
        return el;
      });
    });
  }
  if (document.readyState === 'loading') document.addEventListener('DOMContentLoaded', run);
  else run();
})();
