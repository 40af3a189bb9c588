// Editorial: a thin double rule framing the page like a printed spread, placed behind the content of every poster.
(function () {
  'use strict';
  function decorate(host, i, add) {
    add('inset:24px;border:3px double var(--hairline)');
    add('left:50%;top:24px;width:60px;margin-left:-30px;height:3px;background:var(--accent)');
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
