// Editorial tri-tone: three colour bands (pink, mustard, burgundy) along the right edge, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:0;top:0;bottom:0;width:60px;background:var(--accent)');
    add('right:60px;top:0;bottom:0;width:26px;background:var(--accent2)');
    add('right:86px;top:0;bottom:0;width:10px;background:var(--ink)');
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
