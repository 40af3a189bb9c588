// Capsule: pastel pill shapes floating at the edges, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:-60px;top:70px;width:320px;height:110px;border-radius:999px;background:var(--accent2);transform:rotate(-18deg)');
    add('right:90px;bottom:-30px;width:240px;height:90px;border-radius:999px;background:var(--accent3);transform:rotate(12deg)');
    add('right:70px;top:230px;width:80px;height:80px;border-radius:50%;background:var(--accent)');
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
