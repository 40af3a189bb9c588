// Riso duotone: overprinted halftone discs in blue and pink, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:-140px;top:-80px;width:620px;height:620px;border-radius:50%;background:radial-gradient(var(--accent) 4px,transparent 4.5px) 0 0/14px 14px;opacity:.8;mix-blend-mode:multiply');
    add('right:40px;top:120px;width:520px;height:520px;border-radius:50%;background:radial-gradient(var(--accent2) 4px,transparent 4.5px) 7px 7px/14px 14px;opacity:.8;mix-blend-mode:multiply');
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
