// Retro zine: photocopied tape strips, halftone dots and a green cut-out corner, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:0;top:0;width:0;height:0;border-top:180px solid var(--accent);border-left:180px solid transparent');
    add('left:-20px;top:40px;width:150px;height:34px;background:rgba(255,255,255,.55);transform:rotate(-8deg)');
    add('right:60px;bottom:40px;width:220px;height:140px;background:radial-gradient(var(--ink) 1.6px,transparent 2px) 0 0/10px 10px;opacity:.35');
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
