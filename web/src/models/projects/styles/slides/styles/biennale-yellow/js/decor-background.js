// Biennale yellow: a solar-yellow disc behind an indigo horizon line, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:70px;top:' + (60 + (i % 2) * 40) + 'px;width:300px;height:300px;border-radius:50%;background:var(--accent2)');
    add('left:0;right:0;bottom:90px;height:2px;background:var(--ink);opacity:.8');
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
