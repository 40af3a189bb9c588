// Raw grid: a thick inner frame with an offset shadow block, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('inset:22px;border:4px solid var(--ink)');
    add('right:22px;top:22px;width:110px;height:40px;background:var(--accent2);border-left:4px solid var(--ink);border-bottom:4px solid var(--ink)');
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
