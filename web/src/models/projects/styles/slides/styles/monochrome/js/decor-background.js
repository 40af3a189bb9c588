// Monochrome: ledger ruling: faint lines and a double margin rule, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('inset:0;background:repeating-linear-gradient(180deg,transparent 0 47px,var(--hairline) 47px 48px)');
    add('left:64px;top:0;bottom:0;width:5px;border-left:1px solid var(--muted);border-right:1px solid var(--muted);opacity:.6');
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
