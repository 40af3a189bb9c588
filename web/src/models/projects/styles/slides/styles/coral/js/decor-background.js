// Coral: an oversized coral disc rising from the bottom-right corner, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:-140px;bottom:-220px;width:560px;height:560px;border-radius:50%;background:var(--accent);opacity:.92');
    add('right:330px;bottom:60px;width:14px;height:14px;border-radius:50%;background:var(--ink)');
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
