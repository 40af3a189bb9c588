// Signal: gold signal bars rising in the bottom-right corner, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    for (var k = 0; k < 4; k++) add('right:' + (80 + (3 - k) * 28) + 'px;bottom:56px;width:16px;height:' + (24 + k * 22) + 'px;background:var(--accent);opacity:' + (0.4 + k * 0.2));
    add('left:var(--pad-x);right:var(--pad-x);top:44px;height:0;border-top:1px solid var(--hairline)');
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
