// Newsprint classic: a newspaper masthead rule (thick over thin) across the top, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:var(--pad-x);right:var(--pad-x);top:34px;height:6px;background:var(--ink)');
    add('left:var(--pad-x);right:var(--pad-x);top:46px;height:1px;background:var(--ink)');
    add('left:var(--pad-x);width:140px;bottom:40px;height:6px;background:var(--accent)');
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
