// Long table: a long-table setting: a rust runner with a plate and its rim, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:0;right:0;bottom:0;height:64px;background:var(--accent2)');
    add('right:180px;bottom:22px;width:170px;height:170px;border-radius:50%;border:3px solid var(--accent);background:var(--bg)');
    add('right:210px;bottom:52px;width:110px;height:110px;border-radius:50%;border:1px solid var(--accent)');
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
