// Corporate: a navy spine down the left edge and a light panel in the top-right corner, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:0;top:0;bottom:0;width:14px;background:var(--accent)');
    add('right:0;top:0;width:22%;height:10px;background:var(--ink)');
    add('right:48px;bottom:44px;width:120px;height:120px;background:radial-gradient(var(--hairline) 2px,transparent 2.5px) 0 0/16px 16px');
  }
  function run() {
    Array.prototype.forEach.call(document.querySelectorAll('.slide'), function (host, i) {
      var first = host.firstChild;
      decorate(host, i, function (css, text) {
        var el = document.createElement('div');
        el.setAttribute('aria-hidden', 'true');
        el.className = 'decor';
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
