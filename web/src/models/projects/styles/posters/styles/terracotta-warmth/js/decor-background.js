// Terracotta warmth: two terracotta arches, one filled and one drawn, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:80px;top:100px;width:360px;height:520px;border-radius:180px 180px 0 0;background:var(--accent2);opacity:.75');
    add('right:40px;top:60px;width:360px;height:520px;border-radius:180px 180px 0 0;border:3px solid var(--accent)');
  }
  function run() {
    Array.prototype.forEach.call(document.querySelectorAll('.poster'), function (host, i) {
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
