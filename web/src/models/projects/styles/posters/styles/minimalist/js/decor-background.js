// Minimalist: two hairlines framing the content, top and bottom, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:var(--pad-x);right:var(--pad-x);top:40px;height:0;border-top:var(--rule)');
    add('left:var(--pad-x);right:var(--pad-x);bottom:60px;height:0;border-top:var(--rule)');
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
