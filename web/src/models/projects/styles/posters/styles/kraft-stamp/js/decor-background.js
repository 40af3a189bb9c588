// Kraft stamp: a round ink stamp and a dashed cut line, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('right:70px;bottom:90px;width:260px;height:260px;border-radius:50%;border:6px double var(--accent);transform:rotate(-14deg);opacity:.75');
    add('right:110px;bottom:130px;width:180px;height:180px;border-radius:50%;border:2px dashed var(--accent);transform:rotate(-14deg);opacity:.75');
    add('inset:30px;border:2px dashed var(--ink);opacity:.45');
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
