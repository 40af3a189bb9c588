// Editorial tri-tone: three colour bands (pink, mustard, burgundy) along the right edge, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:0;top:0;bottom:0;width:40px;background:var(--accent)');
    add('right:40px;top:0;bottom:0;width:18px;background:var(--accent2)');
    add('right:58px;top:0;bottom:0;width:8px;background:var(--ink)');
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
