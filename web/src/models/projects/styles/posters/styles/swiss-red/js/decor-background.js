// Swiss red: a bold red square on the grid and thin column rules, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:0;top:0;width:46%;height:30%;background:var(--accent)');
    add('inset:0;background:repeating-linear-gradient(90deg,transparent 0 179px,var(--hairline) 179px 180px)');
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
