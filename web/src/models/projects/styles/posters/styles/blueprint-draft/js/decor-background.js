// Blueprint draft: blueprint grid, a title block and dimension lines, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('inset:0;background-image:linear-gradient(rgba(232,241,251,.12) 1px,transparent 1px),linear-gradient(90deg,rgba(232,241,251,.12) 1px,transparent 1px);background-size:40px 40px');
    add('inset:36px;border:2px solid rgba(232,241,251,.6)');
    add('right:36px;bottom:36px;width:300px;height:110px;border-left:2px solid rgba(232,241,251,.6);border-top:2px solid rgba(232,241,251,.6)');
    add('left:80px;right:80px;top:80px;height:0;border-top:1px dashed var(--accent)');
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
