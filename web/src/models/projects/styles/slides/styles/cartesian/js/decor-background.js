// Cartesian: a plotted pair of axes with tick marks, like a figure in a thesis, placed behind the content of every slide.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('left:56px;top:48px;bottom:56px;width:0;border-left:1px solid var(--muted)');
    add('left:56px;right:56px;bottom:56px;height:0;border-top:1px solid var(--muted)');
    add('left:56px;right:56px;bottom:50px;height:12px;background:repeating-linear-gradient(90deg,var(--muted) 0 1px,transparent 1px 80px);opacity:.7');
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
