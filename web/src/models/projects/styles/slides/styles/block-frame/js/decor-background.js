// Block frame: pastel-neon blocks with chunky black borders and hard shadows, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:-40px;top:-40px;width:260px;height:200px;background:var(--accent2);border:4px solid var(--ink);box-shadow:8px 8px 0 var(--ink)');
    add('right:150px;bottom:-60px;width:180px;height:180px;border-radius:50%;background:var(--accent3);border:4px solid var(--ink)');
    add('left:-30px;bottom:70px;width:90px;height:40px;background:var(--accent);border:4px solid var(--ink)');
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
